// Differential tests: the three legacy searches against their literal loop
// nests, row for row and in order, on seeded random queries and on targeted
// edge queries. The exact search has its own, in exact_search_test.cpp.
#include "core/searches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/testing/literal_reference.hpp"
#include "core/testing/random_queries.hpp"

namespace sumforms {
namespace {

using testing::QueryGenerator;
using testing::describe;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

template <std::size_t Width>
std::string formatRow(const std::array<int32_t, Width>& row) {
  std::string text = "[";
  for (std::size_t i = 0; i < Width; ++i) text += (i ? ", " : "") + std::to_string(row[i]);
  return text + "]";
}

// One search, its reference and the two paths of the core (with and without
// the shortcut for the two innermost loops).
template <class Query, std::size_t Width>
struct Differential {
  using QueryType = Query;
  using Row = std::array<int32_t, Width>;
  SearchStatus (*core)(const Query&, RowBuffer&, SearchControl);
  std::vector<Row> (*reference)(const Query&);

  static std::vector<Row> rowsOf(const RowBuffer& buffer) {
    std::vector<Row> rows(buffer.rows());
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t j = 0; j < Width; ++j) rows[i][j] = buffer.row(i)[j];
    return rows;
  }

  std::vector<Row> coreRows(const Query& q, bool withoutPairShortcut, SearchStatus& status) const {
    RowBuffer buffer(static_cast<int>(Width));
    SearchControl control;
    control.withoutPairShortcut = withoutPairShortcut;
    status = core(q, buffer, control);
    return rowsOf(buffer);
  }

  static std::string difference(const std::vector<Row>& got, const std::vector<Row>& expected) {
    for (std::size_t i = 0; i < got.size() || i < expected.size(); ++i) {
      if (i < got.size() && i < expected.size() && got[i] == expected[i]) continue;
      return "first difference at row " + std::to_string(i) + ": core " +
             (i < got.size() ? formatRow(got[i]) : "(none)") + ", reference " +
             (i < expected.size() ? formatRow(expected[i]) : "(none)") + "; core " + std::to_string(got.size()) +
             " rows, reference " + std::to_string(expected.size());
    }
    return "";
  }

  // Empty when the core agrees with `expected` on both paths.
  std::string disagreement(const Query& q, const std::vector<Row>& expected) const {
    for (bool plain : {false, true}) {
      SearchStatus status;
      const std::vector<Row> got = coreRows(q, plain, status);
      const char* path = plain ? " (without the pair shortcut)" : "";
      if (status != SearchStatus::Complete) return std::string("search did not complete") + path;
      const std::string diff = difference(got, expected);
      if (!diff.empty()) return diff + path;
    }
    return "";
  }
  std::string disagreement(const Query& q) const { return disagreement(q, reference(q)); }

