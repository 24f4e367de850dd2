#pragma once
// One row of the performance table that bench/run-all.sh gathers from every benchmark: a line of
// its own on stdout, beside the program's human output,
//
//   TABLE|<what>|<our figure>|<peer>|<peer's figure>|<unit>|<higher|lower>
//
// the last field saying which way is better. The script computes the ratio (ours / peer).

#include <cstdio>
#include <string>

namespace dravlin::bench {

inline void table_row(const std::string& what, double ours, const std::string& peer, double theirs,
                      const std::string& unit, bool higher_is_better) {
    std::printf("TABLE|%s|%.6g|%s|%.6g|%s|%s\n", what.c_str(), ours, peer.c_str(), theirs, unit.c_str(),
                higher_is_better ? "higher" : "lower");
    std::fflush(stdout);
}

}  // namespace dravlin::bench
