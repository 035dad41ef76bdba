// The M+2 evidence of halogen fragments, on steps from a listed table so
// that every build runs it (isotope_spacings_test holds IsoSpec's table to
// the same steps): the lookup for one fragment (Cl2 with its M+2 peak at
// the ratio, off the ratio, off the spacing, absent; Br; Cl beside Br; no
// halogen), and the tree scorer on one preprocessing, whose merged M+2 peak
// counts where its split parts would not.
#include "core/msms_score_isotopes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/msms_score.hpp"
#include "core/testing/isotope_masses.hpp"

namespace sumforms {
namespace {

// The electron's mass (CODATA 2018); the isotope table's header, which
// holds it for the package, needs IsoSpec.
constexpr double kElectron = 5.48579909065e-4;

// Counts in this order: C, H, N, O, Cl, Br.
const Alphabet& chnoClBr() {
  static const Alphabet alphabet({{"C", 12.0, 4}, {"H", 1.00782503223, 1}, {"N", 14.00307400443, 3},
                                  {"O", 15.99491461957, 2}, {"Cl", 34.968852682, 1}, {"Br", 78.9183376, 1}});
  return alphabet;
}

const std::vector<HeavyIsotopeStep>& steps() {
  static const std::vector<HeavyIsotopeStep> table = fragmentHalogenSteps(testing::findMsmsIsotope);
  return table;
}

// The term written out: -ln(1 - exp(-lambda)), lambda the peaks per u from
// the lightest listed peak to `end`, times the window's full width at `mz`
// (Orbitrap's window, 5 ppm or 1 mDa).
double chanceMatch(const std::vector<SpectrumPeak>& listed, double end, double mz) {
  const double density = static_cast<double>(listed.size()) / (end - listed.front().mz);
  return -std::log(1.0 - std::exp(-density * 2.0 * std::max(5e-6 * mz, 0.001)));
}

TEST(HalogenIsotopeEvidence, AFragmentCountsWhereItsMPlus2PeakIsListedAtItsRatio) {
  const double cl = steps()[0].spacing, br = steps()[1].spacing;
  const SpectrumPeak dichloro{250.01848, 100.0};  // C13H10Cl2N+
  const SpectrumPeak bromo{182.94400, 100.0};     // C7H4BrO+
  const int32_t cl2[] = {13, 10, 1, 0, 2, 0}, brO[] = {7, 4, 0, 1, 0, 1}, clBr[] = {6, 3, 0, 0, 1, 1},
                noHalogen[] = {13, 8, 1, 0, 0, 0};
  const SpectrumPeak other{100.0, 50.0};  // the lightest: the density's range starts here
  const double end = 295.5;
  const struct {
    const char* name;
    const int32_t* counts;
    SpectrumPeak peak;
    SpectrumPeak isotope;  // the other listed peak
    bool counted;
  } cases[] = {
      {"Cl2 at 2 x 0.32", cl2, dichloro, {dichloro.mz + cl, 64.0}, true},
      {"Cl2 at 0.5 x its ratio", cl2, dichloro, {dichloro.mz + cl, 33.0}, true},
      {"Cl2, ratio off (a 34S-sized peak)", cl2, dichloro, {dichloro.mz + cl, 20.0}, false},
      {"Cl2, ratio off (above 2 x)", cl2, dichloro, {dichloro.mz + cl, 130.0}, false},
      {"Cl2, 3 mDa off the spacing", cl2, dichloro, {dichloro.mz + cl + 0.003, 64.0}, false},
      {"Cl2, M+2 absent", cl2, dichloro, {dichloro.mz + 1.0034, 15.0}, false},
      {"Br at 0.97", brO, bromo, {bromo.mz + br, 97.0}, true},
      {"Br at the Cl spacing and ratio", brO, bromo, {bromo.mz + cl - 0.0015, 32.0}, false},
      {"ClBr at Br's spacing, 0.32 + 0.97", clBr, bromo, {bromo.mz + br, 129.0}, true},
      {"no halogen", noHalogen, dichloro, {dichloro.mz + cl, 64.0}, false},
  };
  for (const auto& c : cases) {
    const std::vector<SpectrumPeak> listed = {other, c.peak, c.isotope};
    const HalogenIsotopeEvidence evidence(chnoClBr(), steps(), listed, end, MassWindow{});
    const double expected = c.counted ? chanceMatch(listed, end, c.isotope.mz) : 0.0;
    EXPECT_NEAR(evidence.fragment(c.counts, c.peak), expected, 1e-9) << c.name;  // 1 - exp loses digits at small lambda
    EXPECT_EQ(HalogenIsotopeEvidence().fragment(c.counts, c.peak), 0.0) << c.name;
  }
}

// Diclofenac's fragments, the M+2 peak of C13H9ClN+ recorded as three peaks
// closer than the resolution: merged, they make 0.32 of it and count; one
// by one (each under half the ratio) they would not.
TEST(HalogenIsotopeEvidence, TheTreeScorerLooksUpTheMergedPeaks) {
  const std::vector<SpectrumPeak> raw = {
      {178.06513, 20.0}, {214.04180, 40.0}, {216.03875, 4.3}, {216.03885, 4.3}, {216.03895, 4.3},
      {250.01848, 100.0}, {252.01553, 64.0}, {262.01848, 30.0}, {264.01553, 3.0}};
  const double precursor = 296.02396;
  MsmsSettings on;
  on.ion.electronMass = kElectron;
  on.fragmentIsotopes = steps();
  MsmsSettings off = on;
  off.fragmentIsotopes.clear();
  PreprocessingSettings preprocessing;
  preprocessing.resolution = 60000.0;
  const FragmentPeaks peaks =
      fragmentPeaks(raw, precursor, preprocessing, on.window, isotopePeakSpacings(testing::findMsmsIsotope));
  ASSERT_EQ(peaks.listed.size(), 7u);  // the three merged
  ASSERT_EQ(peaks.scored.size(), 4u);  // the M+2 peaks out
  const int32_t truth[] = {14, 12, 1, 2, 2, 0};  // C14H12Cl2NO2+
  const MsmsResult withIsotopes = MsmsSpectrumScorer(chnoClBr(), peaks, on).score(truth, MsmsScorer::Tree);
  const MsmsResult without = MsmsSpectrumScorer(chnoClBr(), peaks, off).score(truth, MsmsScorer::Tree);
  ASSERT_EQ(withIsotopes.fragments.size(), 4u);
  // C13H9ClN+ and C13H10Cl2N+ count; C14H10Cl2N+'s M+2 is at 0.1, not 0.64.
  const double end = precursor - preprocessing.precursorMargin;
  const double expected = chanceMatch(peaks.listed, end, 214.04180 + steps()[0].spacing) +
                          chanceMatch(peaks.listed, end, 250.01848 + steps()[0].spacing);
  EXPECT_NEAR(withIsotopes.score - without.score, expected, 1e-9);
  const MsmsResult otherScorer = MsmsSpectrumScorer(chnoClBr(), peaks, on).score(truth, MsmsScorer::Explained);
  EXPECT_EQ(otherScorer.score, MsmsSpectrumScorer(chnoClBr(), peaks, off).score(truth, MsmsScorer::Explained).score);
}

}  // namespace
}  // namespace sumforms