  // Checks one query; on a disagreement reports it with the smallest ranges
  // that still disagree. Returns the reference's row count.
  std::size_t check(const Query& q) const {
    const std::vector<Row> expected = reference(q);
    const std::string why = disagreement(q, expected);
    if (why.empty()) return expected.size();
    static int shrunk = 0;  // shrinking costs many searches: only the first few
    if (shrunk++ >= 3) {
      ADD_FAILURE() << "query: " << describe(q) << "\n  " << why;
      return expected.size();
    }
    const Query minimal =
        testing::shrinkRanges(q, [this](const Query& x) { return !disagreement(x).empty(); });
    ADD_FAILURE() << "query: " << describe(q) << "\n  " << why << "\nsmaller query: " << describe(minimal) << "\n  "
                  << disagreement(minimal);
    return expected.size();
  }
};

const Differential<FourteenFieldQuery, 14> kFourteen{searchFourteenField, literal::fourteenField};
const Differential<TwelveFieldQuery, 12> kTwelve{searchTwelveField, literal::twelveField};
const Differential<SevenRulesQuery, 7> kSeven{searchSevenRules, literal::sevenRules};

// ---- Seeded random queries ------------------------------------------------------

struct RandomRun {
  int queries;
  uint64_t seed;
  double withRowsAtLeast;  // share of the queries that must find rows
  uint64_t budget = 50000;  // combinations per query
};

// Runs `count` generated queries, stops after a few failures, and prints how
// many queries had rows and how long the reference and the core took.
template <class D, class Generate>
void runRandom(const char* name, const D& differential, RandomRun run, Generate generate) {
  QueryGenerator generator(run.seed, run.budget);
  int withRows = 0, failures = 0;
  std::size_t rows = 0;
  double referenceSeconds = 0, coreSeconds = 0;
  for (int i = 0; i < run.queries; ++i) {
    const auto q = generate(generator);
    SCOPED_TRACE("seed " + std::to_string(run.seed) + ", query " + std::to_string(i) + ": " + describe(q));
    const auto t0 = std::chrono::steady_clock::now();
    const auto expected = differential.reference(q);
    const auto t1 = std::chrono::steady_clock::now();
    SearchStatus status;
    const auto got = differential.coreRows(q, false, status);
    const auto t2 = std::chrono::steady_clock::now();
    referenceSeconds += std::chrono::duration<double>(t1 - t0).count();
    coreSeconds += std::chrono::duration<double>(t2 - t1).count();
    if (differential.disagreement(q, expected).empty()) {
      withRows += expected.empty() ? 0 : 1;
      rows += expected.size();
      continue;
    }
    differential.check(q);
    if (++failures == 5) break;
  }
  std::printf("[ %s ] %d queries (seed %llu), %d with rows, %zu rows; reference %.3f s, core %.3f s\n", name,
              run.queries, static_cast<unsigned long long>(run.seed), withRows, rows, referenceSeconds, coreSeconds);
  // A generator that produced mostly empty results would test little.
  EXPECT_GE(withRows, static_cast<int>(run.withRowsAtLeast * run.queries));
}

TEST(FourteenFieldSearch, AgreesWithLiteralNestOnRandomQueries) {
  runRandom("fourteen-field", kFourteen, {10000, 1401, 0.2}, [](QueryGenerator& g) { return g.fourteenField(); });
}

TEST(TwelveFieldSearch, AgreesWithLiteralNestOnRandomQueries) {
  runRandom("twelve-field", kTwelve, {10000, 1202, 0.2}, [](QueryGenerator& g) { return g.twelveField(); });
}

TEST(SevenRulesSearch, AgreesWithLiteralNestOnRandomQueries) {
  runRandom("seven-rules", kSeven, {10000, 703, 0.1}, [](QueryGenerator& g) { return g.sevenRules(); });
}

// ---- A row exactly on a window bound --------------------------------------------
//
// The mass is set so that the target equals the row's own mass sum, with
// tolerance 0, and a dbe bound equals the row's dbe: the row is accepted only
// if every comparison is inclusive and every rounding step is the nest's.

float fourteenTarget(float mass, int32_t charge) {
  return charge != 0 ? static_cast<float>(std::llabs(int64_t{charge})) * mass : mass;
}
float twelveTarget(float mass, int32_t charge) {
  return charge != 0 ? static_cast<float>(static_cast<double>(std::llabs(int64_t{charge})) * static_cast<double>(mass))
                     : mass;
}

// A mass field whose target is exactly M, if one near M / |charge| exists.
template <class Target>
bool massWithTarget(float M, int32_t charge, Target target, float& mass) {
  const float magnitude = charge != 0 ? static_cast<float>(std::llabs(int64_t{charge})) : 1.0f;
  float candidate = std::nextafter(std::nextafter(M / magnitude, -kInf), -kInf);
  for (int i = 0; i < 5; ++i, candidate = std::nextafter(candidate, kInf)) {
    if (target(candidate, charge) == M) {
      mass = candidate;
      return true;
    }
  }
  return false;
}

template <class Query>
void placeDbeBound(testing::Rng& rng, Query& q, float dbe) {
  const int64_t which = rng.between(0, 2);
  q.dbeMin = which == 1 ? -kInf : dbe;
  q.dbeMax = which == 0 ? kInf : dbe;
}

// Runs `count` edge queries; `make` fills the query and the placed row, or
// returns false when it cannot place one. Counts how often the placed row is
// among the accepted ones, which should be often.
template <class D, class Make>
void runEdges(const char* name, const D& differential, uint64_t seed, int count, double acceptedAtLeast, Make make) {
  QueryGenerator generator(seed);
  int placed = 0, accepted = 0;
  for (int i = 0; i < count; ++i) {
    typename D::QueryType q;
    typename D::Row row{};
    if (!make(generator, q, row)) continue;
    ++placed;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", edge query " + std::to_string(i) + ": " + describe(q) +
                 ", row " + formatRow(row));
    const auto expected = differential.reference(q);
    for (const auto& r : expected) accepted += r == row ? 1 : 0;
    differential.check(q);
  }
  std::printf("[ %s edges ] %d queries placed, the row accepted in %d\n", name, placed, accepted);
  EXPECT_GE(accepted, static_cast<int>(acceptedAtLeast * placed));
}

