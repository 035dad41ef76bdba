// The scorers on a small real case: protonated phenylalanine (C9H12NO2+,
// its textbook fragments C9H10NO+ by H2O loss, C8H10N+ by H2O + CO,
// C8H8+. by a further NH2 radical, C7H7+ tropylium) against a wrong formula
// of the same nominal mass; and the edge cases: no fragments, one peak;
// what a recalibration's shift costs; the fragments' isotope peaks; the
// halogen, sulfur and phosphorus losses' log-odds; two common losses on one
// edge; the fragment pairs' subformula consistency.
#include "core/msms_score.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sumforms {
namespace {

const Alphabet& chno() {
  static const Alphabet alphabet({{"C", 12.0, 4}, {"H", 1.00782503223, 1}, {"N", 14.00307400443, 3},
                                  {"O", 15.99491461957, 2}, {"S", 31.9720711744, 2}});
  return alphabet;
}

MsmsSettings settings() {
  MsmsSettings s;
  s.ion.electronMass = 5.48579909065e-4;
  return s;
}

std::vector<SpectrumPeak> phenylalanine() {
  return {{91.0542, 15.0}, {103.0542, 8.0}, {120.0808, 100.0}, {131.0491, 6.0}, {148.0757, 3.0}};
}

TEST(MsmsScore, TheTrueFormulaExplainsTheSpectrumBetter) {
  const MsmsSpectrumScorer scorer(chno(), phenylalanine(), settings());
  const int32_t truth[] = {9, 12, 1, 2, 0};
  const int32_t wrong[] = {5, 14, 1, 2, 1};  // C5H14NO2S+, 166.0740 against 166.0863: other peaks
  for (MsmsScorer kind : {MsmsScorer::Tree, MsmsScorer::Explained, MsmsScorer::GenForm}) {
    const MsmsResult right = scorer.score(truth, kind), other = scorer.score(wrong, kind);
    EXPECT_GT(right.score, other.score) << static_cast<int>(kind);
    EXPECT_GT(right.explainedIntensity, other.explainedIntensity) << static_cast<int>(kind);
  }
  const MsmsResult tree = scorer.score(truth, MsmsScorer::Tree);
  // 120.0808 is C8H10N+, hanging from the precursor or from C9H10NO+.
  bool found = false;
  for (const ExplainedPeak& f : tree.fragments)
    if (f.peak == 2) {
      found = true;
      EXPECT_EQ(f.counts, (std::vector<int32_t>{8, 10, 1, 0, 0}));
      ASSERT_GE(f.parent, -1);
      ASSERT_LT(f.parent, static_cast<int>(tree.fragments.size()));
    }
  EXPECT_TRUE(found);
}

TEST(MsmsScore, NoFragmentsScoreZeroAndOnePeakIsScored) {
  const int32_t truth[] = {9, 12, 1, 2, 0};
  const MsmsSpectrumScorer none(chno(), std::vector<SpectrumPeak>{}, settings());
  for (MsmsScorer kind : {MsmsScorer::Tree, MsmsScorer::Explained, MsmsScorer::GenForm}) {
    const MsmsResult r = none.score(truth, kind);
    EXPECT_EQ(r.score, 0.0);
    EXPECT_EQ(r.explainedIntensity, 0.0);
    EXPECT_TRUE(r.fragments.empty());
  }
  const MsmsSpectrumScorer one(chno(), {{120.0808, 5.0}}, settings());
  const MsmsResult r = one.score(truth, MsmsScorer::Tree);
  EXPECT_EQ(r.fragments.size(), 1u);
  EXPECT_DOUBLE_EQ(r.explainedIntensity, 1.0);
}

// A recalibration was free: a wrong candidate could move the spectrum by
// whatever its own formulas needed. The true formula's fragments at their
// exact m/z, all moved by 12 ppm (beyond the 5 ppm window): its
// recalibrated tree is the unmoved spectrum's, less the shift scored as one
// deviation of the window's sigma.
TEST(MsmsScore, RecalibrationPaysForItsShift) {
  const MsmsSettings s = settings();
  const int32_t truth[] = {9, 12, 1, 2, 0};
  const std::vector<std::vector<int32_t>> fragments = {{7, 7, 0, 0, 0}, {8, 7, 0, 0, 0}, {8, 10, 1, 0, 0}, {9, 10, 1, 1, 0}};
  const double intensities[] = {15.0, 8.0, 100.0, 3.0};
  const double shift = 12e-6;
  std::vector<SpectrumPeak> exact, moved;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const double mz = s.ion.mzOf(chno().mass(fragments[i].data()));
    exact.push_back({mz, intensities[i]});
    moved.push_back({mz * (1.0 + shift), intensities[i]});
  }
  const MsmsResult atExact = MsmsSpectrumScorer(chno(), exact, s).score(truth, MsmsScorer::Tree);
  const MsmsResult atMoved = MsmsSpectrumScorer(chno(), moved, s).score(truth, MsmsScorer::Tree);
  ASSERT_EQ(atExact.fragments.size(), fragments.size());
  EXPECT_EQ(atMoved.fragments.size(), fragments.size());
  EXPECT_NEAR(atMoved.score, atExact.score + std::log(std::erfc(12.0 / (5.0 * std::sqrt(2.0)))), 1e-6);
}

