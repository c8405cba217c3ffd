// What the README promises, written down on its own: each check names the
// promise it holds the run to, and its numbers are the README's, each with
// the sentence it comes from (oracle.cpp). Nothing here reads the library's
// constants.
#pragma once

#include <string>
#include <vector>

#include "sim_run.h"

namespace sim {

struct Failure {
    std::string promise;  // a short key, as known_broken.txt names it
    int call = 0;         // the call it shows at (0: the run as a whole)
    std::string detail;
};

// What became of one job, for the fault matrix.
enum class JobFate { WrittenAndRead, LostAndRead, WrittenTwice, WrittenNotRead, LostNotRead };
const char* fateName(JobFate f);

struct JobRecord {
    int call = 0;
    Transport transport = Transport::Serial;
    JobFate fate = JobFate::WrittenAndRead;
    bool boundHeld = true;
};

struct Verdict {
    std::vector<Failure> failures;
    std::vector<JobRecord> jobs;
    std::vector<bool> boundHeld;  // per outcome
};

Verdict judge(const Run& run);

}  // namespace sim
