#include "job_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "interrupt.h"

namespace probe {

namespace {

// A FIFO's open for reading waits for a writer; O_NONBLOCK does not, and then
// a read tells the cases apart: bytes (or a writer that came and went) to
// read, EAGAIN while a writer has it open and has sent nothing yet, 0 while
// no writer has it open.
enum class Writer { Present, Absent, Failed };

Writer checkWriter(int fd, int* first) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) > 0) return Writer::Present;
    unsigned char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got == 1) {
        *first = byte;
        return Writer::Present;
    }
    if (got < 0 && errno == EAGAIN) return Writer::Present;
    if (got < 0 && errno != EINTR) return Writer::Failed;
    return Writer::Absent;
}

}  // namespace

std::FILE* openJobFile(const std::string& file, std::string* why) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return std::fopen(file.c_str(), "rb");
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriterWaitMs);
    int first = -1;  // a byte the check read: it is the job's first
    for (;;) {
        const Writer writer = checkWriter(fd, &first);
        if (writer == Writer::Present) break;
        if (writer == Writer::Failed || interrupted() || std::chrono::steady_clock::now() >= deadline) {
            const int error = writer == Writer::Failed ? errno : 0;
            ::close(fd);
            if (writer == Writer::Absent)
                *why = interrupted() ? "interrupted while waiting for a program to write to the FIFO"
                                     : "it is a FIFO (named pipe) that no program opened for writing within " +
                                           std::to_string(kWriterWaitMs / 1000) +
                                           " s: start the program that writes the job, or give a file";
            errno = error;
            return nullptr;
        }
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, 50);  // wakes for the first bytes at once
    }
    // From here it reads as standard input does: until the writer closes.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* in = ::fdopen(fd, "rb");
    if (!in) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    if (first >= 0) std::ungetc(first, in);
    return in;
}

}  // namespace probe