// The halogen, sulfur and phosphorus losses carry the log-odds of SIRIUS's
// default profile, the halogen radicals also its common-radical penalty;
// none of them pays the hetero-loss penalty. Without the mass term an
// edge is the normalization plus these.
TEST(MsmsScore, HalogenSulfurAndPhosphorusLossesScoreAsCommonLosses) {
  const Alphabet alphabet({{"C", 12.0, 4}, {"H", 1.00782503223, 1}, {"O", 15.99491461957, 2},
                           {"P", 30.97376199842, 3}, {"S", 31.9720711744, 2}, {"F", 18.99840316273, 1},
                           {"Cl", 34.968852682, 1}, {"Br", 78.9183376, 1}, {"I", 126.9044719, 1}});
  const FragmentScoreSettings s;
  const FragmentScorer scorer(alphabet, s, {1.0});
  const struct {
    std::vector<int32_t> loss;  // C H O P S F Cl Br I
    double odds;
    bool radical;
  } cases[] = {
      {{0, 1, 0, 0, 0, 1, 0, 0, 0}, 2.99, false},  // HF
      {{0, 1, 0, 0, 0, 0, 0, 1, 0}, 2.71, false},  // HBr
      {{0, 1, 0, 0, 0, 0, 0, 0, 1}, 4.31, false},  // HI
      {{0, 0, 0, 0, 0, 0, 1, 0, 0}, 1.88, true},   // Cl.
      {{0, 0, 0, 0, 0, 0, 0, 1, 0}, 3.11, true},   // Br.
      {{0, 0, 0, 0, 0, 0, 0, 0, 1}, 4.76, true},   // I.
      {{0, 1, 3, 1, 0, 0, 0, 0, 0}, 1.37, false},  // HPO3
      {{0, 0, 0, 0, 1, 0, 0, 0, 0}, 0.73, false},  // S
      {{0, 1, 0, 0, 0, 0, 1, 0, 0}, 2.31, false},  // HCl
  };
  const std::vector<int32_t> child(alphabet.size(), 0);
  for (const auto& c : cases)
    EXPECT_NEAR(scorer.edge(c.loss.data(), child.data(), false),
                s.commonLossNormalization + c.odds + (c.radical ? s.commonRadicalLoss : 0.0), 1e-12)
        << c.odds;
}

