// Benchmark of a value's columns made of its rows (CHNOPS 0-10000 at 2001.0
// Da, 5 ppm: 2.27 M rows), by error (all, or cut) and in search order, and
// of the sort by absolute error alone: the cost per row that the array
// results add to the search's own; and by error at 1000.5 Da (37.6 k rows,
// which fit the caches) and at 500.25 Da (838 rows, a value of find in a
// loop); and, at 2001.0, 1000.5 and 500.25 Da, what a result of candidate
// objects does in its call instead (each row's mass and m/z, then the
// order by error), the bound for the columns.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "core/alphabet.hpp"
#include "core/candidate_rows.hpp"
#include "core/decompose.hpp"
#include "core/testing/chnops_workload.hpp"

namespace {

using namespace sumforms;

constexpr double kMeasured = 2001.0;
constexpr double kSmallerMeasured = 1000.5;
constexpr double kSmallMeasured = 500.25;

using testing::chnopsAlphabet;
using testing::chnopsDecomposer;
using testing::chnopsQueryAt;
using testing::timePerRow;

RowBuffer rowsAt(double measured) {
  RowBuffer out(6);
  chnopsDecomposer().search(chnopsQueryAt(measured), out);
  return out;
}

const RowBuffer& rows() {
  static const RowBuffer found = rowsAt(kMeasured);
  return found;
}

const RowBuffer& smallerRows() {
  static const RowBuffer found = rowsAt(kSmallerMeasured);
  return found;
}

const RowBuffer& smallRows() {
  static const RowBuffer found = rowsAt(kSmallMeasured);
  return found;
}

// order: 0 search, 1 error, 2 error and the first 100 only (the sort's
// records of its own instead of the columns), 3 error at the smaller mass,
// 4 error at the small one.
void BM_Columns(benchmark::State& state) {
  const CandidateIon neutral{{}, "", 0};
  const bool smaller = state.range(0) == 3, small = state.range(0) == 4;
  const RowBuffer& searched = small ? smallRows() : smaller ? smallerRows() : rows();
  const double measured = small ? kSmallMeasured : smaller ? kSmallerMeasured : kMeasured;
  const std::vector<IonRows> found = {{&searched, &neutral}};
  const CandidateSelection selection{state.range(0) >= 1 ? CandidateOrder::Error : CandidateOrder::Search,
                                     state.range(0) == 2 ? 100 : -1, {}};
  ErrorOrderBuffers buffers;  // as a thread's, kept from value to value
  for (auto _ : state) {
    CandidateColumns columns(6);
    appendCandidateColumns(chnopsAlphabet(), selection, measured, found, columns, buffers);
    benchmark::DoNotOptimize(columns.mass.data());
  }
  state.counters["rows"] = static_cast<double>(searched.rows());
  state.counters["per_row"] = timePerRow(searched.rows());
}
BENCHMARK(BM_Columns)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_OrderByAbsoluteError(benchmark::State& state) {
  std::vector<double> errors(rows().rows());
  for (std::size_t i = 0; i < errors.size(); ++i) errors[i] = kMeasured - chnopsAlphabet().mass(rows().row(i));
  std::vector<std::size_t> order;
  for (auto _ : state) {
    orderByAbsoluteError(errors.size(), [&errors](std::size_t i) { return errors[i]; }, order);
    benchmark::DoNotOptimize(order.data());
  }
  state.counters["per_row"] = timePerRow(errors.size());
}
BENCHMARK(BM_OrderByAbsoluteError)->Unit(benchmark::kMillisecond);

// What a result of candidate objects does in its call at the masses of
// BM_Columns 1, 3 and 4, the bound for the columns: each row's mass and m/z
// by row, then the order by error, in a thread's kept buffers where the
// value fits them.
void BM_CandidateOrder(benchmark::State& state) {
  const bool small = state.range(0) == 4, smaller = state.range(0) == 3;
  const RowBuffer& searched = small ? smallRows() : smaller ? smallerRows() : rows();
  const double measured = small ? kSmallMeasured : smaller ? kSmallerMeasured : kMeasured;
  IonTerms neutral{};
  benchmark::DoNotOptimize(neutral);  // as the call's ion, not known when compiled
  ErrorOrderBuffers buffers;
  for (auto _ : state) {
    // Fresh for each value, as a result's own.
    std::vector<double, LargeBlockAllocator<double>> mass(searched.rows()), mz(searched.rows());
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < searched.rows(); ++i) {
      mass[i] = chnopsAlphabet().mass(searched.row(i));
      mz[i] = neutral.mz(mass[i]);
    }
    orderByAbsoluteError(searched.rows(), [&](std::size_t i) { return measured - mz[i]; }, order,
                         searched.rows() <= kGatheredRows ? &buffers : nullptr);
    benchmark::DoNotOptimize(order.data());
  }
  state.counters["rows"] = static_cast<double>(searched.rows());
  state.counters["per_row"] = timePerRow(searched.rows());
}
BENCHMARK(BM_CandidateOrder)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
