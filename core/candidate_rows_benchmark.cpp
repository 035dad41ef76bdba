// Benchmark of a value's columns made of its rows (CHNOPS 0-10000 at 2001.0
// Da, 5 ppm: 2.27 M rows), by error (all, or cut) and in search order, and
// of the sort by absolute error alone: the cost per row that the array
// results add to the search's own.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "core/alphabet.hpp"
#include "core/candidate_rows.hpp"
#include "core/decompose.hpp"

namespace {

using namespace sumforms;

constexpr double kMeasured = 2001.0;

const Alphabet& chnops() {
  static const Alphabet alphabet({{"C", 12.0, 4},
                                  {"H", 1.00782503207, 1},
                                  {"N", 14.0030740048, 3},
                                  {"O", 15.99491461956, 2},
                                  {"P", 30.97376163, 3},
                                  {"S", 31.97207100, 2}});
  return alphabet;
}

const RowBuffer& rows() {
  static const RowBuffer found = [] {
    const Decomposer decomposer(chnops(), std::vector<ElementRange>(6, ElementRange{0, 10000}));
    ExactQuery query;
    query.ranges = decomposer.ranges();
    query.massLow = kMeasured - kMeasured * 5e-6;
    query.massHigh = kMeasured + kMeasured * 5e-6;
    RowBuffer out(6);
    decomposer.search(query, out);
    return out;
  }();
  return found;
}

benchmark::Counter timePerRow(std::size_t count) {
  return benchmark::Counter(static_cast<double>(count),
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// order: 0 search, 1 error, 2 error and the first 100 only (the sort's
// records of its own instead of the columns).
void BM_Columns(benchmark::State& state) {
  const CandidateIon neutral{{}, "", 0};
  const std::vector<IonRows> found = {{&rows(), &neutral}};
  const CandidateSelection selection{state.range(0) >= 1 ? CandidateOrder::Error : CandidateOrder::Search,
                                     state.range(0) == 2 ? 100 : -1, {}};
  for (auto _ : state) {
    CandidateColumns columns(6);
    appendCandidateColumns(chnops(), selection, kMeasured, found, columns);
    benchmark::DoNotOptimize(columns.mass.data());
  }
  state.counters["rows"] = static_cast<double>(rows().rows());
  state.counters["per_row"] = timePerRow(rows().rows());
}
BENCHMARK(BM_Columns)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_OrderByAbsoluteError(benchmark::State& state) {
  std::vector<double> errors(rows().rows());
  for (std::size_t i = 0; i < errors.size(); ++i) errors[i] = kMeasured - chnops().mass(rows().row(i));
  std::vector<std::size_t> order;
  for (auto _ : state) {
    orderByAbsoluteError(errors.size(), [&errors](std::size_t i) { return errors[i]; }, order);
    benchmark::DoNotOptimize(order.data());
  }
  state.counters["per_row"] = timePerRow(errors.size());
}
BENCHMARK(BM_OrderByAbsoluteError)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
