// Preprocessing of fragment peaks: each step on a small list that shows it,
// the strongest N of a large list, and bad values named by their position.
#include "core/spectrum_preprocessing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/testing/isotope_masses.hpp"

namespace sumforms {
namespace {

std::vector<double> mzOf(const std::vector<SpectrumPeak>& peaks) {
  std::vector<double> out;
  for (const SpectrumPeak& p : peaks) out.push_back(p.mz);
  return out;
}

TEST(SpectrumPreprocessing, EachStepOnAListThatShowsIt) {
  PreprocessingSettings s;
  s.resolution = 10000.0;  // 0.02 u apart at 200
  s.maxPeaks = 3;
  const std::vector<SpectrumPeak> peaks = {
      {300.0, 50.0},    // above the precursor less the margin: out
      {150.0, 0.1},     // under the noise floor (0.002 of 100): out
      {200.0, 30.0}, {200.01, 10.0},  // one peak: 200.0025, 40
      {100.0, 100.0}, {120.0, 20.0}, {110.0, 25.0},  // the strongest three of the rest stay
      {299.8, 5.0},     // just inside the margin: out
  };
  const std::vector<SpectrumPeak> kept = preprocessSpectrum(peaks, 300.2, s);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(mzOf(kept), (std::vector<double>{100.0, 110.0, 200.0025}));
  EXPECT_DOUBLE_EQ(kept[2].intensity, 40.0);
}

TEST(SpectrumPreprocessing, AMillionPeaksAreCutToTheStrongest) {
  std::vector<SpectrumPeak> peaks;
  for (int64_t i = 0; i < 1000000; ++i) peaks.push_back({50.0 + static_cast<double>(i) * 1e-3, static_cast<double>((i * 7919) % 1000003)});
  PreprocessingSettings s;
  s.resolution = 0.0;
  const std::vector<SpectrumPeak> kept = preprocessSpectrum(peaks, 2000.0, s);
  ASSERT_EQ(kept.size(), 60u);
  for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_LT(kept[i - 1].mz, kept[i].mz);
  for (const SpectrumPeak& p : kept) ASSERT_GE(p.intensity, 1000003.0 - 70.0);
}

TEST(SpectrumPreprocessing, BadValuesAreNamedByPosition) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<SpectrumPeak> bad[] = {{{100.0, 1.0}, {nan, 1.0}}, {{100.0, 1.0}, {101.0, -1.0}},
                                           {{100.0, 1.0}, {inf, 1.0}}, {{-3.0, 1.0}}};
  const char* names[] = {"peak 2:", "peak 2:", "peak 2:", "peak 1:"};
  for (int i = 0; i < 4; ++i) {
    try {
      preprocessSpectrum(bad[i], 500.0, PreprocessingSettings{});
      ADD_FAILURE() << "case " << i;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(names[i], 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(preprocessSpectrum({}, 500.0, PreprocessingSettings{}).empty());
}

// Isotope peaks were fragments to explain: a wrong candidate took them for
// formulas of its own. Each is left out where it lies 13C - 12C or
// 37Cl - 35Cl above a stronger peak; a stronger peak there, another mass
// difference (H, 4.5 mDa off 13C - 12C), or one nearer HF for H2O than
// 37Cl - 35Cl keeps it.
TEST(SpectrumPreprocessing, IsotopePeaksOfFragmentsAreLeftOut) {
  const MassWindow window{10.0, 0.002};  // Q-TOF's: HF for H2O lies within 37Cl's window
  const std::vector<SpectrumPeak> peaks = {
      {120.0808, 100.0}, {121.0842, 9.0},   // 13C above: out
      {138.9945, 80.0},  {140.9902, 26.0},  // HF for H2O above: kept
      {150.0550, 10.0},  {151.0584, 30.0},  // 13C spacing, but stronger: kept
      {160.0600, 50.0},  {161.0678, 5.0},   // H above, not 13C: kept
      {170.0000, 60.0},  {171.9970, 20.0},  // 37Cl above: out
  };
  const std::vector<SpectrumPeak> kept = withoutIsotopePeaks(peaks, window, isotopePeakSpacings(testing::findMsmsIsotope));
  std::vector<double> mz;
  for (const SpectrumPeak& p : kept) mz.push_back(p.mz);
  EXPECT_EQ(mz, (std::vector<double>{120.0808, 138.9945, 140.9902, 150.0550, 151.0584, 160.0600, 161.0678, 170.0000}));
}

}  // namespace
}  // namespace sumforms
