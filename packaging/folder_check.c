/* The Windows Installer package's one custom action of code: refuses an
 * install folder whose longest file would not fit in MAX_PATH, and an
 * INSTALLDIR or JARDIR with a / in it. Windows Installer conditions can
 * neither measure a string nor say why in the log. A folder that is too long
 * installs files that most programs (the JVM loading Tessvik.dll among them)
 * cannot open by their path, and that a removal then leaves behind. Windows
 * Installer documents only \ between a directory property's folders; what it
 * makes of a / is not documented (Wine's msiexec never finishes copying the
 * files there), so such a folder is refused, not guessed at.
 *
 * Built by packaging/make_msi.sh into the package's Binary table; run after
 * CostFinalize, when INSTALLDIR and JARDIR are the resolved folders, whoever
 * chose them: the command line, an upgrade or the default. Returns
 * ERROR_INSTALL_FAILURE (msiexec's exit code 1603) with a line in the log
 * that names the property, or ERROR_SUCCESS. */
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <stdio.h>
#include <wchar.h>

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

/* The property's value from the process heap (freed by the caller), or NULL
 * when it cannot be read; *length is its length in characters. */
static WCHAR* propertyValue(MSIHANDLE install, const WCHAR* name, DWORD* length) {
    WCHAR none[1] = L"";
    DWORD size = 0;
    UINT got = MsiGetPropertyW(install, name, none, &size);
    if (got != ERROR_MORE_DATA && got != ERROR_SUCCESS) return NULL;
    ++size;
    WCHAR* value = (WCHAR*)HeapAlloc(GetProcessHeap(), 0, size * sizeof(WCHAR));
    if (!value) return NULL;
    got = MsiGetPropertyW(install, name, value, &size);
    if (got != ERROR_SUCCESS) {
        HeapFree(GetProcessHeap(), 0, value);
        return NULL;
    }
    *length = size;
    return value;
}

static BOOL driveLetter(WCHAR c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

/* ERROR_SUCCESS when the folder in `name` (when given) is a full path on a
 * drive, a letter, a colon and a backslash first, with no / in it. The
 * launch condition cannot look at single characters: "Korvanel:\x" passes
 * it, and would be taken from the folder msiexec runs in, where a removal
 * run elsewhere would not find the files. The value is not put in the
 * message: a [ or { in it would be expanded as a template. */
static UINT checkFolder(MSIHANDLE install, const WCHAR* name) {
    DWORD length = 0;
    WCHAR* value = propertyValue(install, name, &length);
    if (!value) return ERROR_INSTALL_FAILURE;
    const BOOL given = length > 0;
    const BOOL onDrive = length >= 3 && driveLetter(value[0]) && value[1] == L':' && value[2] == L'\\';
    const BOOL slash = wcschr(value, L'/') != NULL;
    HeapFree(GetProcessHeap(), 0, value);
    if (!given || (onDrive && !slash)) return ERROR_SUCCESS;
    WCHAR text[200];
    if (slash)
        _snwprintf(text, sizeof text / sizeof text[0],
                   L"%ls has a / in it: separate its folders with \\ (C:\\Korvanel\\jar, not C:\\Korvanel/jar)", name);
    else
        _snwprintf(text, sizeof text / sizeof text[0],
                   L"%ls must be a full path on a drive: a letter, a colon and a backslash first (C:\\Korvanel)", name);
    text[sizeof text / sizeof text[0] - 1] = L'\0';
    logError(install, text);
    return ERROR_INSTALL_FAILURE;
}

static UINT checkInstallDirLength(MSIHANDLE install) {
    DWORD folder = 0;
    WCHAR* value = propertyValue(install, L"INSTALLDIR", &folder);
    if (!value) return ERROR_INSTALL_FAILURE;
    /* The folder as a deployer writes it: its closing backslash not counted. */
    if (folder > 0 && value[folder - 1] == L'\\') --folder;
    HeapFree(GetProcessHeap(), 0, value);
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

__declspec(dllexport) UINT __stdcall CheckFolders(MSIHANDLE install) {
    if (checkFolder(install, L"INSTALLDIR") != ERROR_SUCCESS) return ERROR_INSTALL_FAILURE;
    if (checkFolder(install, L"JARDIR") != ERROR_SUCCESS) return ERROR_INSTALL_FAILURE;
    return checkInstallDirLength(install);
}
