// When a network printer ends a connection on its own: drop-every-ms (its time since it
// was taken), close-after-job-ms (after each job), close-idle-ms (no byte either way) and
// an idle close the seeded printer armed for this connection.
// No I/O: the printer tells it what happened and when, and asks what is due.
#pragma once

#include <cstdint>
#include <vector>

#include "printer_model.h"

namespace vp {

class ConnectionCloses {
public:
    enum class Due { Nothing, DropEvery, AfterJob, Idle, SeededIdle };

    // A new connection at nowUs: every count starts again.
    void connected(std::int64_t nowUs);
    // From now on this connection is also closed once idle `ms` (0: not).
    void armIdleClose(int ms) { seededIdleMs_ = ms; }
    // A byte went to the host at nowUs.
    void sent(std::int64_t nowUs);
    // A chunk read at nowUs, and what it held. A job is print data; it ends at the first
    // status request read after it, or, none coming, at the last byte read. Bytes read
    // after that request do not put the close off.
    void read(const std::vector<Event>& events, std::int64_t nowUs, const PrinterConfig& config);

    // What ends the connection now, the first in the order of Due.
    Due due(std::int64_t nowUs, const PrinterConfig& config) const;
    // When the next one may be due (INT64_MAX: none).
    std::int64_t nextUs(const PrinterConfig& config) const;

private:
    std::int64_t acceptedUs_ = 0;
    std::int64_t lastTrafficUs_ = 0;
    bool inJob_ = false;        // print data came
    bool jobEnded_ = false;     // ... and a status request after it
    std::int64_t jobEndUs_ = 0; // when the job ended (so far: its last byte)
    int seededIdleMs_ = 0;
};

}  // namespace vp