template <std::size_t N>
bool anyEmpty(const std::array<ElementRange, N>& ranges) {
  for (const ElementRange& r : ranges)
    if (r.min > r.max) return true;
  return false;
}

// The row's mass sum on the window: tolerance 0 with the target equal to it,
// or a tolerance of whole ulps with the sum on the lower or upper end.
template <class Query, class MassOf, class Target>
void placeMass(testing::Rng& rng, Query& q, const int32_t* row, MassOf massOf, Target target) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const float M = massOf(q, row);  // depends on the charge through the electron term
    q.tolerance = rng.chance(0.5) ? 0.0f : static_cast<float>(rng.between(1, 64)) * testing::detail::ulpOf(M);
    const float T = q.tolerance == 0.0f ? M : rng.chance(0.5) ? M + q.tolerance : M - q.tolerance;
    if (massWithTarget(T, q.charge, target, q.mass)) return;
    q.charge = 0;
  }
}

TEST(FourteenFieldSearch, RowOnTheWindowBounds) {
  runEdges("fourteen-field", kFourteen, 2141, 1500, 0.3, [](QueryGenerator& g, FourteenFieldQuery& q, auto& row) {
    q = g.fourteenField();
    if (anyEmpty(q.ranges)) return false;
    row = testing::detail::pickCombination(g.rng(), q.ranges);
    placeMass(g.rng(), q, row.data(), literal::fourteenFieldMass, fourteenTarget);
    placeDbeBound(g.rng(), q, literal::fourteenFieldDbe(row.data()));
    return true;
  });
}

TEST(TwelveFieldSearch, RowOnTheWindowBounds) {
  runEdges("twelve-field", kTwelve, 2122, 1500, 0.3, [](QueryGenerator& g, TwelveFieldQuery& q, auto& row) {
    q = g.twelveField();
    if (anyEmpty(q.ranges)) return false;
    row = testing::detail::pickCombination(g.rng(), q.ranges);
    placeMass(g.rng(), q, row.data(), literal::twelveFieldMass, twelveTarget);
    placeDbeBound(g.rng(), q, literal::twelveFieldDbe(row.data()));
    return true;
  });
}

TEST(SevenRulesSearch, RowOnTheWindowBounds) {
  runEdges("seven-rules", kSeven, 2107, 1500, 0.05, [](QueryGenerator& g, SevenRulesQuery& q, auto& row) {
    q = g.sevenRules();
    if (anyEmpty(q.ranges)) return false;
    row = testing::detail::pickCombination(g.rng(), q.ranges);
    placeMass(g.rng(), q, row.data(), literal::sevenRulesMass, [](float mass, int32_t) { return mass; });
    placeDbeBound(g.rng(), q, literal::sevenRulesDbe(row.data()));
    return true;
  });
}

// ---- Targeted edge queries ---------------------------------------------------

struct Span {
  int slot;
  int32_t min, max;
};

// Rows not named are 0 .. 0; spans of rows the query does not count are left out.
template <class Query>
Query makeQuery(const std::vector<Span>& spans, double mass, double tolerance, double dbeMin, double dbeMax,
                int32_t charge = 0) {
  Query q{};
  for (const Span& s : spans)
    if (static_cast<std::size_t>(s.slot) < q.ranges.size()) q.ranges[static_cast<std::size_t>(s.slot)] = {s.min, s.max};
  q.mass = static_cast<decltype(q.mass)>(mass);
  q.tolerance = static_cast<decltype(q.tolerance)>(tolerance);
  q.dbeMin = static_cast<decltype(q.dbeMin)>(dbeMin);
  q.dbeMax = static_cast<decltype(q.dbeMax)>(dbeMax);
  q.charge = charge;
  return q;
}

