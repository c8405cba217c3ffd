#include "safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vp {

namespace {

// Read once before main, while the process has a single thread: reading it later
// means setting it for a moment, which would change the mode of a file another
// thread creates meanwhile.
const mode_t kUmask = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}();


}  // namespace

int createBeside(const std::string& target, std::string& tmpName) {
    std::string name = target + ".tmp-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    ::fchmod(fd, 0666 & ~kUmask);
    tmpName = std::move(name);
    return fd;
}

bool replaceFile(const std::string& path, const void* bytes, std::size_t size, std::string& error) {
    std::string tmp;
    const int fd = createBeside(path, tmp);
    bool ok = fd >= 0 && writeAll(fd, bytes, size);
    int e = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        if (fd >= 0) ::unlink(tmp.c_str());
        error = "cannot write " + path + ": " + std::strerror(e);
    }
    return ok;
}

bool writeAll(int fd, const void* bytes, std::size_t size) {
    const auto* at = static_cast<const std::uint8_t*>(bytes);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, at + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace vp
