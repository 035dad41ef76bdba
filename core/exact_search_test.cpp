// The exact search against the literal odometer (core/testing), row for row
// and in nest order, on seeded random alphabets: any number of entries,
// masses tiny, huge, exactly representable or a few ulps apart, windows and
// dbe bounds placed exactly on a composition's values or one ulp beside them.
#include "core/exact_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/alphabet.hpp"
#include "core/arithmetic.hpp"
#include "core/element_table.hpp"
#include "core/searches.hpp"
#include "core/testing/literal_reference.hpp"
#include "core/testing/random_queries.hpp"

namespace sumforms {
namespace {

using literal::ExactRow;
using testing::Rng;

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- Random alphabets and queries -------------------------------------------

// The thirteen massive rows of the table, isotopes spelled as alphabets do.
Alphabet thirteenRows() {
  std::vector<Element> elements;
  for (int slot = 0; slot < 13; ++slot) {
    Element e = legacyAlphabet()[static_cast<std::size_t>(slot)];
    if (e.symbol == "C13") e.symbol = "[13C]";
    if (e.symbol == "N15") e.symbol = "[15N]";
    elements.push_back(e);
  }
  return Alphabet(std::move(elements));
}

double randomMass(Rng& rng, const std::vector<Element>& sofar) {
  const double u = rng.unit();
  if (u < 0.15) {
    static const double kExact[] = {12.0, 1.0, 2.0, 0.5, 16.0, 0.25, 3.0, 32.0};
    return kExact[rng.between(0, 7)];
  }
  if (u < 0.25) return rng.uniform(1e-4, 0.05);  // tiny
  if (u < 0.40 && !sofar.empty()) {
    // Next to an earlier mass: a few ulps, or a relative 1e-12 away.
    const double m = sofar[static_cast<std::size_t>(rng.between(0, static_cast<int64_t>(sofar.size()) - 1))].mass;
    if (rng.chance(0.5)) return m * (1.0 + rng.uniform(-1e-12, 1e-12));
    double v = m;
    for (int64_t k = rng.between(-3, 3); k != 0; k += k > 0 ? -1 : 1) v = std::nextafter(v, k > 0 ? kInf : 0.0);
    return v;
  }
  if (u < 0.85) return rng.uniform(0.9, 80.0);
  return rng.uniform(80.0, 400.0);
}

Alphabet randomAlphabet(Rng& rng) {
  if (rng.chance(0.2)) return thirteenRows();
  static const char* const kSymbols[] = {"C", "H", "O", "N", "P", "S", "D", "[13C]", "[15N]"};
  const int64_t n = rng.chance(0.3) ? rng.between(1, 20) : rng.between(2, 7);
  std::vector<Element> elements;
  for (int64_t i = 0; i < n; ++i) {
    // Now and then a symbol the seven-rules filter looks for.
    std::string symbol = rng.chance(0.3) ? kSymbols[rng.between(0, 8)] : "E" + std::to_string(i);
    elements.push_back({symbol, randomMass(rng, elements), static_cast<int>(rng.between(1, 6))});
  }
  return Alphabet(std::move(elements));
}

uint64_t combinations(const std::vector<ElementRange>& ranges) {
  uint64_t product = 1;
  for (const ElementRange& r : ranges) product *= r.min > r.max ? 1 : static_cast<uint64_t>(int64_t{r.max} - r.min + 1);
  return product;
}

// Mostly 0 .. a few, two rows wider (the pair shortcut's), the nest kept
// within `budget` combinations.
std::vector<ElementRange> randomRanges(Rng& rng, std::size_t n, uint64_t budget) {
  std::vector<ElementRange> ranges(n);
  for (ElementRange& r : ranges) {
    const double u = rng.unit();
    r.min = u < 0.65 ? 0 : u < 0.95 ? rng.between32(1, 4) : rng.between32(-3, -1);
    r.max = r.min + rng.between32(0, rng.chance(0.3) ? 0 : 4);
  }
  for (int wide = 0; wide < 2 && n >= 2; ++wide) {
    ElementRange& r = ranges[static_cast<std::size_t>(rng.between(0, static_cast<int64_t>(n) - 1))];
    r.max = r.min + rng.between32(5, 60);
  }
  while (combinations(ranges) > budget) {
    auto widest = std::max_element(ranges.begin(), ranges.end(), [](const ElementRange& a, const ElementRange& b) {
      return a.max - a.min < b.max - b.min;
    });
    widest->max = widest->min + (widest->max - widest->min) / 2;
  }
  if (rng.chance(0.02)) {  // an empty range somewhere
    ElementRange& r = ranges[static_cast<std::size_t>(rng.between(0, static_cast<int64_t>(n) - 1))];
    r = rng.chance(0.5) ? ElementRange{r.max + 1, r.max} : ElementRange{r.min, std::numeric_limits<int32_t>::max()};
  }
  return ranges;
}

std::vector<int32_t> pickInside(Rng& rng, const std::vector<ElementRange>& ranges) {
  std::vector<int32_t> counts;
  for (const ElementRange& r : ranges) counts.push_back(r.empty() ? r.min : rng.between32(r.min, r.max));
  return counts;
}

double ulpsAway(double v, int64_t steps) {
  for (; steps > 0; --steps) v = std::nextafter(v, kInf);
  for (; steps < 0; ++steps) v = std::nextafter(v, -kInf);
  return v;
}

// A window around M, the mass of a composition inside the ranges.
void randomWindow(Rng& rng, ExactQuery& q, double M) {
  const double u = rng.unit();
  const double tolerance = rng.chance(0.7) ? std::pow(10.0, rng.uniform(-9.0, -1.0)) : rng.uniform(0.5, 20.0);
  if (u < 0.15) {
    q.massLow = q.massHigh = M;
  } else if (u < 0.30) {  // M on one bound, exactly
    q.massLow = rng.chance(0.5) ? M : M - tolerance;
    q.massHigh = q.massLow == M ? M + tolerance : M;
  } else if (u < 0.40) {  // one ulp beside M: M just outside
    q.massLow = rng.chance(0.5) ? ulpsAway(M, 1) : M - tolerance;
    q.massHigh = q.massLow == M - tolerance ? ulpsAway(M, -1) : M + tolerance;
  } else if (u < 0.50) {  // a few ulps around M
    q.massLow = ulpsAway(M, -rng.between(0, 3));
    q.massHigh = ulpsAway(M, rng.between(0, 3));
  } else if (u < 0.90) {
    const double centre = M + rng.uniform(-1.5, 1.5) * tolerance;
    q.massLow = centre - tolerance;
    q.massHigh = centre + tolerance;
  } else if (u < 0.94) {
    q.massLow = -kInf;
    q.massHigh = rng.chance(0.5) ? kInf : M;
  } else if (u < 0.97) {
    q.massLow = M + tolerance;  // inverted
    q.massHigh = M;
  } else {
    q.massLow = std::nan("");
    q.massHigh = M;
  }
}

void randomDbeWindow(Rng& rng, ExactQuery& q, double dbe) {
  const double u = rng.unit();
  if (u < 0.35) return;  // none
  if (u < 0.55) {
    q.dbeMin = static_cast<double>(rng.between(-10, 20)) * 0.5;
    q.dbeMax = q.dbeMin + static_cast<double>(rng.between(0, 12)) * 0.5;
  } else if (u < 0.80) {  // the composition's dbe on a bound
    q.dbeMin = rng.chance(0.5) ? dbe : -kInf;
    q.dbeMax = q.dbeMin == dbe && rng.chance(0.5) ? kInf : dbe;
  } else if (u < 0.90) {
    q.dbeMin = rng.uniform(-5.0, 5.0);
    q.dbeMax = q.dbeMin + rng.uniform(0.0, 8.0);
  } else if (u < 0.96) {
    q.dbeMin = dbe + 0.5;
    q.dbeMax = dbe;
  } else {
    q.dbeMax = std::nan("");
  }
}

// A filter no search knows: depends on every count.
class WeightedSumFilter : public RowFilter {
 public:
  bool accepts(const int32_t* counts) const override { return checksum(counts) % 3 != 0; }
  std::size_t width = 0;

