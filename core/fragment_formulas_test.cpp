// The bounded walk against a literal enumeration of every subformula (the
// product of the precursor's counts), row for row, on seeded random
// precursors and peaks taken from their own subformulas, so that many rows
// lie on or near a window edge.
#include "core/fragment_formulas.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "core/alphabet.hpp"
#include "core/testing/random_queries.hpp"

namespace sumforms {
namespace {

constexpr double kElectron = 5.48579909065e-4;

const Alphabet& organic() {
  static const Alphabet alphabet({{"C", 12.0, 4}, {"H", 1.00782503223, 1}, {"N", 14.00307400443, 3},
                                  {"O", 15.99491461957, 2}, {"P", 30.97376199842, 3}, {"S", 31.9720711744, 2},
                                  {"Cl", 34.968852682, 1}, {"Na", 22.989769282, 1}});
  return alphabet;
}

using Row = std::tuple<int32_t, std::vector<int32_t>, bool>;

// Every composition of the precursor's box, in the fragment finder's terms.
std::vector<Row> literalFragments(const Alphabet& a, const std::vector<int32_t>& precursor,
                                  const std::vector<double>& peaks, MassWindow window, const FragmentIonRules& ion) {
  std::vector<Row> rows;
  std::vector<int32_t> c(a.size(), 0);
  while (true) {
    bool any = false;
    for (int32_t x : c) any = any || x > 0;
    const double mz = ion.mzOf(a.mass(c.data()));
    const bool radical = (a.valenceSum(c.data()) + ion.charge) % 2 != 0;
    if (any && dbeOf(a.dbeNumerator(c.data())) >= ion.minimumDbe && (ion.radicals || !radical))
      for (std::size_t p = 0; p < peaks.size(); ++p) {
        const double half = window.halfWidth(peaks[p]);
        if (mz >= peaks[p] - half && mz <= peaks[p] + half) rows.emplace_back(static_cast<int32_t>(p), c, radical);
      }
    std::size_t i = 0;
    for (; i < c.size(); ++i) {
      if (++c[i] <= precursor[i]) break;
      c[i] = 0;
    }
    if (i == c.size()) break;
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<Row> found(const FragmentFormulas& f) {
  std::vector<Row> rows;
  for (std::size_t r = 0; r < f.size(); ++r)
    rows.emplace_back(f.peak[r], std::vector<int32_t>(f.row(r), f.row(r) + f.width), f.radical[r] != 0);
  return rows;
}

TEST(FragmentFormulas, MatchTheLiteralEnumerationOnRandomPrecursors) {
  const Alphabet& a = organic();
  testing::Rng rng(18);
  const int32_t caps[] = {14, 24, 3, 6, 1, 1, 2, 1};
  std::size_t total = 0;
  for (int trial = 0; trial < 150; ++trial) {
    std::vector<int32_t> precursor(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) precursor[i] = static_cast<int32_t>(rng.between(0, caps[i]));
    FragmentIonRules ion;
    ion.charge = rng.between(0, 1) ? 1 : -1;
    ion.electronMass = kElectron;
    ion.radicals = rng.between(0, 1) != 0;
    const MassWindow window{static_cast<double>(rng.between(1, 20)), rng.between(0, 1) ? 0.002 : 0.0};
    // Peaks on subformulas, some shifted by up to 1.2 windows, some anywhere.
    std::vector<double> peaks;
    for (int p = 0; p < 12; ++p) {
      std::vector<int32_t> sub(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) sub[i] = static_cast<int32_t>(rng.between(0, precursor[i]));
      double mz = ion.mzOf(a.mass(sub.data()));
      if (!(mz > 1.0)) mz = static_cast<double>(rng.between(20, 300)) + 0.01 * static_cast<double>(rng.between(0, 99));
      const double shift = static_cast<double>(rng.between(-120, 120)) / 100.0 * window.halfWidth(mz);
      peaks.push_back(mz + shift);
    }
    std::sort(peaks.begin(), peaks.end());
    const FragmentFormulas f = findFragmentFormulas(a, precursor.data(), peaks, window, ion);
    for (std::size_t r = 1; r < f.size(); ++r) ASSERT_LE(f.peak[r - 1], f.peak[r]);
    std::vector<Row> rows = found(f);
    std::sort(rows.begin(), rows.end());
    ASSERT_EQ(rows, literalFragments(a, precursor, peaks, window, ion)) << "trial " << trial;
    std::vector<std::size_t> perPeak(peaks.size(), 0);
    for (const Row& row : rows) ++perPeak[static_cast<std::size_t>(std::get<0>(row))];
    ASSERT_EQ(countFragmentFormulas(a, precursor.data(), peaks, window, ion), perPeak) << "trial " << trial;
    total += rows.size();
  }
  EXPECT_GT(total, 0u);
}

TEST(FragmentFormulas, AFragmentOfASodiumAdductMayKeepTheSodium) {
  const Alphabet& a = organic();
  // [C6H12O6 + Na]+ ; the fragment C2H4O2Na+ (loss of C4H8O4).
  const std::vector<int32_t> precursor = {6, 12, 0, 6, 0, 0, 0, 1};
  const std::vector<int32_t> fragment = {2, 4, 0, 2, 0, 0, 0, 1};
  FragmentIonRules ion;
  ion.electronMass = kElectron;
  const double mz = ion.mzOf(a.mass(fragment.data()));
  const FragmentFormulas f = findFragmentFormulas(a, precursor.data(), {mz}, MassWindow{5.0, 0.001}, ion);
  bool seen = false;
  for (std::size_t r = 0; r < f.size(); ++r)
    seen = seen || std::vector<int32_t>(f.row(r), f.row(r) + f.width) == fragment;
  EXPECT_TRUE(seen);
}

TEST(FragmentFormulas, UnsortedPeaksAndNegativeCountsAreRefused) {
  const Alphabet& a = organic();
  const std::vector<int32_t> precursor = {6, 12, 0, 6, 0, 0, 0, 0};
  FragmentIonRules ion;
  EXPECT_THROW(findFragmentFormulas(a, precursor.data(), {100.0, 50.0}, MassWindow{}, ion), std::invalid_argument);
  const std::vector<int32_t> negative = {6, -1, 0, 6, 0, 0, 0, 0};
  EXPECT_THROW(findFragmentFormulas(a, negative.data(), {50.0}, MassWindow{}, ion), std::invalid_argument);
}

}  // namespace
}  // namespace sumforms
