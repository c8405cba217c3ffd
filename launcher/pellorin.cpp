#include "pellorin.h"

#include <shellapi.h>

namespace {

const wchar_t kHostJar[] = L"Korvanel.jar";
const wchar_t kHostParameters[] = L"setup";

}  // namespace

CPellorinApp theApp;

BOOL CPellorinApp::InitInstance() {
    CWinApp::InitInstance();

    // No owner window, no verb (the file type's default action), no
    // directory: the jar is found relative to the current directory.
    ShellExecuteW(nullptr, nullptr, kHostJar, kHostParameters, nullptr, SW_SHOW);

    return FALSE;
}