 private:
  int64_t checksum(const int32_t* counts) const {
    int64_t total = 0;
    for (std::size_t i = 0; i < width; ++i) total += static_cast<int64_t>(i + 1) * counts[i];
    return total < 0 ? -total : total;
  }
};

struct Case {
  Alphabet alphabet;
  ExactQuery query;
  LegacySevenRulesFilter seven;
  WeightedSumFilter weighted;

  explicit Case(Alphabet a) : alphabet(std::move(a)), seven(alphabet) { weighted.width = alphabet.size(); }
  Case(const Case&) = delete;
};

void randomQuery(Rng& rng, Case& c, uint64_t budget) {
  const std::size_t n = c.alphabet.size();
  ExactQuery& q = c.query;
  q.ranges = randomRanges(rng, n, budget);
  const std::vector<int32_t> counts = pickInside(rng, q.ranges);
  randomWindow(rng, q, c.alphabet.mass(counts.data()));
  randomDbeWindow(rng, q, dbeOf(c.alphabet.dbeNumerator(counts.data())));
  const int64_t parity = rng.between(0, 2);
  q.parity = parity == 0 ? ValenceParity::Any : parity == 1 ? ValenceParity::Even : ValenceParity::Odd;
  const double f = rng.unit();
  q.filter = f < 0.6 ? nullptr : f < 0.85 ? static_cast<const RowFilter*>(&c.seven) : &c.weighted;
  if (rng.chance(0.35)) {  // a nest of the caller's
    q.nest.resize(n);
    for (std::size_t i = 0; i < n; ++i) q.nest[i] = static_cast<int>(i);
    for (std::size_t i = n; i > 1; --i)
      std::swap(q.nest[i - 1], q.nest[static_cast<std::size_t>(rng.between(0, static_cast<int64_t>(i) - 1))]);
  }
}

// ---- Comparing ----------------------------------------------------------------

std::string formatDouble(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g (%a)", v, v);
  return text;
}

std::string describe(const Alphabet& alphabet, const ExactQuery& q) {
  std::string text;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    text += alphabet[i].symbol + " " + formatDouble(alphabet[i].mass) + " v" + std::to_string(alphabet[i].valence) +
            " " + std::to_string(q.ranges[i].min) + ".." + std::to_string(q.ranges[i].max) + "; ";
  text += "mass " + formatDouble(q.massLow) + " .. " + formatDouble(q.massHigh) + ", dbe " + formatDouble(q.dbeMin) +
          " .. " + formatDouble(q.dbeMax) + ", parity " + std::to_string(static_cast<int>(q.parity)) +
          (q.filter != nullptr ? ", a filter" : "") + ", nest";
  for (int slot : q.nest) text += " " + std::to_string(slot);
  return text;
}

std::string formatRow(const ExactRow& row) {
  std::string text = "[";
  for (std::size_t i = 0; i < row.size(); ++i) text += (i ? ", " : "") + std::to_string(row[i]);
  return text + "]";
}

std::vector<ExactRow> coreRows(const Alphabet& alphabet, const ExactQuery& q, bool withoutPair, SearchStatus& status) {
  RowBuffer out(static_cast<int>(alphabet.size()));
  SearchControl control;
  control.withoutPairShortcut = withoutPair;
  status = searchExact(alphabet, q, out, control);
  std::vector<ExactRow> rows;
  for (std::size_t i = 0; i < out.rows(); ++i) rows.emplace_back(out.row(i), out.row(i) + alphabet.size());
  return rows;
}

std::vector<ExactRow> referenceRows(const Alphabet& alphabet, const ExactQuery& q) {
  return literal::exact(alphabet, q, q.nest.empty() ? defaultNest(alphabet, q) : q.nest);
}

// Empty when both paths of the core give exactly `expected`.
std::string disagreement(const Alphabet& alphabet, const ExactQuery& q, const std::vector<ExactRow>& expected) {
  for (bool withoutPair : {false, true}) {
    SearchStatus status;
    const std::vector<ExactRow> got = coreRows(alphabet, q, withoutPair, status);
    const std::string path = withoutPair ? " (without the pair shortcut)" : "";
    if (status != SearchStatus::Complete) return "search did not complete" + path;
    for (std::size_t i = 0; i < got.size() || i < expected.size(); ++i) {
      if (i < got.size() && i < expected.size() && got[i] == expected[i]) continue;
      return "first difference at row " + std::to_string(i) + ": core " +
             (i < got.size() ? formatRow(got[i]) : "(none)") + ", reference " +
             (i < expected.size() ? formatRow(expected[i]) : "(none)") + "; " + std::to_string(got.size()) +
             " rows against " + std::to_string(expected.size()) + path;
    }
  }
  return "";
}

// Checks one query; a disagreement is reported with its ranges shrunk.
std::size_t check(const Alphabet& alphabet, const ExactQuery& q) {
  const std::vector<ExactRow> expected = referenceRows(alphabet, q);
  const std::string why = disagreement(alphabet, q, expected);
  if (why.empty()) return expected.size();
  const ExactQuery minimal = testing::shrinkRanges(
      q, [&alphabet](const ExactQuery& x) { return !disagreement(alphabet, x, referenceRows(alphabet, x)).empty(); });
  ADD_FAILURE() << "query: " << describe(alphabet, q) << "\n  " << why << "\nsmaller: " << describe(alphabet, minimal)
                << "\n  " << disagreement(alphabet, minimal, referenceRows(alphabet, minimal));
  return expected.size();
}

// ---- Tests ----------------------------------------------------------------------

TEST(ExactSearch, AgreesWithLiteralOdometerOnRandomAlphabets) {
  Rng rng(9001);
  const int queries = 15000;
  int withRows = 0;
  std::size_t rows = 0;
  const auto start = std::chrono::steady_clock::now();
  // Up to the first failing query, which is reported shrunk.
  for (int i = 0; i < queries && !::testing::Test::HasFailure(); ++i) {
    Case c(randomAlphabet(rng));
    randomQuery(rng, c, 20000);
    SCOPED_TRACE("query " + std::to_string(i));
    const std::size_t found = check(c.alphabet, c.query);
    withRows += found > 0 ? 1 : 0;
    rows += found;
  }
  std::printf("[ exact ] %d queries, %d with rows, %zu rows, %.2f s\n", queries, withRows, rows,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_GE(withRows, queries / 4) << "the windows are aimed at compositions, so many find some";
}

// Every composition of the ranges at once, in nest order: the odometer's
// order is the search's, for the default nest and for a given one.
TEST(ExactSearch, RowsComeInNestOrder) {
  const Alphabet alphabet({{"X", 5.0, 2}, {"Y", 1.5, 1}, {"Z", 20.0, 3}});
  ExactQuery q;
  q.ranges = {{0, 6}, {1, 30}, {0, 2}};
  q.massLow = 0;
  q.massHigh = 1e6;
  EXPECT_EQ(defaultNest(alphabet, q), (std::vector<int>{2, 0, 1}));
  check(alphabet, q);
  q.nest = {1, 2, 0};
  EXPECT_EQ(check(alphabet, q), 7u * 30u * 3u);
}

// Maxima far beyond what the mass allows give the rows of the ranges cut to
// what it allows (masses only grow with the counts from minima of 0).
TEST(ExactSearch, WideMaximaThatTheMassRulesOut) {
  const Alphabet alphabet = thirteenRows();
  struct WideCase {
    const char* label;
    std::vector<std::pair<int, int32_t>> maxima;  // slot, maximum
    double mass, tolerance;
  };
  const WideCase cases[] = {
      {"H 0..10^6", {{kC, 10}, {kH, 1000000}, {kO, 6}}, 180.0634, 0.01},
      {"C 0..2147483646", {{kC, 2147483646}, {kH, 30}, {kO, 5}}, 200.0, 0.5},
      {"every row 0..10^9", {{kC, 1000000000}, {kH, 1000000000}, {kO, 1000000000}, {kN, 1000000000},
        {kS, 1000000000}, {kCl, 1000000000}, {kF, 1000000000}}, 60.0, 0.02},
  };
  for (const WideCase& c : cases) {
    SCOPED_TRACE(c.label);
    ExactQuery wide, narrow;
    wide.ranges.assign(13, ElementRange{});
    for (const auto& m : c.maxima) wide.ranges[static_cast<std::size_t>(m.first)].max = m.second;
    wide.massLow = c.mass - c.tolerance;
    wide.massHigh = c.mass + c.tolerance;
    narrow = wide;
    for (std::size_t s = 0; s < 13; ++s)
      narrow.ranges[s].max = std::min(narrow.ranges[s].max, static_cast<int32_t>(wide.massHigh / alphabet[s].mass));
    narrow.nest = wide.nest = defaultNest(alphabet, wide);
    const std::vector<ExactRow> expected = referenceRows(alphabet, narrow);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(disagreement(alphabet, wide, expected), "");
  }
}

TEST(ExactSearch, SevenRulesCountIsotopesWithTheirElementIn64Bits) {
  // C + [13C] = 2^31 with H 2^30 passes (H / C 0.5, enough valence); a sum
  // wrapped to INT32_MIN would look like no carbon at all.
  const Alphabet alphabet = thirteenRows();
  const LegacySevenRulesFilter seven(alphabet);
  std::vector<int32_t> counts(13, 0);
  counts[kC] = counts[kC13] = counts[kH] = 1 << 30;
  EXPECT_TRUE(seven.accepts(counts.data()));
  // On another alphabet: symbols looked up by name, the missing ones 0.
  const Alphabet some({{"S", 31.97, 2}, {"H", 1.0078, 1}, {"Br", 78.9, 1}, {"C", 12.0, 4}, {"[13C]", 13.003, 4}});
  const LegacySevenRulesFilter onSome(some);
  Rng rng(77);
  for (int i = 0; i < 2000; ++i) {
    const int32_t s = rng.between32(0, 4), h = rng.between32(0, 30), br = rng.between32(0, 3), c = rng.between32(0, 10),
                  c13 = rng.between32(0, 2);
    const int32_t row[] = {s, h, br, c, c13};
    ASSERT_EQ(onSome.accepts(row), literal::sevenRulesFilter(int64_t{c} + c13, h, 0, 0, 0, s))
        << "S " << s << " H " << h << " C " << c << " [13C] " << c13;
  }
}

TEST(ExactSearch, CancelledByItsPoll) {
  const Alphabet alphabet = thirteenRows();
  ExactQuery q;
  q.ranges.assign(13, ElementRange{});
  q.ranges[kC] = {0, 120};
  q.ranges[kH] = {0, 250};
  q.ranges[kO] = {0, 60};
  q.ranges[kN] = {0, 30};
  q.ranges[kS] = {0, 5};
  q.massLow = 1500.2;
  q.massHigh = 1501.2;
  RowBuffer out(13);
  const SearchControl control{[](void*) { return true; }, nullptr};
  EXPECT_EQ(searchExact(alphabet, q, out, control), SearchStatus::Cancelled);
}

// A row limit keeps the first rows of the nest order and says it cut them;
// a limit equal to the number of rows cuts nothing.
TEST(ExactSearch, RowLimitKeepsTheFirstRows) {
  const Alphabet alphabet({{"X", 5.0, 2}, {"Y", 1.5, 1}, {"Z", 20.0, 3}});
  ExactQuery q;
  q.ranges = {{0, 6}, {1, 30}, {0, 2}};
  q.massLow = 0;
  q.massHigh = 1e6;
  RowBuffer all(3);
  ASSERT_EQ(searchExact(alphabet, q, all), SearchStatus::Complete);
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{17}, all.rows() - 1, all.rows()}) {
    RowBuffer first(3);
    first.limitRows(limit);
    EXPECT_EQ(searchExact(alphabet, q, first), limit < all.rows() ? SearchStatus::RowLimit : SearchStatus::Complete);
    ASSERT_EQ(first.rows(), limit);
    for (std::size_t i = 0; i < limit; ++i)
      EXPECT_TRUE(std::equal(first.row(i), first.row(i) + 3, all.row(i))) << "row " << i;
  }
}

TEST(ExactSearch, ArgumentsThatDoNotFitTheAlphabet) {
  const Alphabet alphabet({{"A", 1.0, 1}, {"B", 2.0, 2}});
  ExactQuery q;
  q.ranges = {{0, 3}, {0, 3}};
  q.massLow = 0;
  q.massHigh = 100;
  RowBuffer narrow(1), out(2);
  EXPECT_THROW(searchExact(alphabet, q, narrow), std::invalid_argument);
  for (const std::vector<int>& nest : {std::vector<int>{0}, {0, 0}, {1, 2}, {-1, 0}}) {
    ExactQuery bad = q;
    bad.nest = nest;
    EXPECT_THROW(searchExact(alphabet, bad, out), std::invalid_argument);
  }
  ExactQuery missing = q;
  missing.ranges.pop_back();
  EXPECT_THROW(searchExact(alphabet, missing, out), std::invalid_argument);
  RowBuffer none(0);
  EXPECT_EQ(searchExact(Alphabet(), ExactQuery{}, none), SearchStatus::Complete);
  EXPECT_EQ(none.width(), 0);
}

// The arithmetic requirements are checked by the compiler.
struct WithoutMassSum {
  using Mass = double;
  using Sum = double;
  static constexpr bool kRunningSums = false;
  int rows() const { return 1; }
};
static_assert(isSearchArithmetic<ExactArithmetic>(), "");
static_assert(isSearchArithmetic<FourteenFieldArithmetic>() && isSearchArithmetic<TwelveFieldArithmetic>() &&
                  isSearchArithmetic<SevenRulesArithmetic>(),
              "");
static_assert(!isSearchArithmetic<WithoutMassSum>(), "");
static_assert(!isSearchArithmetic<int>(), "");

}  // namespace
}  // namespace sumforms
