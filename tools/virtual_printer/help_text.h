// The text of virtual_printer --help: every option, mode and log line the printer has.
#pragma once

namespace vp {

extern const char kHelpText[];

}  // namespace vp
