#include "app_shell.h"

namespace {

// Set while the application object exists. Global constructors run before
// WinMain, so the object is in place by the time the shell starts it.
CWinApp* g_app = nullptr;

}  // namespace

CWinApp::CWinApp() { g_app = this; }

CWinApp::~CWinApp() {
    if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::Run() { return ExitInstance(); }

int CWinApp::ExitInstance() { return 0; }

CWinApp* CWinApp::current() { return g_app; }

// The command line is not handed to the application: it takes no arguments.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    CWinApp* app = CWinApp::current();
    if (app == nullptr) return 0;
    if (!app->InitInstance()) return 0;
    return app->Run();
}
