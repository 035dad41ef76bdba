// Benchmark-only: the workload the decomposer's and the columns' benchmarks
// share (CHNOPS 0-10000 searched at 5 ppm) and their time-per-row counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "core/alphabet.hpp"
#include "core/decompose.hpp"

namespace sumforms {
namespace testing {

inline const Alphabet& chnopsAlphabet() {
  static const Alphabet alphabet({{"C", 12.0, 4},
                                  {"H", 1.00782503207, 1},
                                  {"N", 14.0030740048, 3},
                                  {"O", 15.99491461956, 2},
                                  {"P", 30.97376163, 3},
                                  {"S", 31.97207100, 2}});
  return alphabet;
}

// Built once: its tables take seconds at 2 kDa.
inline const Decomposer& chnopsDecomposer() {
  static const Decomposer decomposer(chnopsAlphabet(), std::vector<ElementRange>(6, ElementRange{0, 10000}));
  return decomposer;
}

// The query of `mass` +- 5 ppm over the whole ranges.
inline ExactQuery chnopsQueryAt(double mass) {
  ExactQuery query;
  query.ranges = chnopsDecomposer().ranges();
  query.massLow = mass - mass * 5e-6;
  query.massHigh = mass + mass * 5e-6;
  return query;
}

// Reports the iteration's time divided by `rows`.
inline benchmark::Counter timePerRow(std::size_t rows) {
  return benchmark::Counter(static_cast<double>(rows),
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace testing
}  // namespace sumforms
