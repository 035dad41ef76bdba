// The decomposer against the pruned enumeration (searchExact), row for row
// as sets, on seeded random alphabets whose ranges are wide enough for the
// residue tables to be used; small queries also against the literal
// odometer. Then what the tables promise beyond one query: reuse across
// masses in any order, several threads at once, an order that does not
// depend on what the tables held before, and a prompt stop.
#include "core/decompose.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/alphabet.hpp"
#include "core/exact_search.hpp"
#include "core/testing/literal_reference.hpp"
#include "core/testing/random_queries.hpp"

namespace sumforms {
namespace {

using literal::ExactRow;
using testing::Rng;

constexpr double kInf = std::numeric_limits<double>::infinity();

const Alphabet& chnops() {
  static const Alphabet alphabet({{"C", 12.0, 4}, {"H", 1.00782503207, 1}, {"N", 14.0030740048, 3},
                                  {"O", 15.99491461956, 2}, {"P", 30.97376163, 3}, {"S", 31.97207100, 2}});
  return alphabet;
}

// Element-like masses (C exactly 12 now and then), a few entries, some of
// them close in mass, so that residues collide and windows sit on edges.
Alphabet randomAlphabet(Rng& rng) {
  static const double kMasses[] = {12.0, 1.00782503207, 14.0030740048, 15.99491461956, 30.97376163, 31.97207100,
                                   18.99840322, 34.96885268, 78.9183371, 22.9897692809, 2.0141017778, 13.0033548378};
  const int64_t n = rng.between(2, 8);
  std::vector<Element> elements;
  for (int64_t i = 0; i < n; ++i) {
    double mass;
    const double u = rng.unit();
    if (u < 0.55) {
      mass = kMasses[rng.between(0, 11)];
    } else if (u < 0.65 && !elements.empty()) {
      mass = std::nextafter(elements.back().mass, kInf);  // one ulp from another entry
    } else if (u < 0.75) {
      mass = static_cast<double>(rng.between(1, 40)) * 0.5;  // exact in binary
    } else {
      mass = rng.uniform(0.3, 90.0);
    }
    elements.push_back({"E" + std::to_string(i), mass, static_cast<int>(rng.between(1, 6))});
  }
  if (rng.chance(0.3)) {
    elements[0].symbol = "C";
    if (n > 1) elements[1].symbol = "H";
  }
  return Alphabet(std::move(elements));
}

// Up to three wide entries (to 10000, as users give them), the rest narrow,
// so that the rows stay few enough for the reference to list.
std::vector<ElementRange> randomRanges(Rng& rng, std::size_t n) {
  std::vector<ElementRange> ranges(n);
  for (ElementRange& r : ranges) {
    const double u = rng.unit();
    r.min = u < 0.8 ? 0 : u < 0.97 ? rng.between32(1, 3) : -1;  // a negative minimum: searchExact serves
    r.max = r.min + rng.between32(0, rng.chance(0.5) ? 3 : 12);
  }
  for (int64_t wide = rng.between(1, 3); wide > 0; --wide) {
    ElementRange& r = ranges[static_cast<std::size_t>(rng.between(0, static_cast<int64_t>(n) - 1))];
    r.max = r.min + (rng.chance(0.6) ? rng.between32(13, 80) : rng.between32(100, 10000));
  }
  return ranges;
}

uint64_t combinations(const std::vector<ElementRange>& ranges) {
  uint64_t product = 1;
  for (const ElementRange& r : ranges) {
    product *= static_cast<uint64_t>(int64_t{r.max} - r.min + 1);
    if (product > (uint64_t{1} << 40)) return product;
  }
  return product;
}

double ulpsAway(double v, int64_t steps) {
  for (; steps > 0; --steps) v = std::nextafter(v, kInf);
  for (; steps < 0; ++steps) v = std::nextafter(v, -kInf);
  return v;
}

// A window at the mass M of a composition: on it, beside it by an ulp, or
// around it, mostly narrow (the tables' case) and now and then too wide.
void randomWindow(Rng& rng, ExactQuery& q, double M, bool wideAllowed) {
  const double tolerance =
      !wideAllowed || rng.chance(0.9) ? std::pow(10.0, rng.uniform(-9.0, -2.0)) : rng.uniform(1.0, 8.0);
  const double u = rng.unit();
  if (u < 0.15) {
    q.massLow = q.massHigh = M;
  } else if (u < 0.30) {
    q.massLow = rng.chance(0.5) ? M : M - tolerance;
    q.massHigh = q.massLow == M ? M + tolerance : M;
  } else if (u < 0.40) {
    q.massLow = rng.chance(0.5) ? ulpsAway(M, 1) : M - tolerance;
    q.massHigh = q.massLow == M - tolerance ? ulpsAway(M, -1) : M + tolerance;
  } else if (u < 0.95) {
    const double centre = M + rng.uniform(-1.5, 1.5) * tolerance;
    q.massLow = centre - tolerance;
    q.massHigh = centre + tolerance;
  } else {
    q.massLow = -kInf;
    q.massHigh = M;
  }
}

// A filter no search knows: depends on every count.
class WeightedSumFilter : public RowFilter {
 public:
  explicit WeightedSumFilter(std::size_t width) : width_(width) {}
  bool accepts(const int32_t* counts) const override {
    int64_t total = 0;
    for (std::size_t i = 0; i < width_; ++i) total += static_cast<int64_t>(i + 1) * counts[i];
    return total % 3 != 0;
  }

