// tessvik-probe scan: which serial ports have a printer, and at which rate.
#pragma once

#include "options.h"

namespace probe {

int runScan(const Options& options);

}  // namespace probe
