// A port name as one word of a command line the person copies from the
// probe's output into a shell. Port names come from outside (a symlink's
// name, a registry value), so a name that holds shell syntax must reach the
// next command as that one argument, never as more commands.
#pragma once

#include <optional>
#include <string>

namespace probe {

// `word` written so that the shell of this system gives it back as one
// unchanged argument: as it is when it holds only letters, digits and
// _ - . / : @ + = , (and on Windows \); otherwise quoted (POSIX sh: single quotes; Windows
// cmd: double quotes). Nullopt when no quoting carries it safely (a control
// character; on Windows a quote, %, ! or a final backslash).
std::optional<std::string> asShellWord(const std::string& word);

}  // namespace probe