 private:
  std::size_t width_;
};

void randomFilters(Rng& rng, ExactQuery& q, double dbe, const RowFilter& filter) {
  const double u = rng.unit();
  if (u < 0.3) {
    q.dbeMin = static_cast<double>(rng.between(-4, 10)) * 0.5;
    q.dbeMax = q.dbeMin + static_cast<double>(rng.between(0, 20)) * 0.5;
  } else if (u < 0.45) {
    q.dbeMin = dbe;  // the composition's dbe on the bound
  }
  const int64_t parity = rng.between(0, 2);
  q.parity = parity == 0 ? ValenceParity::Any : parity == 1 ? ValenceParity::Even : ValenceParity::Odd;
  if (rng.chance(0.2)) q.filter = &filter;
}

std::vector<ExactRow> rowsOf(const RowBuffer& out) {
  std::vector<ExactRow> rows;
  for (std::size_t i = 0; i < out.rows(); ++i)
    rows.emplace_back(out.row(i), out.row(i) + out.width());
  return rows;
}

std::vector<ExactRow> decomposed(const Decomposer& d, const ExactQuery& q) {
  RowBuffer out(static_cast<int>(d.alphabet().size()));
  EXPECT_EQ(d.search(q, out), SearchStatus::Complete);
  return rowsOf(out);
}

std::vector<ExactRow> sorted(std::vector<ExactRow> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Stops a search once its buffer holds more than kRowCap rows: exact masses
// like 0.5 and 1.0 over wide ranges give more rows than a test should hold.
constexpr std::size_t kRowCap = 200000;
SearchControl capped(const RowBuffer& out) {
  return {[](void* buffer) { return static_cast<const RowBuffer*>(buffer)->rows() > kRowCap; },
          const_cast<RowBuffer*>(&out)};
}

// searchExact's rows, sorted; false when there were too many to list.
bool enumerated(const Alphabet& alphabet, const ExactQuery& q, std::vector<ExactRow>& rows) {
  RowBuffer out(static_cast<int>(alphabet.size()));
  const SearchStatus status = searchExact(alphabet, q, out, capped(out));
  EXPECT_NE(status, SearchStatus::OutOfMemory);
  rows = sorted(rowsOf(out));
  return status == SearchStatus::Complete;
}

std::vector<ExactRow> enumerated(const Alphabet& alphabet, const ExactQuery& q) {
  std::vector<ExactRow> rows;
  EXPECT_TRUE(enumerated(alphabet, q, rows));
  return rows;
}

std::string describe(const Alphabet& alphabet, const ExactQuery& q) {
  std::string text;
  char number[64];
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    std::snprintf(number, sizeof number, "%a", alphabet[i].mass);
    text += alphabet[i].symbol + " " + number + " v" + std::to_string(alphabet[i].valence) + " " +
            std::to_string(q.ranges[i].min) + ".." + std::to_string(q.ranges[i].max) + "; ";
  }
  std::snprintf(number, sizeof number, "%a .. %a", q.massLow, q.massHigh);
  return text + "mass " + number + ", dbe " + std::to_string(q.dbeMin) + " .. " + std::to_string(q.dbeMax) +
         ", parity " + std::to_string(static_cast<int>(q.parity)) + (q.filter != nullptr ? ", a filter" : "");
}

// ---- Tests ----------------------------------------------------------------------

TEST(Decompose, AgreesWithThePrunedEnumerationOnRandomAlphabets) {
  Rng rng(4242);
  const int queries = 6000;
  int decomposedQueries = 0, withRows = 0, againstLiteral = 0, tooMany = 0;
  std::size_t rows = 0;
  for (int i = 0; i < queries && !::testing::Test::HasFailure(); ++i) {
    const Alphabet alphabet = randomAlphabet(rng);
    ExactQuery q;
    q.ranges = randomRanges(rng, alphabet.size());
    std::vector<int32_t> counts;
    for (const ElementRange& r : q.ranges) counts.push_back(rng.between32(r.min, std::min(r.max, r.min + 8)));
    randomWindow(rng, q, alphabet.mass(counts.data()), combinations(q.ranges) <= 1000000);
    const WeightedSumFilter weighted(alphabet.size());
    randomFilters(rng, q, dbeOf(alphabet.dbeNumerator(counts.data())), weighted);
    const Decomposer d(alphabet, q.ranges);
    const bool tables = d.decomposes(q);
    std::vector<ExactRow> expected;
    if (!enumerated(alphabet, q, expected)) {
      ++tooMany;
      continue;
    }
    const std::vector<ExactRow> got = sorted(decomposed(d, q));
    ASSERT_EQ(got, expected) << "query " << i << ": " << describe(alphabet, q) << "\n  " << got.size()
                             << " rows against " << expected.size();
    if (combinations(q.ranges) <= 200000) {
      ++againstLiteral;
      ASSERT_EQ(got, sorted(literal::exact(alphabet, q, defaultNest(alphabet, q)))) << describe(alphabet, q);
    }
    decomposedQueries += tables ? 1 : 0;
    withRows += expected.empty() ? 0 : 1;
    rows += expected.size();
  }
  std::printf("[ decompose ] %d queries (%d with too many rows to list), %d through the tables, %d with rows, "
              "%zu rows, %d against the literal\n",
              queries, tooMany, decomposedQueries, withRows, rows, againstLiteral);
  EXPECT_GE(decomposedQueries, queries / 2) << "most queries must exercise the tables, not the fallback";
  EXPECT_GE(withRows, queries / 4);
  EXPECT_GE(againstLiteral, queries / 10);
}

// One decomposer for a batch: masses up and down, the tables grown between
// them; every answer equals a fresh decomposer's, in the same order.
TEST(Decompose, TablesGrownByEarlierMassesGiveTheSameRowsInTheSameOrder) {
  std::vector<ElementRange> ranges(6, ElementRange{0, 10000});
  const Decomposer shared(chnops(), ranges);
  for (double mass : {180.0634, 612.2, 95.1, 1210.7, 300.3, 1210.7, 43.99}) {
    ExactQuery q;
    q.ranges = ranges;
    q.massLow = mass - 0.003;
    q.massHigh = mass + 0.003;
    const Decomposer fresh(chnops(), ranges);
    ASSERT_TRUE(shared.decomposes(q)) << mass;
    const std::vector<ExactRow> got = decomposed(shared, q);
    EXPECT_EQ(got, decomposed(fresh, q)) << mass;
    EXPECT_EQ(sorted(got), enumerated(chnops(), q)) << mass;
    EXPECT_FALSE(got.empty()) << mass;
  }
}

TEST(Decompose, SeveralThreadsShareOneDecomposer) {
  std::vector<ElementRange> ranges(6, ElementRange{0, 10000});
  const Decomposer d(chnops(), ranges);
  const double masses[] = {250.1, 480.2, 730.3, 990.4};
  std::vector<std::vector<ExactRow>> expected;
  for (double mass : masses) {
    ExactQuery q;
    q.ranges = ranges;
    q.massLow = mass - 0.002;
    q.massHigh = mass + 0.002;
    expected.push_back(enumerated(chnops(), q));
  }
  std::vector<std::vector<ExactRow>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      ExactQuery q;
      q.ranges = ranges;
      q.massLow = masses[t] - 0.002;
      q.massHigh = masses[t] + 0.002;
      RowBuffer out(6);
      if (d.search(q, out) == SearchStatus::Complete) got[t] = sorted(rowsOf(out));
    });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(got[t], expected[t]) << masses[t];
}