// The mass sum of `counts` as each reference forms it.
float massIn(const FourteenFieldQuery& q, const int32_t* c) { return literal::fourteenFieldMass(q, c); }
float massIn(const TwelveFieldQuery& q, const int32_t* c) { return literal::twelveFieldMass(q, c); }
float massIn(const SevenRulesQuery& q, const int32_t* c) { return literal::sevenRulesMass(q, c); }

// The same query with each maximum lowered to the last count whose mass,
// with every other row at its minimum, is at most `ceiling`. With every
// minimum at 0 or more no mass is negative, and every mass sum only grows
// with each running mass, so the rows past the new maxima all lie above any
// window that ends below `ceiling`: the literal nest of the narrowed query
// gives exactly the rows of the original one, in a small part of the time.
template <class Query>
Query narrowedByMass(Query q, double ceiling) {
  for (const ElementRange& r : q.ranges) EXPECT_GE(r.min, 0) << "the narrowing needs non-negative minima";
  for (std::size_t s = 0; s < q.ranges.size() && s < 13; ++s) {
    ElementRange& r = q.ranges[s];
    std::array<int32_t, 14> counts{};
    for (std::size_t t = 0; t < q.ranges.size(); ++t) counts[t] = q.ranges[t].min;
    for (int64_t k = r.min; k < r.max; ++k) {
      counts[s] = static_cast<int32_t>(k);
      if (static_cast<double>(massIn(q, counts.data())) > ceiling) {
        r.max = static_cast<int32_t>(k - 1);
        break;
      }
    }
  }
  return q;
}

template <class D>
void checkNarrowed(const D& differential, const typename D::QueryType& q, double ceiling) {
  SCOPED_TRACE(describe(q));
  const auto narrowed = narrowedByMass(q, ceiling);
  SCOPED_TRACE("reference run on " + describe(narrowed));
  // The core on the wide query, the reference on the narrowed one.
  EXPECT_EQ(differential.disagreement(q, differential.reference(narrowed)), "");
}

TEST(Searches, WideMaximaThatTheMassRulesOut) {
  struct WideCase {
    const char* label;
    std::vector<Span> spans;
    double mass, tolerance;
  };
  const std::vector<WideCase> cases = {
      {"H 0..10^6", {{kC, 0, 10}, {kH, 0, 1000000}, {kO, 0, 3}}, 180.0634, 0.01},
      {"C 0..2147483646", {{kC, 0, 2147483646}, {kH, 0, 30}, {kO, 0, 5}}, 200.0, 0.5},
      {"four rows 0..1000", {{kC, 0, 1000}, {kH, 0, 1000}, {kN, 0, 1000}, {kO, 0, 1000}}, 60.0, 0.05},
      {"every massive row 0..10^9",
       {{kC, 0, 1000000000}, {kH, 0, 1000000000}, {kO, 0, 1000000000}, {kN, 0, 1000000000}, {kP, 0, 1000000000},
        {kS, 0, 1000000000}, {kNa, 0, 1000000000}, {kD, 0, 1000000000}, {kC13, 0, 1000000000},
        {kCl, 0, 1000000000}, {kLi, 0, 1000000000}, {kN15, 0, 1000000000}, {kF, 0, 1000000000}, {kDbeShift, 0, 3}},
       25.0, 0.02},
  };
  for (const WideCase& c : cases) {
    SCOPED_TRACE(c.label);
    const double ceiling = c.mass + c.tolerance + 1.0;
    for (int32_t charge : {0, 1}) {
      checkNarrowed(kFourteen, makeQuery<FourteenFieldQuery>(c.spans, c.mass, c.tolerance, -1e9, 1e9, charge),
                    ceiling);
      checkNarrowed(kTwelve, makeQuery<TwelveFieldQuery>(c.spans, c.mass, c.tolerance, -1e9, 1e9, charge), ceiling);
      checkNarrowed(kSeven, makeQuery<SevenRulesQuery>(c.spans, c.mass, c.tolerance, -1e9, 1e9, charge), ceiling);
    }
  }
}

