// The order of a value's candidates: the radix sort by absolute error against
// std::stable_sort (on both sides of its size threshold, with many ties and
// signed zeros), orderedCandidates / appendCandidateColumns on a small
// fixture of two ions and on thousands of rows, and the row buffer's growth.
#include "core/candidate_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace sumforms {
namespace {

std::vector<std::size_t> literalOrder(const std::vector<double>& errors) {
  std::vector<std::size_t> order(errors.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return std::fabs(errors[a]) < std::fabs(errors[b]); });
  return order;
}

TEST(OrderByAbsoluteError, EqualsAStableSortOnBothSidesOfTheRadixThreshold) {
  std::mt19937_64 random(2027);
  // Few distinct magnitudes, both signs, signed zeros and tiny values: ties
  // everywhere, so that stability shows.
  const std::vector<double> magnitudes = {0.0, 5e-324, 1e-9, 0.000125, 0.0031, 0.0031, 0.5, 1.0};
  for (std::size_t size : {0, 1, 2, 7, 1000, 65535, 65536, 200001}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::vector<double> errors(size);
    for (double& e : errors) {
      const double m = magnitudes[static_cast<std::size_t>(random() % magnitudes.size())] * (1.0 + static_cast<double>(random() % 3) * 1e-3);
      e = random() % 2 ? -m : m;
    }
    std::vector<std::size_t> order;
    orderByAbsoluteError(errors.size(), [&errors](std::size_t i) { return errors[i]; }, order);
    EXPECT_EQ(order, literalOrder(errors));
  }
}

// Absolute errors that the bucket pass cannot scale (all zero, an infinity,
// a NaN, the largest a subnormal) go to the one sort of (key, index) pairs,
// a comparison sort or (from 65536 rows) the radix sort; the order is the
// same either way.
TEST(OrderByAbsoluteError, EqualsAStableSortWhereErrorsDoNotScale) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> specials = {{0.0, -0.0}, {0.0, 1e-3, -inf}, {0.0, 1e-3, nan, -1e-3},
                                                     {0.0, 5e-324, -1e-320}};
  std::mt19937_64 random(31);
  for (std::size_t size : {10000, 70000}) {
    for (const std::vector<double>& values : specials) {
      SCOPED_TRACE("size " + std::to_string(size));
      std::vector<double> errors(size);
      for (double& e : errors) e = values[static_cast<std::size_t>(random() % values.size())];
      std::vector<std::size_t> order;
      orderByAbsoluteError(errors.size(), [&errors](std::size_t i) { return errors[i]; }, order);
      std::vector<std::size_t> expected(errors.size());
      std::iota(expected.begin(), expected.end(), 0);
      // The radix order of the bits: a NaN after every number.
      std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
        return orderedBits(std::fabs(errors[a])) < orderedBits(std::fabs(errors[b]));
      });
      EXPECT_EQ(order, expected);
    }
  }
}

struct Fixture {
  Alphabet alphabet{{{"C", 12.0, 4}, {"H", 1.00782503223, 1}, {"O", 15.99491461957, 2}}};
  CandidateIon neutral{{}, "", 0};
  CandidateIon sodium{{1.0, 22.98976928, 0.0, 1.0}, "[M+Na]+", 1};
  RowBuffer first{3}, second{3};

  Fixture() {
    for (const std::vector<int32_t>& row : {std::vector<int32_t>{6, 12, 6}, {7, 16, 5}, {0, 2, 1}}) first.append(row.data());
    for (const std::vector<int32_t>& row : {std::vector<int32_t>{6, 12, 6}, {5, 8, 7}}) second.append(row.data());
  }
  std::vector<IonRows> found() const { return {{&first, &neutral}, {&second, &sodium}}; }
};

std::vector<std::vector<int32_t>> countsOf(const std::vector<CandidateRow>& rows) {
  std::vector<std::vector<int32_t>> counts;
  for (const CandidateRow& row : rows) counts.emplace_back(row.counts, row.counts + 3);
  return counts;
}

