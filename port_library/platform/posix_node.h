// What a file system node is, to the POSIX side: which nodes a port may be.
// One rule for the library (posix.cpp refuses to open any other node) and
// tessvik-probe (it names what a PORT is instead).
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tessvik::platform {

enum class NodeKind {
    Port,          // a character device that is no memory device: a tty, usblp's /dev/usb/lpN, /dev/lpN, ...
    MemoryDevice,  // /dev/null, zero, full, random, urandom, mem, port, kmsg: a write "succeeds", no printer gets it
    RegularFile,
    Directory,
    Fifo,
    Socket,
    BlockDevice,
    Other,
};

// Major 1 is the kernel's memory devices.
inline constexpr unsigned kMemoryDeviceMajor = 1;

inline NodeKind nodeKind(const struct stat& st) {
    if (S_ISCHR(st.st_mode)) return major(st.st_rdev) == kMemoryDeviceMajor ? NodeKind::MemoryDevice : NodeKind::Port;
    if (S_ISREG(st.st_mode)) return NodeKind::RegularFile;
    if (S_ISDIR(st.st_mode)) return NodeKind::Directory;
    if (S_ISFIFO(st.st_mode)) return NodeKind::Fifo;
    if (S_ISSOCK(st.st_mode)) return NodeKind::Socket;
    if (S_ISBLK(st.st_mode)) return NodeKind::BlockDevice;
    return NodeKind::Other;
}

}  // namespace tessvik::platform
