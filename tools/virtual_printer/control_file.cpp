/*
 * Reads and writes small files by path and takes stamps that show whether one has changed. Writing
 * picks between two ways: special files are opened and written in place, the rest goes through
 * replaceFile.
 */
#include "control_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "event_log.h"
#include "safe_file.h"

namespace vp {

// When the file cannot be opened, `out` keeps its old content; it is cleared only after that.
bool readWholeFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

void writeFileAtomically(const std::string& path, const std::string& content) {
    // A device or FIFO of that name is written into, never replaced (a FIFO without a
    // reader is skipped: the printer never waits for one).
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // O_NONBLOCK makes opening a FIFO without a reader fail instead of block, and O_NOCTTY
        // keeps a terminal from becoming the controlling one.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            logLine("cannot write %s: %s", path.c_str(), std::strerror(errno));
            return;
        }
        writeAll(fd, content.data(), content.size());
        ::close(fd);
        return;
    }
    std::string error;
    if (!replaceFile(path, content.data(), content.size(), error)) logLine("%s", error.c_str());
}

// When stat fails the stamp stays at its defaults, so two stamps of a missing file are equal and
// the file's appearance shows as a change.
FileStamp stampOf(const std::string& path) {
    FileStamp s;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    return s;
}

}  // namespace vp
