// Files the printer writes whole (the control file's answer, the previews, the render
// command's outputs): each goes to a new file beside its final name and is renamed over
// it, so a reader never sees half of one. The new file is made by mkstemp, never opened
// by a name known beforehand: a link or file planted under a guessable ".tmp" name is
// never followed nor overwritten.
#pragma once

#include <cstddef>
#include <string>

namespace vp {

// Writes all `size` bytes to `fd`, going on after short writes and EINTR. False with
// errno set (EIO when the descriptor takes nothing).
bool writeAll(int fd, const void* bytes, std::size_t size);

// Creates a new, empty file beside `target` (named target + ".tmp-" and six random
// characters), mode 0666 less the umask, as a file the user creates. Returns its
// descriptor (close-on-exec) and sets `tmpName`; -1 with errno set when it cannot.
int createBeside(const std::string& target, std::string& tmpName);

// Replaces `path` with `size` bytes as a whole: written to a file from createBeside,
// then renamed over `path` (a symlink at `path` is replaced, its target untouched).
// False with `error` naming `path`; nothing is left behind then.
bool replaceFile(const std::string& path, const void* bytes, std::size_t size, std::string& error);

}  // namespace vp