// The layout: C is the step of CHNOPS, the light, many-count entries the
// table; fewer than two entries, or a negative minimum, leave it to
// searchExact, whose rows (in its own order) come back unchanged.
TEST(Decompose, LayoutAndFallback) {
  const DecompositionLayout layout = chooseLayout(chnops(), std::vector<ElementRange>(6, ElementRange{0, 10000}));
  EXPECT_EQ(layout.step, 0);
  EXPECT_EQ(layout.table.back(), 1) << "H innermost in the table";
  std::vector<int> all = layout.table;
  all.insert(all.end(), layout.outer.begin(), layout.outer.end());
  all.push_back(layout.step);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4, 5}));

  ExactQuery q;
  q.ranges = {{0, 10}, {-2, 20}, {0, 3}, {0, 6}, {0, 1}, {0, 1}};
  q.massLow = 180.0;
  q.massHigh = 180.1;
  const Decomposer d(chnops(), q.ranges);
  EXPECT_FALSE(d.decomposes(q));
  RowBuffer expected(6);
  searchExact(chnops(), q, expected);
  EXPECT_EQ(decomposed(d, q), rowsOf(expected));
  EXPECT_FALSE(rowsOf(expected).empty());
}

// A row limit keeps the first rows of the decomposer's order and says it cut
// them, on the tables and on the fallback for a wide window; a limit equal to
// the number of rows cuts nothing.
TEST(Decompose, RowLimitKeepsTheFirstRows) {
  std::vector<ElementRange> ranges(6, ElementRange{0, 40});
  const Decomposer d(chnops(), ranges);
  ExactQuery narrow;
  narrow.ranges = ranges;
  narrow.massLow = 500.2;
  narrow.massHigh = 500.3;
  ExactQuery wide = narrow;
  wide.massHigh = 520.0;
  ASSERT_TRUE(d.decomposes(narrow));
  ASSERT_FALSE(d.decomposes(wide));
  for (const ExactQuery& q : {narrow, wide}) {
    const std::vector<ExactRow> all = decomposed(d, q);
    ASSERT_GT(all.size(), 20u);
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{17}, all.size() - 1, all.size()}) {
      RowBuffer first(6);
      first.limitRows(limit);
      EXPECT_EQ(d.search(q, first), limit < all.size() ? SearchStatus::RowLimit : SearchStatus::Complete);
      EXPECT_EQ(rowsOf(first), std::vector<ExactRow>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(limit)))
          << "limit " << limit << ", window up to " << q.massHigh;
    }
  }
}