// A loss that is two common losses (the fragment between them unobserved)
// scores as the weaker of the two less 1, and as a common loss: HF twice and
// HCl with H2O pay no hetero-loss penalty. Off, each scores by its mass alone.
TEST(MsmsScore, TwoCommonLossesOnOneEdgeScoreAsTheWeakerLessOne) {
  const Alphabet alphabet({{"C", 12.0, 4}, {"H", 1.00782503223, 1}, {"N", 14.00307400443, 3},
                           {"O", 15.99491461957, 2}, {"F", 18.99840316273, 1}, {"Cl", 34.968852682, 1}});
  FragmentScoreSettings on;
  FragmentScoreSettings off = on;
  off.combinedLosses = false;
  const FragmentScorer combined(alphabet, on, {1.0}), plain(alphabet, off, {1.0});
  using Counts = std::vector<int32_t>;  // C H N O F Cl
  const Counts water{0, 2, 0, 1, 0, 0}, co{1, 0, 0, 1, 0, 0}, ammonia{0, 3, 1, 0, 0, 0}, ethene{2, 4, 0, 0, 0, 0},
      hf{0, 1, 0, 0, 1, 0}, hcl{0, 1, 0, 0, 0, 1};
  const struct {
    const char* name;
    Counts a, b;
  } cases[] = {
      {"2 H2O", water, water}, {"H2O + CO", water, co},   {"NH3 + CO", ammonia, co}, {"2 CO", co, co},
      {"C2H4 + CO", ethene, co}, {"2 HF", hf, hf},       {"HCl + H2O", hcl, water},
  };
  const Counts child(alphabet.size(), 0);
  for (const auto& c : cases) {
    Counts sum(c.a);
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += c.b[i];
    const double weaker = std::min(combined.edge(c.a.data(), child.data()), combined.edge(c.b.data(), child.data()));
    EXPECT_NEAR(combined.edge(sum.data(), child.data()), weaker + kCombinedLossPenalty, 1e-12) << c.name;
    EXPECT_LT(plain.edge(sum.data(), child.data()), weaker + kCombinedLossPenalty) << c.name;
  }
  // Not a sum of two common losses, or without the mass term (a head-group
  // ion's edge): as before.
  const Counts propane{3, 8, 0, 0, 0, 0}, threeWater{0, 6, 0, 3, 0, 0};
  for (const Counts& loss : {propane, threeWater})
    EXPECT_EQ(combined.edge(loss.data(), child.data()), plain.edge(loss.data(), child.data()));
  const Counts twoWater{0, 4, 0, 2, 0, 0};
  EXPECT_EQ(combined.edge(twoWater.data(), child.data(), false), plain.edge(twoWater.data(), child.data(), false));
}

// The share of fragment pairs of which one is a subformula of the other,
// over all pairs (siblings too), and the weight that adds it to the tree.
TEST(MsmsScore, SubformulaPairShareCountsEveryPair) {
  using Counts = std::vector<int32_t>;
  auto fragments = [](const std::vector<Counts>& formulas) {
    std::vector<ExplainedPeak> out;
    for (const Counts& f : formulas) out.push_back({0, f, 0.0, -1});
    return out;
  };
  const struct {
    std::vector<Counts> formulas;
    double share;
  } cases[] = {
      {{}, 0.0},
      {{{7, 7, 0, 0, 0}}, 0.0},
      {{{7, 7, 0, 0, 0}, {8, 10, 1, 0, 0}, {9, 10, 1, 1, 0}}, 1.0},  // a chain
      {{{7, 7, 0, 0, 0}, {6, 9, 1, 0, 0}}, 0.0},                     // neither in the other
      {{{7, 7, 0, 0, 0}, {6, 9, 1, 0, 0}, {6, 10, 1, 0, 0}}, 1.0 / 3.0},
      {{{7, 7, 0, 0, 0}, {7, 7, 0, 0, 0}}, 1.0},  // equal formulas hold each other
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(msms_detail::subformulaPairShare(fragments(c.formulas)), c.share) << c.formulas.size();

  const int32_t truth[] = {9, 12, 1, 2, 0};
  MsmsSettings weighted = settings();
  weighted.pairConsistency = 2.5;
  const MsmsResult without = MsmsSpectrumScorer(chno(), phenylalanine(), settings()).score(truth, MsmsScorer::Tree);
  const MsmsResult with = MsmsSpectrumScorer(chno(), phenylalanine(), weighted).score(truth, MsmsScorer::Tree);
  ASSERT_GE(without.fragments.size(), 2u);
  EXPECT_NEAR(with.score - without.score, 2.5 * msms_detail::subformulaPairShare(without.fragments), 1e-9);
}

}  // namespace
}  // namespace sumforms
