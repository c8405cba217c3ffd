// The fault matrix: for each transport, fault and moment, what became of
// the jobs of the runs that had that fault at that moment, and whether every
// call kept its bound. Written as docs/fault-matrix.md.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "oracle.h"
#include "sim_run.h"

namespace sim {

class FaultMatrix {
public:
    void add(const Run& run, const Verdict& verdict);
    // `source` names what was run (a commit), `seconds` how long it took.
    bool write(const char* path, std::uint64_t seeds, const std::string& source, double seconds) const;

private:
    struct Cell {
        std::uint64_t runs = 0;
        std::array<std::uint64_t, 5> fates{};  // by JobFate
        std::uint64_t runsAllBoundsHeld = 0;
    };
    // (transport, fault, moment)
    std::map<std::tuple<std::string, std::string, std::string>, Cell> cells_;
};

}  // namespace sim
