/* The Windows Installer package's one custom action of code: refuses an
 * install folder whose longest file would not fit in MAX_PATH. Windows
 * Installer conditions cannot measure a string, and such a folder installs
 * files that most programs (the JVM loading Tessvik.dll among them) cannot
 * open by their path, and that a removal then leaves behind.
 *
 * Built by packaging/make_msi.sh into the package's Binary table; run after
 * CostFinalize, when INSTALLDIR is the resolved folder, whoever chose it: the
 * command line, an upgrade or the default. Returns ERROR_INSTALL_FAILURE
 * (msiexec's exit code 1603) with a line in the log that names the property,
 * or ERROR_SUCCESS. */
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <stdio.h>

/* The longest name the package puts in INSTALLDIR. */
#define LONGEST_FILE_NAME L"TROUBLESHOOTING.txt"
#define LONGEST_FILE_NAME_LENGTH (sizeof LONGEST_FILE_NAME / sizeof(WCHAR) - 1)
/* A path of at most MAX_PATH - 1 characters, the closing NUL aside. */
#define LONGEST_FOLDER (MAX_PATH - 1 - 1 - LONGEST_FILE_NAME_LENGTH)

static void logError(MSIHANDLE install, const WCHAR* text) {
    MSIHANDLE record = MsiCreateRecord(1);
    if (!record) return;
    /* Field 0 is the message's template: the text holds no [ or { to expand. */
    MsiRecordSetStringW(record, 0, text);
    MsiProcessMessage(install, (INSTALLMESSAGE)(INSTALLMESSAGE_ERROR | MB_OK), record);
    MsiCloseHandle(record);
}

__declspec(dllexport) UINT __stdcall CheckInstallDirLength(MSIHANDLE install) {
    WCHAR none[1] = L"";
    DWORD length = 0;
    UINT got = MsiGetPropertyW(install, L"INSTALLDIR", none, &length);
    if (got != ERROR_MORE_DATA && got != ERROR_SUCCESS) return ERROR_INSTALL_FAILURE;
    if (length == 0) return ERROR_SUCCESS;

    HANDLE heap = GetProcessHeap();
    DWORD size = length + 1;
    WCHAR* value = (WCHAR*)HeapAlloc(heap, 0, size * sizeof(WCHAR));
    if (!value) return ERROR_INSTALL_FAILURE;
    got = MsiGetPropertyW(install, L"INSTALLDIR", value, &size);
    DWORD folder = size;
    /* The folder as a deployer writes it: its closing backslash not counted. */
    if (got == ERROR_SUCCESS && folder > 0 && value[folder - 1] == L'\\') --folder;
    HeapFree(heap, 0, value);
    if (got != ERROR_SUCCESS) return ERROR_INSTALL_FAILURE;
    if (folder <= LONGEST_FOLDER) return ERROR_SUCCESS;

    WCHAR text[320];
    _snwprintf(text, sizeof text / sizeof text[0],
               L"INSTALLDIR is %lu characters long: the path of %ls in it would be longer than "
               L"Windows' %d characters; choose a folder of at most %d characters",
               (unsigned long)folder, LONGEST_FILE_NAME, MAX_PATH - 1, (int)LONGEST_FOLDER);
    text[sizeof text / sizeof text[0] - 1] = L'\0';
    logError(install, text);
    return ERROR_INSTALL_FAILURE;
}
