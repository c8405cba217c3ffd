// Opening the file a print job is read from (print PORT FILE).
#pragma once

#include <cstdio>
#include <string>

namespace probe {

// How long a FIFO (named pipe) given as FILE waits for a program to open it
// for writing.
inline constexpr int kWriterWaitMs = 5000;

// Opens `file` for reading, in binary. A FIFO no program has open for writing
// does not hold the probe until Ctrl-C: a writer has kWriterWaitMs to come.
// One that has it open may take its time, as on standard input. Nullptr when
// it cannot be opened (errno says why) or no writer came (errno 0, `*why`
// says so).
std::FILE* openJobFile(const std::string& file, std::string* why);

}  // namespace probe