// Stepping H's running mass by 1.0078 stalls at 2^25, where half an ulp
// exceeds the step: every larger count has that same mass. Beyond 2^24 the
// dbe numerator rounds in single precision too, so several counts share a dbe.
TEST(Searches, RunningMassAtItsFixedPoint) {
  float fixedPoint = 0.0f;
  int64_t reachedAt = 0;
  while (literal::step(fixedPoint, kH) != fixedPoint) {
    fixedPoint = literal::step(fixedPoint, kH);
    ++reachedAt;
  }
  ASSERT_EQ(fixedPoint, 0x1p25f);

  // Within reach of the literal nest: H 0 .. 4 * 10^7.
  const std::array<int32_t, 14> at35M = {0, 35000000};
  const float dbe14 = literal::fourteenFieldDbe(at35M.data()), dbe12 = literal::twelveFieldDbe(at35M.data());
  EXPECT_GT(kFourteen.check(makeQuery<FourteenFieldQuery>({{kH, 0, 40000000}}, fixedPoint, 0, dbe14, dbe14)), 1u);
  EXPECT_GT(kTwelve.check(makeQuery<TwelveFieldQuery>({{kH, 0, 40000000}}, fixedPoint, 0, dbe12, dbe12)), 1u);

  // H 0 .. 2 * 10^9 with a target above the fixed point: nothing. The nest on
  // 0 .. 4 * 10^7 already ends at the fixed point, so it stands for all.
  const auto above = makeQuery<FourteenFieldQuery>({{kH, 0, 2000000000}}, 1e8, 1, -1e10, 1e10);
  auto reachable = above;
  reachable.ranges[kH].max = 40000000;
  ASSERT_GT(40000000, reachedAt);
  EXPECT_EQ(kFourteen.disagreement(above, kFourteen.reference(reachable)), "");
  const auto above12 = makeQuery<TwelveFieldQuery>({{kH, 0, 2000000000}}, 1e8, 1, -1e10, 1e10);
  auto reachable12 = above12;
  reachable12.ranges[kH].max = 40000000;
  EXPECT_EQ(kTwelve.disagreement(above12, kTwelve.reference(reachable12)), "");

  // H 0 .. 2 * 10^9 at the fixed point with one dbe: the rows are the counts
  // past the fixed point whose dbe is that one. They form one interval, since
  // the dbe falls with H; found here by walking out from the exact count.
  const std::array<int32_t, 14> at1G = {0, 1000000000};
  const float dbe = literal::fourteenFieldDbe(at1G.data());
  std::vector<literal::Row14> expected;
  auto dbeOf = [](int64_t h) {
    const std::array<int32_t, 14> c = {0, static_cast<int32_t>(h)};
    return literal::fourteenFieldDbe(c.data());
  };
  int64_t first = 1000000000, last = 1000000000;
  while (dbeOf(first - 1) == dbe) --first;
  while (dbeOf(last + 1) == dbe) ++last;
  for (int64_t h = first; h <= last; ++h) expected.push_back({0, static_cast<int32_t>(h)});
  ASSERT_GT(expected.size(), 1u);
  EXPECT_EQ(kFourteen.disagreement(makeQuery<FourteenFieldQuery>({{kH, 0, 2000000000}}, fixedPoint, 0, dbe, dbe),
                                   expected),
            "");
}

// Counts at the ends of the 32-bit range, in every row in turn.
TEST(Searches, CountsAtTheInt32Limits) {
  std::size_t rows = 0;
  for (int slot = 0; slot < 14; ++slot) {
    SCOPED_TRACE(ElementTable[static_cast<std::size_t>(slot)].key);
    // A maximum of INT32_MAX wraps the loop bound: nothing, in every search.
    const std::vector<Span> wrapped = {{kC, 0, 3}, {kH, 0, 4}, {slot, 0, INT32_MAX}};
    EXPECT_TRUE(kFourteen.reference(makeQuery<FourteenFieldQuery>(wrapped, 16, 1e30, -1e30, 1e30)).empty());
    kFourteen.check(makeQuery<FourteenFieldQuery>(wrapped, 16, 1e30, -1e30, 1e30));
    kTwelve.check(makeQuery<TwelveFieldQuery>(wrapped, 16, 1e30, -1e30, 1e30));
    kSeven.check(makeQuery<SevenRulesQuery>(wrapped, 1e30, 1e30, -1e30, 1e30));

    // One count fixed near a limit, the window on its own mass sum.
    for (int32_t extreme : {INT32_MAX - 1, INT32_MIN}) {
      const std::vector<Span> spans = {{kC, 0, 2}, {kH, 0, 3}, {slot, extreme, extreme}};
      std::array<int32_t, 14> counts{};
      counts[static_cast<std::size_t>(slot)] = extreme;
      for (double tolerance : {0.0, 1e3, 1e12}) {
        auto q14 = makeQuery<FourteenFieldQuery>(spans, 0, tolerance, -1e30, 1e30);
        q14.mass = massIn(q14, counts.data());
        rows += kFourteen.check(q14);
        auto q12 = makeQuery<TwelveFieldQuery>(spans, 0, tolerance, -1e30, 1e30);
        q12.mass = massIn(q12, counts.data());
        rows += kTwelve.check(q12);
        auto q7 = makeQuery<SevenRulesQuery>(spans, 0, tolerance, -1e30, 1e30);
        q7.mass = massIn(q7, counts.data());
        rows += kSeven.check(q7);
      }
    }
    // A range starting at INT32_MIN.
    const std::vector<Span> lowest = {{kH, 0, 3}, {slot, INT32_MIN, INT32_MIN + 3}};
    kFourteen.check(makeQuery<FourteenFieldQuery>(lowest, -1e10, 1e11, -1e30, 1e30));
    kTwelve.check(makeQuery<TwelveFieldQuery>(lowest, -1e10, 1e11, -1e30, 1e30));
    kSeven.check(makeQuery<SevenRulesQuery>(lowest, -1e10, 1e11, -1e30, 1e30));
  }
  EXPECT_GT(rows, 100u) << "the limits are tested on rows that are found";
}

