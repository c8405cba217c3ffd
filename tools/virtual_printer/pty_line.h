// The printer's serial side: a pty pair set up as a freshly plugged printer's line, and
// the symlink (--link) that names its slave.
#pragma once

#include <string>

namespace vp {

struct Pty {
    int master = -1;
    int slave = -1;  // kept open so the line never hangs up when a client closes
    std::string slaveName;
    bool open() const { return master >= 0; }
};

// A new pty, its slave raw 9600 8N1 and its master non-blocking. False with `error`.
bool openPty(Pty& pty, std::string& error);
void closePty(Pty& pty);
// Raw, 9600 8N1, no flow control: the line as a freshly plugged printer has it.
void setLineDefaults(int slave);

// What is at PATH when it is something the link must not replace ("a regular file",
// "a directory", ...); empty when nothing or a symlink is there.
std::string notALink(const std::string& path);
// Points the link at target (atomically); only a symlink already there is replaced.
bool pointLink(const std::string& link, const std::string& target, std::string& error);
// Removes the link, but only while it is still a symlink: a file put there meanwhile stays.
void removeLink(const std::string& link);

}  // namespace vp
