// A goal's figures handed to bench/verdict.py, which holds the one verdict rule every benchmark
// uses (MET, MISSED or not resolved, from the 95% interval of the median): the benchmark prints a
// "JUDGE" line and its wrapper pipes its output through verdict.py, which prints the verdict there.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vuro::bench {

struct Goal {
  std::string unit = " ms";
  bool under = true;  // the figure should be below the limit (else above it)
  int digits = 1;
  std::string rounds = "rounds";  // what one value is (rounds, runs, seconds)
};

// Prints what, the per-round values and the limit (note: where the limit comes from) for verdict.py.
inline void judge(const std::string& what, const std::vector<double>& values, double limit, const std::string& note,
                  const Goal& goal = {}) {
  const nlohmann::json line{{"what", what},       {"values", values},          {"limit", limit},
                            {"note", note},       {"unit", goal.unit},         {"goal", goal.under ? "under" : "over"},
                            {"digits", goal.digits}, {"rounds", goal.rounds}};
  std::printf("JUDGE %s\n", line.dump().c_str());
  std::fflush(stdout);
}

}  // namespace vuro::bench
