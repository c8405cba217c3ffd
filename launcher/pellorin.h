// The launcher: asks the Windows shell to open the Java host, Korvanel.jar,
// in its set-up mode, and ends. It shows no window and takes no arguments.
#pragma once

#include "app_shell.h"

class CPellorinApp : public CWinApp {
public:
    // Opens "Korvanel.jar" (looked up in the current directory) with the
    // default action of its file type and the parameter "setup", then
    // returns FALSE so the program ends without a message loop. Whether the
    // shell could open the jar is not examined: the launcher reports nothing.
    BOOL InitInstance() override;
};
