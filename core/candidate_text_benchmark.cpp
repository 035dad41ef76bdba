// Benchmark of the text writer: the CSV lines of a few thousand CHNOPS
// formulas near 609.28 u, without and with the ion columns, and the fixed
// decimals alone. The counters give the time per line and per number.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/candidate_text.hpp"
#include "core/testing/text_rows.hpp"

namespace {

using namespace sumforms;

constexpr double kMeasured = 609.2812;
constexpr double kWindow = 0.05;

// In search order, as `--sort none` writes them: the writing alone.
const TextLayout& layout() {
  static const TextLayout value = [] {
    TextLayout unsorted = testing::chnopsTextLayout();
    unsorted.selection.order = CandidateOrder::Search;
    return unsorted;
  }();
  return value;
}

const RowBuffer& rows() {
  static const RowBuffer value = testing::chnopsRowsNear(layout().alphabet, kMeasured, kWindow);
  return value;
}

// The time of one of `items` written per iteration.
benchmark::Counter timePerItem(std::size_t items) {
  return benchmark::Counter(static_cast<double>(items),
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void writeLines(benchmark::State& state, const TextLayout& layout, const std::vector<IonRows>& found) {
  TextBuffer out;
  for (auto _ : state) {
    out.clear();  // the block stays: the writing alone
    appendCandidateLines(layout, "609.2812,", kMeasured, found, out);
    benchmark::DoNotOptimize(out.data());
  }
  const std::size_t lines = found.size() * rows().rows();
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["per_line"] = timePerItem(lines);
}

// The command line's default: neutral formulas, no ion columns.
void BM_NeutralLines(benchmark::State& state) {
  static const CandidateIon neutral{};
  writeLines(state, layout(), {{&rows(), &neutral}});
}

// Two ions and their adduct and m/z columns.
void BM_IonLines(benchmark::State& state) {
  static const CandidateIon protonated{{1.0, massOf(kH), 0.0, 1.0}, "[M+H]+"};
  static const CandidateIon doubly{{1.0, 2 * massOf(kH), 0.0, 2.0}, "[M+2H]2+"};
  TextLayout withIons = layout();
  withIons.ionColumns = true;
  writeLines(state, withIons, {{&rows(), &protonated}, {&rows(), &doubly}});
}

// One number to six decimals, the writer's unit cost.
void BM_FixedSixDecimals(benchmark::State& state) {
  std::vector<double> masses;
  for (std::size_t i = 0; i < rows().rows(); ++i) masses.push_back(layout().alphabet.mass(rows().row(i)));
  char text[candidate_text_detail::kFixedCapacity];
  for (auto _ : state) {
    for (double mass : masses) {
      candidate_text_detail::writeFixed(text, mass, 6);
      benchmark::DoNotOptimize(text);
    }
  }
  state.counters["per_number"] = timePerItem(masses.size());
}

BENCHMARK(BM_NeutralLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IonLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FixedSixDecimals)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
