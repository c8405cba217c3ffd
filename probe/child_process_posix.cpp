#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "child_process.h"

extern char** environ;

namespace probe {

struct ChildProcess::System {
    pid_t pid = -1;
    int output = -1;  // the read end of the child's standard output
};

namespace {

std::string ownExecutable() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

bool ChildProcess::start(const std::vector<std::string>& args, std::string* why) {
    const std::string program = ownExecutable();
    if (program.empty()) {
        *why = std::string("this program's own path cannot be read: ") + std::strerror(errno);
        return false;
    }
    int pipeEnds[2];
    // Close-on-exec: a child started meanwhile does not keep another's pipe
    // open (its reader would never see the end).
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        *why = std::string("no pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The interrupt handling blocks the ending signals in every thread and
    // ignores SIGPIPE; the child starts with neither, as from a shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), &files, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    ::close(pipeEnds[1]);
    if (failed != 0) {
        ::close(pipeEnds[0]);
        *why = std::string("cannot start ") + program + ": " + std::strerror(failed);
        return false;
    }
    system_ = new System{pid, pipeEnds[0]};
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    return true;
}

int ChildProcess::finish(std::string* output) {
    if (!system_) return -1;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(system_->output, buffer, sizeof buffer);
        if (n > 0) {
            output->append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(system_->output);
    system_->output = -1;
    // Seen to end but not yet reaped, so its number cannot go to another
    // process before stop() knows it has ended.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(system_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    int status = 0;
    while (::waitpid(system_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    system_->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::stop(int signalNumber) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ && system_) ::kill(system_->pid, signalNumber);
}

ChildProcess::~ChildProcess() {
    if (!system_) return;
    if (system_->pid > 0) {
        stop(SIGKILL);
        std::string ignored;
        finish(&ignored);
    }
    delete system_;
}

}  // namespace probe
