// OpenMS's mass decomposer on a batch of masses, for bench/peers.py: the
// decomposer is built once for the alphabet, then every mass is decomposed
// with the element ranges as constraints, several times over.
//
// stdin:  "<entries> <precision> <repeats>", then per entry
//         "<symbol> <mass> <min> <max>", then "<mass> <error>" per query.
// stdout: "build <seconds>", then "run <seconds> <formulas>" per repeat.
#include <OpenMS/CHEMISTRY/MASSDECOMPOSITION/IMS/RealMassDecomposer.h>
#include <OpenMS/CHEMISTRY/MASSDECOMPOSITION/IMS/Weights.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  using OpenMS::ims::RealMassDecomposer;
  using OpenMS::ims::Weights;
  std::size_t entries = 0;
  double precision = 0.0;
  int repeats = 0;
  if (!(std::cin >> entries >> precision >> repeats)) return 2;
  Weights::alphabet_masses_type masses;
  RealMassDecomposer::constraints_type constraints;
  for (std::size_t i = 0; i < entries; ++i) {
    std::string symbol;
    double mass = 0.0;
    unsigned lo = 0, hi = 0;
    if (!(std::cin >> symbol >> mass >> lo >> hi)) return 2;
    masses.push_back(mass);
    constraints[static_cast<unsigned>(i)] = {lo, hi};
  }
  std::vector<std::pair<double, double>> queries;
  for (double mass, error; std::cin >> mass >> error;) queries.push_back({mass, error});

  const Clock::time_point built = Clock::now();
  Weights weights(masses, precision);
  RealMassDecomposer decomposer(weights);
  decomposer.getDecompositions(queries.empty() ? 100.0 : queries.front().first, 1e-3, constraints);
  std::printf("build %.9f\n", secondsSince(built));
  std::fflush(stdout);
  for (int r = 0; r < repeats; ++r) {
    const Clock::time_point start = Clock::now();
    unsigned long long formulas = 0;
    for (const auto& q : queries) formulas += decomposer.getDecompositions(q.first, q.second, constraints).size();
    std::printf("run %.9f %llu\n", secondsSince(start), formulas);
    std::fflush(stdout);
  }
  return 0;
}
