/*
 * Reads the termios of a serial line and prints it as one line of key=value pairs. showSettings
 * opens the path, takes a copy of the settings, closes the descriptor and only then decodes the
 * copy, using speedName for the rate. It changes nothing in the settings it reads. Failures go to
 * stderr with status 1, so stdout carries either the complete line or nothing.
 */
#include "line_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vp {

// Looks the code up because POSIX does not promise that a Bxxx constant equals the rate it names,
// so it cannot be printed as a number. The result is a string literal: it lives as long as the
// program and must not be freed.
const char* speedName(speed_t s) {
    struct Entry {
        speed_t code;
        const char* name;
    };
    // Codes above B38400 are extensions beyond POSIX, present on Linux. The search compares for
    // equality, so the order of entries does not matter; a new rate needs only its own pair here.
    static const Entry table[] = {
        {B0, "0"}, {B50, "50"}, {B75, "75"}, {B110, "110"}, {B134, "134"}, {B150, "150"},
        {B200, "200"}, {B300, "300"}, {B600, "600"}, {B1200, "1200"}, {B1800, "1800"},
        {B2400, "2400"}, {B4800, "4800"}, {B9600, "9600"}, {B19200, "19200"},
        {B38400, "38400"}, {B57600, "57600"}, {B115200, "115200"}, {B230400, "230400"},
        {B460800, "460800"}, {B500000, "500000"}, {B576000, "576000"},
        {B921600, "921600"}, {B1000000, "1000000"}, {B1152000, "1152000"},
        {B1500000, "1500000"}, {B2000000, "2000000"}, {B2500000, "2500000"},
        {B3000000, "3000000"}, {B3500000, "3500000"}, {B4000000, "4000000"},
    };
    for (const auto& e : table)
        if (e.code == s) return e.name;
    // Also the result for a custom rate set through another interface, since such a rate has no
    // entry to match.
    return "unknown";
}

int showSettings(const char* path) {
    // O_NOCTTY keeps the line from becoming the controlling terminal of this process. O_NONBLOCK
    // keeps the open from waiting for a carrier signal on a line that has modem control enabled.
    // O_RDWR means the caller needs both read and write permission, even though only settings are
    // read.
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "virtual_printer: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    termios tio{};
    // Doubles as the check that the path is a terminal: a regular file opens without trouble but
    // fails here with ENOTTY.
    if (::tcgetattr(fd, &tio) != 0) {
        // Printed before the close, which could overwrite errno and with it the reason shown.
        std::fprintf(stderr, "virtual_printer: tcgetattr %s: %s\n", path, std::strerror(errno));
        ::close(fd);
        return 1;
    }
    ::close(fd);
    int csize = 8;
    // The character size is a field of several bits, not one flag per size, so it is masked out
    // and compared whole. On x86 Linux CS5 is 0 and could not be tested as a bit, and CS8 (0x30)
    // contains the bit of CS6 (0x10).
    switch (tio.c_cflag & CSIZE) {
    case CS5: csize = 5; break;
    case CS6: csize = 6; break;
    case CS7: csize = 7; break;
    // CS8 arrives here, being the one size without a case of its own.
    default: csize = 8; break;
    }
    // Each mask test is reduced to 0 or 1, since the raw result would print the bit's value: 256
    // for PARENB on x86 Linux. The last two flags live in c_iflag and the others in c_cflag; the
    // same bit means something else in the other field. cstopb=1 stands for two stop bits. A line
    // set to raw 9600 8N1 without flow control gives speed=9600 csize=8 and 0 for all the rest.
    // Scripts may parse this format, and the help text quotes it.
    std::printf("speed=%s csize=%d parenb=%d parodd=%d cstopb=%d crtscts=%d ixon=%d ixoff=%d\n",
                speedName(::cfgetospeed(&tio)), csize, (tio.c_cflag & PARENB) ? 1 : 0,
                (tio.c_cflag & PARODD) ? 1 : 0, (tio.c_cflag & CSTOPB) ? 1 : 0,
                (tio.c_cflag & CRTSCTS) ? 1 : 0, (tio.c_iflag & IXON) ? 1 : 0,
                (tio.c_iflag & IXOFF) ? 1 : 0);
    // Stdout is fully buffered when it is a pipe or a file, so the line is pushed out here and
    // does not depend on how the process ends later.
    std::fflush(stdout);
    return 0;
}

}  // namespace vp