TEST(OrderedCandidates, OrdersAndCutsAsAsked) {
  Fixture f;
  const double measured = 180.06;
  struct Case {
    const char* label;
    CandidateOrder order;
    int64_t limit;
    std::vector<std::vector<int32_t>> counts;
  };
  const std::vector<Case> cases = {
      {"search order: ion after ion", CandidateOrder::Search, -1, {{6, 12, 6}, {7, 16, 5}, {0, 2, 1}, {6, 12, 6}, {5, 8, 7}}},
      {"search order, cut", CandidateOrder::Search, 2, {{6, 12, 6}, {7, 16, 5}}},
      {"by absolute error", CandidateOrder::Error, -1, {{6, 12, 6}, {7, 16, 5}, {5, 8, 7}, {6, 12, 6}, {0, 2, 1}}},
      {"by absolute error, cut", CandidateOrder::Error, 1, {{6, 12, 6}}},
      {"Hill counts, ties in search order", CandidateOrder::Hill, -1,
       {{0, 2, 1}, {5, 8, 7}, {6, 12, 6}, {6, 12, 6}, {7, 16, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const CandidateSelection selection{c.order, c.limit, {0, 1, 2}};
    const std::vector<CandidateRow> rows = orderedCandidates(f.alphabet, selection, measured, f.found());
    EXPECT_EQ(countsOf(rows), c.counts);
    for (const CandidateRow& row : rows) {
      EXPECT_EQ(row.mass, f.alphabet.mass(row.counts));
      EXPECT_EQ(row.mz, row.ion->terms.mz(row.mass));
      EXPECT_EQ(row.error, measured - row.mz);
    }
  }
}

TEST(CandidateColumns, HoldEachValueAfterTheOther) {
  Fixture f;
  const CandidateSelection selection{CandidateOrder::Error, 3, {}};
  CandidateColumns columns(3);
  appendCandidateColumns(f.alphabet, selection, 180.06, f.found(), columns);
  appendCandidateColumns(f.alphabet, selection, 203.05, {}, columns);
  appendCandidateColumns(f.alphabet, selection, 203.05, {{&f.second, &f.sodium}}, columns);
  EXPECT_EQ(columns.offsets, (std::vector<int64_t>{0, 3, 3, 5}));
  EXPECT_EQ(columns.ion, (ResultColumn<int32_t>{0, 0, 1, 1, 1}));
  ASSERT_EQ(columns.counts.rows(), 5u);
}

// The columns are written apart from orderedCandidates, in place after the
// values before them: they must hold its rows, in its order, every order
// and limit, bit for bit.
TEST(CandidateColumns, HoldTheOrderedCandidatesRowForRow) {
  Fixture f;
  for (CandidateOrder order : {CandidateOrder::Search, CandidateOrder::Error, CandidateOrder::Hill}) {
    for (int64_t limit : {int64_t{-1}, int64_t{0}, int64_t{2}, int64_t{4}, int64_t{9}}) {
      SCOPED_TRACE(static_cast<int>(order) * 100 + limit);
      const CandidateSelection selection{order, limit, {0, 1, 2}};
      CandidateColumns columns(3);
      appendCandidateColumns(f.alphabet, selection, 203.05, {{&f.second, &f.sodium}}, columns);
      const std::size_t before = columns.mass.size();
      appendCandidateColumns(f.alphabet, selection, 180.06, f.found(), columns);
      const std::vector<CandidateRow> rows = orderedCandidates(f.alphabet, selection, 180.06, f.found());
      ASSERT_EQ(columns.mass.size(), before + rows.size());
      ASSERT_EQ(columns.counts.rows(), before + rows.size());
      EXPECT_EQ(columns.offsets.back(), static_cast<int64_t>(before + rows.size()));
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(std::equal(rows[i].counts, rows[i].counts + 3, columns.counts.row(before + i)));
        EXPECT_EQ(columns.mass[before + i], rows[i].mass);
        EXPECT_EQ(columns.mz[before + i], rows[i].mz);
        EXPECT_EQ(columns.ion[before + i], rows[i].ion->index);
      }
    }
  }
}

// Thousands of rows over two ions, many of equal error (equal counts in
// both parts), below the bucket passes and on either side of kGatheredRows:
// the gather from each row's kept mass and m/z (after one sort, or after
// the bucket passes), and the bucket passes over several coarse
// buckets, both with the sort held in the columns (every row) and in
// records of its own (a cut inside a later bucket), must give
// orderedCandidates's rows bit for bit.
TEST(CandidateColumns, HoldTheOrderedCandidatesOfManyRows) {
  for (std::size_t total : {std::size_t{3000}, kGatheredRows - 1000, kGatheredRows + 1000}) {
    Fixture f;
    RowBuffer neutralRows(3), sodiumRows(3);
    std::mt19937 random(7);
    for (std::size_t i = 0; i < total; ++i) {
      const int32_t row[3] = {static_cast<int32_t>(random() % 20), static_cast<int32_t>(random() % 40),
                              static_cast<int32_t>(random() % 12)};
      (i % 3 == 0 ? sodiumRows : neutralRows).append(row);
    }
    const std::vector<IonRows> found = {{&neutralRows, &f.neutral}, {&sodiumRows, &f.sodium}};
    for (CandidateOrder order : {CandidateOrder::Search, CandidateOrder::Error}) {
      for (int64_t limit : {int64_t{-1}, int64_t{37001}}) {
        SCOPED_TRACE(::testing::Message() << total << " rows, order " << static_cast<int>(order) << ", limit " << limit);
        const CandidateSelection selection{order, limit, {0, 1, 2}};
        CandidateColumns columns(3);
        appendCandidateColumns(f.alphabet, selection, 250.1, found, columns);
        const std::vector<CandidateRow> rows = orderedCandidates(f.alphabet, selection, 250.1, found);
        ASSERT_EQ(columns.mass.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
          ASSERT_TRUE(std::equal(rows[i].counts, rows[i].counts + 3, columns.counts.row(i))) << i;
          ASSERT_EQ(orderedBits(columns.mass[i]), orderedBits(rows[i].mass)) << i;
          ASSERT_EQ(orderedBits(columns.mz[i]), orderedBits(rows[i].mz)) << i;
          ASSERT_EQ(columns.ion[i], rows[i].ion->index) << i;
        }
      }
    }
  }
}

// The columns copy each row's counts with a loop made for the row's width,
// one for each width up to 16 and one for any wider: at every width on
// either side of that (one sort, and the bucket passes), in search order
// and by error, they must hold orderedCandidates's rows.
TEST(CandidateColumns, HoldTheOrderedCandidatesAtEveryRowWidth) {
  std::mt19937 random(5);
  for (std::size_t width = 1; width <= 18; ++width) {
    std::vector<Element> elements;
    for (std::size_t e = 0; e < width; ++e) {
      const double at = static_cast<double>(e);
      elements.push_back({"E" + std::to_string(e), 1.0 + 0.37 * at + 1e-3 * at * at, 1});
    }
    const Alphabet alphabet(elements);
    const CandidateIon neutral{{}, "", 0};
    for (std::size_t total : {std::size_t{300}, std::size_t{5000}}) {
      RowBuffer rows(static_cast<int>(width));
      std::vector<int32_t> row(width);
      for (std::size_t i = 0; i < total; ++i) {
        for (int32_t& count : row) count = static_cast<int32_t>(random() % 9);
        rows.append(row.data());
      }
      const std::vector<IonRows> found = {{&rows, &neutral}};
      for (CandidateOrder order : {CandidateOrder::Search, CandidateOrder::Error}) {
        SCOPED_TRACE(::testing::Message() << width << " wide, " << total << " rows, order " << static_cast<int>(order));
        const CandidateSelection selection{order, -1, {}};
        CandidateColumns columns(static_cast<int>(width));
        appendCandidateColumns(alphabet, selection, 20.0, found, columns);
        const std::vector<CandidateRow> expected = orderedCandidates(alphabet, selection, 20.0, found);
        ASSERT_EQ(columns.counts.rows(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
          ASSERT_TRUE(std::equal(expected[i].counts, expected[i].counts + width, columns.counts.row(i))) << i;
          ASSERT_EQ(orderedBits(columns.mass[i]), orderedBits(expected[i].mass)) << i;
          ASSERT_EQ(orderedBits(columns.mz[i]), orderedBits(expected[i].mz)) << i;
        }
      }
    }
  }
}

// One set of buffers ordering value after value (many rows then few, cut
// inside a later bucket, every order): each value's rows as a stable sort
// of its rows in search order gives them, bit for bit, whatever the values
// before left in the buffers.
TEST(OrderedCandidates, ReusedBuffersOrderEachValueAsAStableSort) {
  Fixture f;
  RowBuffer manyRows(3), sodiumRows(3);
  std::mt19937 random(11);
  for (int i = 0; i < 20000; ++i) {
    const int32_t row[3] = {static_cast<int32_t>(random() % 20), static_cast<int32_t>(random() % 40),
                            static_cast<int32_t>(random() % 12)};
    (i % 4 == 0 ? sodiumRows : manyRows).append(row);
  }
  const std::vector<IonRows> many = {{&manyRows, &f.neutral}, {&sodiumRows, &f.sodium}};
  struct Value {
    std::vector<IonRows> found;
    CandidateOrder order;
    int64_t limit;
  };
  const std::vector<Value> values = {{many, CandidateOrder::Error, -1},      {f.found(), CandidateOrder::Error, 3},
                                     {many, CandidateOrder::Error, 9001},    {{}, CandidateOrder::Error, -1},
                                     {many, CandidateOrder::Hill, 50},       {f.found(), CandidateOrder::Search, -1},
                                     {f.found(), CandidateOrder::Error, 0},  {many, CandidateOrder::Search, 7}};
  CandidateOrderBuffers buffers;
  const double measured = 250.1;
  for (std::size_t v = 0; v < values.size(); ++v) {
    SCOPED_TRACE("value " + std::to_string(v));
    const Value& value = values[v];
    std::vector<CandidateRow> expected;
    for (const IonRows& part : value.found)
      for (std::size_t i = 0; i < part.rows->rows(); ++i) {
        const int32_t* counts = part.rows->row(i);
        const double mass = f.alphabet.mass(counts);
        expected.push_back({counts, part.ion, mass, part.ion->terms.mz(mass), measured - part.ion->terms.mz(mass)});
      }
    std::stable_sort(expected.begin(), expected.end(), [&](const CandidateRow& a, const CandidateRow& b) {
      if (value.order == CandidateOrder::Error) return std::fabs(a.error) < std::fabs(b.error);
      if (value.order == CandidateOrder::Hill) return std::lexicographical_compare(a.counts, a.counts + 3, b.counts, b.counts + 3);
      return false;
    });
    if (value.limit >= 0 && expected.size() > static_cast<std::size_t>(value.limit)) expected.resize(value.limit);
    const CandidateSelection selection{value.order, value.limit, {0, 1, 2}};
    const std::vector<CandidateRow>& rows = orderedCandidates(f.alphabet, selection, measured, value.found, buffers);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].counts, expected[i].counts) << i;
      ASSERT_EQ(rows[i].ion, expected[i].ion) << i;
      ASSERT_EQ(orderedBits(rows[i].error), orderedBits(expected[i].error)) << i;
      ASSERT_EQ(orderedBits(rows[i].mz), orderedBits(expected[i].mz)) << i;
    }
  }
}

