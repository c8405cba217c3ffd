// The files the printer keeps beside its work: the control file it watches (read whole,
// known by its stamp) and the answer it writes back.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace vp {

bool readWholeFile(const std::string& path, std::string& out);
// Replaces path with content through a new file renamed over it; a device or FIFO of
// that name is written into instead (one without a reader is skipped). Failures go to
// the log.
void writeFileAtomically(const std::string& path, const std::string& content);

// What tells a changed file: its inode, size and mtime.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};
FileStamp stampOf(const std::string& path);

}  // namespace vp
