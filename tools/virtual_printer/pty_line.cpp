/*
 * Creates a pseudo-terminal pair, puts its slave side into raw mode and keeps a symlink pointing
 * at that slave. openPty stores the descriptors and the slave's path only once both ends are open,
 * so a failed call leaves the caller's Pty as it was. The link functions look with lstat, which
 * sees the link itself and not its target, so a dangling link still counts as a link.
 */
#include "pty_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vp {

void closePty(Pty& pty) {
    if (pty.slave >= 0) ::close(pty.slave);
    if (pty.master >= 0) ::close(pty.master);
    // Back to -1, so a second call closes nothing instead of a descriptor that has since been
    // given the same number.
    pty = Pty{};
}

void setLineDefaults(int slave) {
    termios tio{};
    if (::tcgetattr(slave, &tio) != 0) return;
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    // CSIZE is a field of several bits, so it has to be cleared before CS8 is put in.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(slave, TCSANOW, &tio);
}

bool openPty(Pty& pty, std::string& error) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        error = std::string("posix_openpt: ") + std::strerror(errno);
        return false;
    }
    const char* name = nullptr;
    // The chain stops at the first failure, so errno belongs to that call. The slave cannot be
    // opened before unlockpt.
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || !(name = ::ptsname(master))) {
        error = std::string("grantpt/unlockpt/ptsname: ") + std::strerror(errno);
        ::close(master);
        return false;
    }
    std::string slaveName = name;
    int slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = "open " + slaveName + ": " + std::strerror(errno);
        ::close(master);
        return false;
    }
    setLineDefaults(slave);
    // Answers go out without blocking: if nobody reads the line and its buffer fills,
    // an answer is dropped rather than stalling the printer.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    pty.master = master;
    pty.slave = slave;
    pty.slaveName = slaveName;
    return true;
}

std::string notALink(const std::string& path) {
    struct stat st {};
    // A failed lstat reads as nothing there; if the parent directory is missing, pointLink goes on
    // and symlink reports the error.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return {};
    if (S_ISREG(st.st_mode)) return "a regular file";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "not a symlink";
}

void removeLink(const std::string& link) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link.c_str());
}

bool pointLink(const std::string& link, const std::string& target, std::string& error) {
    // Only a symlink is replaced (the one a previous run or plug left): anything else
    // there is somebody's file.
    if (std::string what = notALink(link); !what.empty()) {
        error = "--link " + link + ": exists and is " + what + "; not replaced";
        return false;
    }
    // symlink refuses a name that exists, so the new link is made beside the old one, after
    // clearing a leftover, and rename then swaps it in without a gap.
    std::string tmp = link + ".tmp";
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) {
        error = "symlink " + tmp + ": " + std::strerror(errno);
        return false;
    }
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
        error = "rename " + tmp + " -> " + link + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace vp