// Isotope counts whose sum D + C13 + N15 in the parity rules leaves 32 bits.
TEST(Searches, CountSumsBeyond32Bits) {
  const int32_t big = INT32_MAX - 1;
  const std::vector<Span> spans = {{kC, big, big}, {kC13, big, big}, {kH, big - 2, big}, {kD, big, big}, {kN15, big, big}};
  const std::array<int32_t, 14> counts = {big, big, 0, 0, 0, 0, 0, big, big, 0, 0, big};
  for (double tolerance : {0.0, 1e12}) {
    auto q14 = makeQuery<FourteenFieldQuery>(spans, 0, tolerance, -1e30, 1e30);
    q14.mass = massIn(q14, counts.data());
    kFourteen.check(q14);
    auto q12 = makeQuery<TwelveFieldQuery>(spans, 0, tolerance, -1e30, 1e30);
    q12.mass = massIn(q12, counts.data());
    kTwelve.check(q12);
  }
}

// Past 2^24 single(minimum) rounds: the fourteen-field search starts a
// running mass from single(double(single(minimum)) * m), the others from
// single(double(minimum) * m). For each row, a minimum where the two differ,
// fixed, with the target on that row's mass.
TEST(Searches, EntryOfAMinimumBeyond2To24) {
  std::size_t accepted = 0;
  for (int slot = 0; slot < 13; ++slot) {
    SCOPED_TRACE(ElementTable[static_cast<std::size_t>(slot)].key);
    int32_t minimum = (1 << 24) + 1;
    while (literal::enterFourteen({minimum, minimum}, slot) == literal::enterTwelve({minimum, minimum}, slot))
      minimum += 2;
    std::array<int32_t, 14> counts{};
    counts[kH] = 128;  // past the parity rules
    counts[static_cast<std::size_t>(slot)] = minimum;
    const std::vector<Span> spans = {{kH, 128, 130}, {slot, minimum, minimum}};
    auto q14 = makeQuery<FourteenFieldQuery>(spans, 0, 0, -1e30, 1e30);
    q14.mass = massIn(q14, counts.data());
    accepted += kFourteen.check(q14);
    auto q12 = makeQuery<TwelveFieldQuery>(spans, 0, 0, -1e30, 1e30);
    q12.mass = massIn(q12, counts.data());
    accepted += kTwelve.check(q12);
  }
  EXPECT_GE(accepted, 20u);
}

