/* Stands in for the program that the .jar file association names.
 *
 * Each run appends one line to a record file: its arguments after the program
 * name, separated by tabs, so a test sees how many times it was started and
 * with exactly which arguments (a run without arguments leaves an empty
 * line). The record file is named by the environment variable
 * LAUNCHER_RECORD, which reaches it through the launcher, so tests running at
 * the same time keep apart; without it, "record.txt" beside this program. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("LAUNCHER_RECORD", path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        n = GetModuleFileNameA(NULL, path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return 2;
        char *slash = strrchr(path, '\\');
        if (slash == NULL || (size_t)(slash - path) + sizeof("\\record.txt") > MAX_PATH) return 2;
        strcpy(slash, "\\record.txt");
    }

    FILE *out = fopen(path, "ab");
    if (out == NULL) return 3;
    for (int i = 1; i < argc; ++i) fprintf(out, "%s%s", i > 1 ? "\t" : "", argv[i]);
    fputs("\n", out);
    fclose(out);
    return 0;
}
