// A minimal application shell in the shape of MFC's CWinApp, for builds
// without MFC.
//
// The program defines exactly one global object of a class derived from
// CWinApp. Its constructor registers it before WinMain runs; WinMain then
// calls the object's InitInstance(). As with MFC, InitInstance() returning
// FALSE ends the program at once with exit code 0. This shell has no message
// loop of its own: returning TRUE ends the program the same way, after
// Run() (which does nothing here) and ExitInstance().
#pragma once

#include <windows.h>

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();

    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Start-up hook. The base version does nothing and returns TRUE.
    virtual BOOL InitInstance();

    // Called only after InitInstance() returned TRUE; returns the exit code.
    virtual int Run();

    // Called after Run(); its result is the program's exit code.
    virtual int ExitInstance();

    // The application object registered by its constructor, or nullptr.
    static CWinApp* current();
};