// The seven-rules search caps each maximum by the mass; where the cap divides
// the integer part of the mass it can rule out a count the mass would allow.
TEST(SevenRulesSearch, CapByTheMass) {
  struct CapCase {
    const char* label;
    std::vector<Span> spans;
    double mass, tolerance;
    std::size_t rows;  // what the literal nest finds
  };
  const CapCase cases[] = {
      {"O2 at 32.0", {{kO, 0, 3}}, 32.0, 0.011, 1},
      {"31.99 caps O at trunc(31 / m) = 1", {{kO, 0, 3}}, 31.99, 0.011, 0},
      {"N2 at 28.0061: trunc(28 / m) = 1", {{kN, 0, 5}}, 28.0061, 0.001, 0},
      {"N2 at 29 +- 1: trunc(29 / m) = 2", {{kN, 0, 5}}, 29.0, 1.0, 1},
      {"S2 at 63.944: trunc(63 / m) = 1", {{kS, 0, 3}}, 63.944, 0.001, 0},
      {"a cap below the minimum", {{kO, 2, 3}}, 31.99, 0.011, 0},
      {"a maximum of INT32_MAX capped", {{kC, 0, INT32_MAX}, {kH, 0, INT32_MAX}}, 78.04695, 0.001, 1},
      {"a maximum below the quotient stays", {{kC, 0, 1}, {kH, 0, 30}}, 300, 300, 0},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto q = makeQuery<SevenRulesQuery>(c.spans, c.mass, c.tolerance, -10, 30);
    EXPECT_EQ(kSeven.check(q), c.rows);
  }
}

// Charges whose |charge| * mass or electron term leave the usual scale,
// INT32_MIN among them (its magnitude has no 32-bit form).
TEST(Searches, ExtremeCharges) {
  QueryGenerator generator(3301);
  for (int i = 0; i < 300; ++i) {
    for (int32_t charge : {INT32_MIN, INT32_MIN + 1, INT32_MAX, -1000000, 999999, 16777217, -16777219}) {
      auto q14 = generator.fourteenField();
      auto q12 = generator.twelveField();
      auto q7 = generator.sevenRules();
      q14.charge = q12.charge = q7.charge = charge;
      if (!anyEmpty(q14.ranges)) {
        const auto c = testing::detail::pickCombination(generator.rng(), q14.ranges);
        q14.mass = massIn(q14, c.data()) / static_cast<float>(std::llabs(int64_t{charge}));
        q14.tolerance = generator.rng().chance(0.5) ? 0.0f : 2.0f;
      }
      if (!anyEmpty(q12.ranges)) {
        const auto c = testing::detail::pickCombination(generator.rng(), q12.ranges);
        q12.mass = massIn(q12, c.data()) / static_cast<float>(std::llabs(int64_t{charge}));
        q12.tolerance = generator.rng().chance(0.5) ? 0.0f : 2.0f;
      }
      if (!anyEmpty(q7.ranges)) {
        const auto c = testing::detail::pickCombination(generator.rng(), q7.ranges);
        q7.mass = massIn(q7, c.data());
      }
      SCOPED_TRACE("query " + std::to_string(i) + ", charge " + std::to_string(charge));
      kFourteen.check(q14);
      kTwelve.check(q12);
      kSeven.check(q7);
    }
  }
}

TEST(Searches, ExtremeMasses) {
  const float masses[] = {1e30f, -1e30f, kInf, -kInf, 3.4e38f, -3.4e38f, -0.0f, 1e-40f, -50.0f, kNaN};
  const float tolerances[] = {0.0f, 0.5f, 1e30f, 3.4e38f, kInf};
  QueryGenerator generator(3302);
  for (int i = 0; i < 60; ++i) {
    for (float mass : masses) {
      for (float tolerance : tolerances) {
        auto q14 = generator.fourteenField();
        auto q12 = generator.twelveField();
        auto q7 = generator.sevenRules();
        q14.mass = q12.mass = q7.mass = mass;
        q14.tolerance = q12.tolerance = q7.tolerance = tolerance;
        kFourteen.check(q14);
        kTwelve.check(q12);
        kSeven.check(q7);
      }
    }
  }
}

// ---- Stopping a search ------------------------------------------------------

struct PollCounter {
  int calls = 0;
  int stopAt = -1;  // stop on this call; never when negative
  static bool poll(void* context) {
    auto* self = static_cast<PollCounter*>(context);
    return ++self->calls == self->stopAt;
  }
};