TEST(Decompose, CancelledByItsPoll) {
  std::vector<ElementRange> ranges(6, ElementRange{0, 10000});
  const Decomposer d(chnops(), ranges);
  ExactQuery q;
  q.ranges = ranges;
  q.massLow = 1500.0;
  q.massHigh = 1500.01;
  RowBuffer out(6);
  const SearchControl control{[](void*) { return true; }, nullptr};
  EXPECT_EQ(d.search(q, out, control), SearchStatus::Cancelled);
  EXPECT_EQ(d.tableSize(), 0u) << "a table cut short is not kept";
  RowBuffer full(6);
  EXPECT_EQ(d.search(q, full), SearchStatus::Complete);
  EXPECT_GT(full.rows(), 0u);
}

TEST(Decompose, RangesThatAreNotTheDecomposers) {
  const Decomposer d(chnops(), std::vector<ElementRange>(6, ElementRange{0, 100}));
  ExactQuery q;
  q.ranges.assign(6, ElementRange{0, 99});
  RowBuffer out(6), narrow(5);
  EXPECT_THROW(d.search(q, out), std::invalid_argument);
  q.ranges.assign(6, ElementRange{0, 100});
  EXPECT_THROW(d.search(q, narrow), std::invalid_argument);
  EXPECT_THROW(Decomposer(chnops(), std::vector<ElementRange>(5)), std::invalid_argument);
}

}  // namespace
}  // namespace sumforms