// Rows kept across the growth of the buffer's block, past the size from
// which blocks are advised for huge pages, and in its copies and moves.
TEST(RowBuffer, KeepsRowsAcrossGrowthCopiesAndMoves) {
  const std::size_t rows = large_block::kAdvisedFrom / (3 * sizeof(int32_t)) + 1000;
  RowBuffer buffer(3);
  for (std::size_t i = 0; i < rows; ++i) {
    const int32_t row[3] = {static_cast<int32_t>(i), static_cast<int32_t>(i % 7), -1};
    buffer.append(row);
  }
  int32_t* extended = buffer.extend(2);
  std::fill(extended, extended + 6, 0);
  extended[5] = 9;
  const RowBuffer copy = buffer;
  RowBuffer moved = std::move(buffer);
  EXPECT_EQ(buffer.rows(), 0u);
  for (const RowBuffer* b : {&copy, static_cast<const RowBuffer*>(&moved)}) {
    ASSERT_EQ(b->rows(), rows + 2);
    for (std::size_t i = 0; i < rows; i += 997) {
      EXPECT_EQ(b->row(i)[0], static_cast<int32_t>(i));
      EXPECT_EQ(b->row(i)[1], static_cast<int32_t>(i % 7));
      EXPECT_EQ(b->row(i)[2], -1);
    }
    EXPECT_EQ(b->row(rows)[0], 0);
    EXPECT_EQ(b->row(rows + 1)[2], 9);
  }
  RowBuffer empty(0);
  const int32_t none[1] = {0};
  empty.append(none);
  EXPECT_EQ(empty.rows(), 1u);
}

}  // namespace
}  // namespace sumforms