TEST(SearchControl, PollThatReturnsTrueCancels) {
  // Enough work that the search polls many times.
  const auto q = makeQuery<TwelveFieldQuery>(
      {{kC, 0, 120}, {kH, 0, 250}, {kO, 0, 60}, {kN, 0, 30}, {kP, 0, 5}, {kS, 0, 5}}, 1500.7, 0.5, -10, 100);
  RowBuffer complete(12);
  PollCounter counting;
  ASSERT_EQ(searchTwelveField(q, complete, {PollCounter::poll, &counting}), SearchStatus::Complete);
  ASSERT_GT(counting.calls, 2) << "the query is too small to be polled";

  for (int stopAt : {1, counting.calls / 2, counting.calls}) {
    SCOPED_TRACE("stopped on poll " + std::to_string(stopAt) + " of " + std::to_string(counting.calls));
    PollCounter stopping;
    stopping.stopAt = stopAt;
    RowBuffer partial(12);
    EXPECT_EQ(searchTwelveField(q, partial, {PollCounter::poll, &stopping}), SearchStatus::Cancelled);
    EXPECT_EQ(stopping.calls, stopAt);
    // What was found before the stop is the start of the complete result.
    ASSERT_LE(partial.rows(), complete.rows());
    for (std::size_t i = 0; i < partial.rows(); ++i)
      ASSERT_TRUE(std::equal(partial.row(i), partial.row(i) + 12, complete.row(i))) << "row " << i;
  }
}

TEST(SearchControl, EverySearchCanBeCancelled) {
  PollCounter stopping;
  stopping.stopAt = 1;
  const SearchControl control{PollCounter::poll, &stopping};
  const std::vector<Span> wide = {{kC, 0, 120}, {kH, 0, 250}, {kO, 0, 60}, {kN, 0, 30}, {kS, 0, 5}, {kCl, 0, 4}};
  RowBuffer out14(14), out12(12), out7(7);
  EXPECT_EQ(searchFourteenField(makeQuery<FourteenFieldQuery>(wide, 1500.7, 0.5, -10, 100), out14, control),
            SearchStatus::Cancelled);
  stopping.calls = 0;
  EXPECT_EQ(searchTwelveField(makeQuery<TwelveFieldQuery>(wide, 1500.7, 0.5, -10, 100), out12, control),
            SearchStatus::Cancelled);
  stopping.calls = 0;
  EXPECT_EQ(searchSevenRules(makeQuery<SevenRulesQuery>(wide, 1500.7, 0.5, -10, 100), out7, control),
            SearchStatus::Cancelled);
}

// ---- The seven-rules filter ------------------------------------------------

std::vector<int32_t> countsFrom(int32_t lo, int32_t hi) {
  std::vector<int32_t> counts;
  for (int32_t c = lo; c <= hi; ++c) counts.push_back(c);
  return counts;
}

TEST(PassesSevenRules, AgreesWithLiteralFilterOnGrids) {
  struct Grid {
    const char* label;
    std::vector<int32_t> C, H, O, N, P, S;
  };
  std::vector<int32_t> hydrogens = countsFrom(-2, 40);
  for (int32_t h = 44; h <= 64; h += 4) hydrogens.push_back(h);
  const Grid grids[] = {
      // Every count around the element-count limits, and carbon counts at
      // which the ratio limits are met exactly (multiples of 5 and 10).
      {"around the limits", {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 20, 30, 40}, hydrogens,
       countsFrom(-1, 24), {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 19, 20}, countsFrom(-1, 6),
       countsFrom(-1, 9)},
      // Negative counts, which a caller's minima allow: sums below zero, among
      // them odd valence sums whose remainder is -1.
      {"negative counts", countsFrom(-4, 4), countsFrom(-20, 6), countsFrom(-3, 9), countsFrom(-3, 4),
       countsFrom(-2, 2), countsFrom(-2, 3)},
  };
  for (const Grid& g : grids) {
    SCOPED_TRACE(g.label);
    int64_t passing = 0;
    for (int32_t C : g.C)
      for (int32_t H : g.H)
        for (int32_t O : g.O)
          for (int32_t N : g.N)
            for (int32_t P : g.P)
              for (int32_t S : g.S) {
                const bool expected = literal::sevenRulesFilter(C, H, O, N, P, S);
                passing += expected;
                if (passesSevenRules(C, H, O, N, P, S) != expected) {
                  ADD_FAILURE() << "C " << C << " H " << H << " O " << O << " N " << N << " P " << P << " S " << S
                                << ": the literal filter says " << expected;
                  return;
                }
              }
    EXPECT_GT(passing, 0);
  }
}

}  // namespace
}  // namespace sumforms
