// The exclusive claim on a tty, one rule for the library (posix.cpp) and
// tessvik-probe (its list says a claimed port is held by another program).
//
// A port the library opens exclusively is claimed with an flock on the
// device: the kernel drops it with the last descriptor of the process that
// took it, also when that process ended without a close (SIGKILL, a plain
// System.exit). TIOCEXCL besides keeps out programs that do not look at
// flocks, but it belongs to the tty, not to the descriptor: on a pty the
// other end keeps the tty alive, so a claim there would outlive a holder
// that ended without giving it up, and every later open would find the port
// busy. On a pty only the flock claims.
#pragma once

#include <cerrno>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

namespace tessvik::platform {

// A pty's slave end: UNIX98 ptys (majors 136 to 143) and the old BSD ones (3).
inline bool isPtySlave(const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return (m >= 136 && m <= 143) || m == 3;
}

// Whether another open file holds a claim on the tty behind `fd`: its
// TIOCEXCL (the kernel lets root past it), or the flock of an exclusive open.
// Looks without keeping anything.
inline bool ttyClaimedElsewhere(int fd) {
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) return true;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(fd, LOCK_UN);
    return false;
}

}  // namespace tessvik::platform
