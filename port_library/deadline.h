// A time limit measured on the seam's clock, so the fake platform's virtual
// clock drives it in tests.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tessvik {

class Deadline {
public:
    explicit Deadline(double limitSeconds) : start_(platform::clockMs()), limitSeconds_(limitSeconds) {}

    double elapsedSeconds() const { return static_cast<double>(platform::clockMs() - start_) / 1000.0; }
    bool passed() const { return elapsedSeconds() >= limitSeconds_; }

private:
    std::int64_t start_;
    double limitSeconds_;
};

}  // namespace tessvik
