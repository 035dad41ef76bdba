// Preprocessing of fragment peaks: each step on a small list that shows it,
// the strongest N of a large list, and bad values named by their position.
#include "core/spectrum_preprocessing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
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
  // At a resolution, the points chain into one profile run of a million.
  const std::vector<SpectrumPeak> centroids = preprocessSpectrum(peaks, 2000.0, PreprocessingSettings{});
  ASSERT_EQ(centroids.size(), 60u);
  for (std::size_t i = 1; i < centroids.size(); ++i) ASSERT_LT(centroids[i - 1].mz, centroids[i].mz);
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

bool sameBits(const std::vector<SpectrumPeak>& a, const std::vector<SpectrumPeak>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i].mz, &b[i].mz, sizeof(double)) != 0 ||
        std::memcmp(&a[i].intensity, &b[i].intensity, sizeof(double)) != 0)
      return false;
  return true;
}

// A sampled Gaussian of FWHM mz / resolution, `points` samples per FWHM
// over +- 1.5 FWHM.
std::vector<SpectrumPeak> profilePeak(double mz, double height, double resolution, int points = 8) {
  const double width = mz / resolution, sigma = width / (2.0 * std::sqrt(2.0 * std::log(2.0)));
  std::vector<SpectrumPeak> out;
  for (int i = -3 * points / 2; i <= 3 * points / 2; ++i) {
    const double x = mz + 0.37 * width / points + i * width / points;  // off the grid
    out.push_back({x, height * std::exp(-0.5 * (x - mz) * (x - mz) / (sigma * sigma))});
  }
  return out;
}

// Centroided lists, the close peaks that merge among them (runs of up to
// four within a peak width), in any order, with peaks across the precursor
// cut: with centroidProfile on they come out bit for bit as with it off.
TEST(SpectrumPreprocessing, ACentroidedListIsTheSameWithCentroidingOn) {
  std::mt19937_64 random(18);
  std::uniform_real_distribution<double> intensity(0.0, 1000.0), unit(0.0, 1.0);
  for (int list = 0; list < 400; ++list) {
    const double resolution = list % 2 ? 20000.0 : 60000.0;
    std::vector<SpectrumPeak> peaks;
    const int count = 1 + static_cast<int>(unit(random) * 150.0);
    for (int i = 0; i < count; ++i) {
      const double at = 50.0 + 4.9 * i + 2.0 * unit(random);  // groups a few u apart
      const int close = unit(random) < 0.2 ? 1 + static_cast<int>(unit(random) * 3.0) : 0;
      peaks.push_back({at, intensity(random)});
      for (int k = 1; k <= close; ++k) peaks.push_back({at + k * 0.3 * at / resolution, intensity(random)});
    }
    std::shuffle(peaks.begin(), peaks.end(), random);
    PreprocessingSettings on, off;
    on.resolution = off.resolution = resolution;
    off.centroidProfile = false;
    const double precursor = 100.0 + unit(random) * 700.0;
    ASSERT_TRUE(sameBits(preprocessSpectrum(peaks, precursor, on), preprocessSpectrum(peaks, precursor, off)))
        << "list " << list;
  }
}

// A profile list: each sampled peak one fragment at its centre with its
// apex height; the switch off, the merge leaves a peak's samples as
// several pseudo-peaks a fraction of its width apart.
TEST(SpectrumPreprocessing, AProfileListIsCentroidedUnlessSwitchedOff) {
  PreprocessingSettings s;  // resolution 20000
  std::vector<SpectrumPeak> peaks = profilePeak(343.2279, 440.0, s.resolution);
  for (const SpectrumPeak& p : profilePeak(462.2999, 385.0, s.resolution)) peaks.push_back(p);
  peaks.push_back({121.0987, 36.0});  // an isolated point as it is
  std::reverse(peaks.begin(), peaks.end());
  const std::vector<SpectrumPeak> kept = preprocessSpectrum(peaks, 788.52, s);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].mz, 121.0987);
  EXPECT_NEAR(kept[1].mz, 343.2279, 1e-5);
  EXPECT_NEAR(kept[2].mz, 462.2999, 1e-5);
  EXPECT_NEAR(kept[1].intensity, 440.0, 20.0);
  s.centroidProfile = false;
  EXPECT_GE(preprocessSpectrum(peaks, 788.52, s).size(), 5u);
}

// The noise floor and the precursor cut see a profile peak as one: its
// flanks under the floor do not stay behind as peaks, a peak whose apex is
// under the floor goes whole, and a peak across the cut is kept or left
// out whole, by its centroid.
TEST(SpectrumPreprocessing, AProfilePeakMeetsTheFloorAndTheCutWhole) {
  PreprocessingSettings s;
  s.noiseFloor = 0.05;
  std::vector<SpectrumPeak> peaks = profilePeak(200.0, 1000.0, s.resolution);
  for (const SpectrumPeak& p : profilePeak(250.0, 40.0, s.resolution)) peaks.push_back(p);  // apex under 50
  for (const SpectrumPeak& p : profilePeak(300.0, 100.0, s.resolution)) peaks.push_back(p);
  // Its centroid 300.0 lies above the cut (the precursor less 0.5) for a
  // precursor at 300.49 and below it at 300.51, with samples on both sides
  // of the cut in either case.
  for (double precursor : {300.49, 300.51}) {
    const std::vector<SpectrumPeak> kept = preprocessSpectrum(peaks, precursor, s);
    ASSERT_EQ(kept.size(), precursor > 300.5 ? 2u : 1u) << precursor;
    EXPECT_NEAR(kept[0].mz, 200.0, 1e-5);
    if (kept.size() == 2) {
      EXPECT_NEAR(kept[1].mz, 300.0, 1e-5);
      EXPECT_NEAR(kept[1].intensity, 100.0, 5.0);
    }
  }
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
