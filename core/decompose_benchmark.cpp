// Benchmark of the decomposer's cost per row: CHNOPS 0-10000 at 1000.5 and
// 2001.0 Da (5 ppm), with no rule, the default rule's filter and the golden
// rules' filter; beside it the plain writer, which appends the same rows to a
// buffer and bounds what any search producing them can cost. And its cost per
// query on a batch of small masses (+-0.001 u), where the few rows of each
// leave the lookups' own work to be measured.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/alphabet.hpp"
#include "core/decompose.hpp"
#include "core/formula_rules.hpp"
#include "core/testing/chnops_workload.hpp"

namespace {

using namespace sumforms;

using testing::chnopsAlphabet;
using testing::chnopsDecomposer;
using testing::chnopsQueryAt;
using testing::timePerRow;

const FormulaRules& rulesOf(const std::vector<FormulaRule>& rules) {
  static std::vector<std::unique_ptr<FormulaRules>> kept;
  const std::vector<std::string> elements = {"C", "H", "N", "O", "P", "S"};
  kept.emplace_back(new FormulaRules(chnopsAlphabet(), elements, std::vector<bool>(6, false), {}, rules));
  return *kept.back();
}

// mass, rules: 0 none, 1 the default rule's filter (SENIOR, with the parity
// and dbe bound as the package hands them to the search), 2 the golden rules'.
void BM_Decompose(benchmark::State& state) {
  const double mass = static_cast<double>(state.range(0)) / 10.0;
  ExactQuery query = chnopsQueryAt(mass);
  if (state.range(1) >= 1) {
    query.parity = ValenceParity::Even;
    query.dbeMin = 0.0;
  }
  if (state.range(1) == 1) query.filter = &rulesOf({FormulaRule::Senior});
  if (state.range(1) == 2)
    query.filter = &rulesOf({FormulaRule::Senior, FormulaRule::ElementCounts, FormulaRule::HcRatio,
                             FormulaRule::HeteroRatios, FormulaRule::Hnops});
  RowBuffer first(6);
  chnopsDecomposer().search(query, first);  // the tables, built once
  for (auto _ : state) {
    RowBuffer out(6);
    chnopsDecomposer().search(query, out);
    benchmark::DoNotOptimize(out.row(0));
  }
  state.counters["rows"] = static_cast<double>(first.rows());
  state.counters["per_row"] = timePerRow(first.rows());
}
BENCHMARK(BM_Decompose)->ArgsProduct({{10005, 20010}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// The same rows appended one by one to an empty buffer.
void BM_PlainWriter(benchmark::State& state) {
  RowBuffer rows(6);
  chnopsDecomposer().search(chnopsQueryAt(static_cast<double>(state.range(0)) / 10.0), rows);
  for (auto _ : state) {
    RowBuffer out(6);
    for (std::size_t i = 0; i < rows.rows(); ++i) out.append(rows.row(i));
    benchmark::DoNotOptimize(out.row(0));
  }
  state.counters["rows"] = static_cast<double>(rows.rows());
  state.counters["per_row"] = timePerRow(rows.rows());
}
BENCHMARK(BM_PlainWriter)->Arg(10005)->Arg(20010)->Unit(benchmark::kMillisecond);

// 300 masses spread over 27-500 u, +-0.001 u each, in an order that jumps.
void BM_SmallMasses(benchmark::State& state) {
  std::vector<ExactQuery> queries;
  for (int i = 0; i < 300; ++i) {
    const double mass = 27.0 + static_cast<double>((i * 157) % 300) * 1.577 + 0.0123 * i;
    ExactQuery query = chnopsQueryAt(mass);
    query.massLow = mass - 0.001;
    query.massHigh = mass + 0.001;
    queries.push_back(query);
  }
  std::size_t rows = 0;
  for (const ExactQuery& query : queries) {
    RowBuffer out(6);
    chnopsDecomposer().search(query, out);
    rows += out.rows();
  }
  for (auto _ : state) {
    for (const ExactQuery& query : queries) {
      RowBuffer out(6);
      chnopsDecomposer().search(query, out);
      benchmark::DoNotOptimize(out.rows());
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["per_query"] = benchmark::Counter(static_cast<double>(queries.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_SmallMasses)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
