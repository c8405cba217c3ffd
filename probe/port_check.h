// What a PORT or FILE path is on this system, checked before anything is
// opened, so a file given as PORT is never written to.
#pragma once

#include <optional>
#include <string>

namespace probe {

// For a path that exists and is not a character device, or is one of the
// memory devices (/dev/null, /dev/zero, ...): what it is ("a regular file",
// "a directory", "a FIFO (named pipe)", "a memory device ...", ...). Nullopt for a
// device, for a path that does not exist (the open says why) and on Windows,
// where a port is a name (COM3, LPT1) and not a path.
std::optional<std::string> notADevice(const std::string& path);

// For a path that is the terminal tessvik-probe runs in (its controlling
// terminal, /dev/tty, or the terminal of its input or output): what it is.
// Opened as a printer port it would be made raw, and the probe's own lines
// would go to it. Nullopt otherwise, and on Windows.
std::optional<std::string> ownTerminal(const std::string& path);

// Whether `path` names a character device (a tty, a printer node).
bool isDevice(const std::string& path);

// What the port `name` opens, the same for every name of one port: on Linux
// the device node's number (a link such as /dev/serial/by-id/... and the
// node it points to are one port), on Windows the name in capitals without
// the device prefix (COM3, com3 and the prefixed COM3 are one port).
std::string portIdentity(const std::string& name);

}  // namespace probe
