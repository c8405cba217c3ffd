#include <windows.h>

#include "child_process.h"

namespace probe {

struct ChildProcess::System {
    HANDLE process = nullptr;
    HANDLE output = nullptr;  // the read end of the child's standard output
};

namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

std::string lastErrorText(const char* what) { return std::string(what) + " (error " + std::to_string(GetLastError()) + ")"; }

}  // namespace

bool ChildProcess::start(const std::vector<std::string>& args, std::string* why) {
    std::wstring program(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, &program[0], static_cast<DWORD>(program.size()));
    if (length == 0 || length >= program.size()) {
        *why = lastErrorText("this program's own path cannot be read");
        return false;
    }
    program.resize(length);

    // Only the child's ends are inheritable, and each is closed here right
    // after the start: a child started later does not keep them open.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        *why = lastErrorText("no pipe");
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr);

    std::wstring commandLine = L"\"" + program + L"\"";
    for (const std::string& a : args) commandLine += L" " + wide(quotedForCommandLine(a));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = writeEnd;
    startup.hStdError = nul;
    PROCESS_INFORMATION started{};
    const BOOL ok = CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                   &startup, &started);
    const std::string failure = ok ? std::string() : lastErrorText("cannot start another tessvik-probe");
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!ok) {
        CloseHandle(readEnd);
        *why = failure;
        return false;
    }
    CloseHandle(started.hThread);
    system_ = new System{started.hProcess, readEnd};
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    return true;
}

int ChildProcess::finish(std::string* output) {
    if (!system_ || !system_->process) return -1;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(system_->output, buffer, sizeof buffer, &n, nullptr) && n > 0) output->append(buffer, n);
    CloseHandle(system_->output);
    system_->output = nullptr;
    WaitForSingleObject(system_->process, INFINITE);
    DWORD code = 0;
    const bool known = GetExitCodeProcess(system_->process, &code) != 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    CloseHandle(system_->process);
    system_->process = nullptr;
    return known ? static_cast<int>(code) : -1;
}

void ChildProcess::stop(int) {
    // The console's Ctrl-C and close events reach every process attached to
    // it, the child too: it puts its port back by itself.
}

ChildProcess::~ChildProcess() {
    if (!system_) return;
    if (system_->process) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (running_) TerminateProcess(system_->process, 1);
        }
        std::string ignored;
        finish(&ignored);
    }
    delete system_;
}

}  // namespace probe
