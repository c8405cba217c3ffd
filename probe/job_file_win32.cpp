#include "job_file.h"

namespace probe {

// A Windows path names no FIFO: a pipe is \\.\pipe\NAME, whose open fails at
// once when no server has it.
std::FILE* openJobFile(const std::string& file, std::string*) { return std::fopen(file.c_str(), "rb"); }

}  // namespace probe
