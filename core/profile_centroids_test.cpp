// Centroids of sampled profiles: one Gaussian peak, two at and beyond the
// instrument's resolution, counting noise on a peak, and lists without a
// profile run returned as they came.
#include "core/profile_centroids.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace sumforms {
namespace {

constexpr double kResolution = 20000.0;

struct Apex {
  double mz, height;
};

// A profile sampled every `step` u from `from` to `to`: the sum of Gaussians
// of FWHM m/z / kResolution, each sample times (1 + jitter[i % size]).
std::vector<SpectrumPeak> sampled(const std::vector<Apex>& apexes, double from, double to, double step,
                                  const std::vector<double>& jitter = {0.0}) {
  std::vector<SpectrumPeak> out;
  for (std::size_t i = 0; from + static_cast<double>(i) * step <= to; ++i) {
    const double mz = from + static_cast<double>(i) * step;
    double y = 0.0;
    for (const Apex& a : apexes) {
      const double sigma = a.mz / kResolution / (2.0 * std::sqrt(2.0 * std::log(2.0)));
      y += a.height * std::exp(-0.5 * (mz - a.mz) * (mz - a.mz) / (sigma * sigma));
    }
    out.push_back({mz, y * (1.0 + jitter[i % jitter.size()])});
  }
  return out;
}

double fwhm(double mz) { return mz / kResolution; }

TEST(ProfileCentroids, ASampledPeakIsOnePeakAtItsCentre) {
  // Off the sampling grid, at eight samples per peak width.
  const double centre = 343.22793, step = fwhm(centre) / 8.0;
  const std::vector<SpectrumPeak> profile = sampled({{centre, 400.0}}, centre - 0.05, centre + 0.05, step);
  ASSERT_TRUE(holdsProfile(profile, kResolution));
  const std::vector<SpectrumPeak> centroids = profileCentroids(profile, kResolution);
  ASSERT_EQ(centroids.size(), 1u);
  EXPECT_NEAR(centroids[0].mz, centre, 0.02 * step);
  double apex = 0.0;
  for (const SpectrumPeak& p : profile) apex = std::max(apex, p.intensity);
  EXPECT_EQ(centroids[0].intensity, apex);  // the height, not the sum of the samples
}

// Beyond the resolution (1.8 peak widths apart, the valley under half the
// smaller apex) two peaks stay two, each near its centre, also at 1:4; at
// 0.6 widths (no valley) they are one, between them nearer the stronger.
TEST(ProfileCentroids, TwoPeaksStayTwoOnlyWhereResolved) {
  const double a = 500.0;
  const struct {
    double apart, weaker;
    std::size_t peaks;
  } cases[] = {{1.8, 1.0, 2}, {1.8, 0.25, 2}, {0.6, 1.0, 1}, {0.6, 0.5, 1}};
  for (const auto& c : cases) {
    const double b = a + c.apart * fwhm(a), step = fwhm(a) / 10.0;
    const std::vector<SpectrumPeak> centroids =
        profileCentroids(sampled({{a, 1000.0}, {b, 1000.0 * c.weaker}}, a - 0.08, b + 0.08, step), kResolution);
    ASSERT_EQ(centroids.size(), c.peaks) << c.apart << " " << c.weaker;
    if (c.peaks == 2) {
      EXPECT_NEAR(centroids[0].mz, a, 0.1 * step);
      EXPECT_NEAR(centroids[1].mz, b, 0.1 * step);
    } else {
      EXPECT_GT(centroids[0].mz, a);
      EXPECT_LT(centroids[0].mz, c.weaker < 1.0 ? 0.5 * (a + b) : b);
    }
  }
}

// Counting noise puts local minima on a peak's flanks and apex; at 30 %
// none of them splits it (the maxima lie within a peak width), and the
// centroid stays within a fraction of a sample of the centre.
TEST(ProfileCentroids, NoiseOnAPeakDoesNotSplitIt) {
  const double centre = 281.2264, step = fwhm(centre) / 6.0;
  const std::vector<double> jitter = {0.3, -0.3, 0.1, -0.2, 0.25, -0.3, 0.0};
  const std::vector<SpectrumPeak> centroids =
      profileCentroids(sampled({{centre, 165.0}}, centre - 0.03, centre + 0.03, step, jitter), kResolution);
  ASSERT_EQ(centroids.size(), 1u);
  EXPECT_NEAR(centroids[0].mz, centre, 0.5 * step);
}

// A profile list: runs split, each isolated point as it is (a spike of one
// sample), runs of two or more points each one centroid; points spaced a
// peak width apart are not one run.
TEST(ProfileCentroids, IsolatedPointsStayAndRunsEndAtAPeakWidth) {
  std::vector<SpectrumPeak> list = {{100.0, 36.0}};
  for (const SpectrumPeak& p : sampled({{200.0, 300.0}}, 199.98, 200.02, fwhm(200.0) / 8.0)) list.push_back(p);
  list.push_back({300.0, 20.0});
  list.push_back({300.0 + 0.9 * fwhm(300.0), 40.0});  // a run of two: one centroid at the higher's height
  list.push_back({400.0, 50.0});
  list.push_back({400.0 + 1.01 * fwhm(400.0), 50.0});  // a peak width apart: two
  const std::vector<SpectrumPeak> centroids = profileCentroids(list, kResolution);
  ASSERT_EQ(centroids.size(), 5u);
  EXPECT_EQ(centroids[0].mz, 100.0);
  EXPECT_EQ(centroids[0].intensity, 36.0);
  EXPECT_NEAR(centroids[1].mz, 200.0, 1e-4);
  EXPECT_EQ(centroids[2].intensity, 40.0);
  EXPECT_EQ(centroids[3].mz, 400.0);
  EXPECT_EQ(centroids[4].mz, list.back().mz);
}

// A centroided list, its split peaks (up to four centroids within a peak
// width) among them, is not a profile and comes back bit for bit.
TEST(ProfileCentroids, ACentroidedListComesBackAsItCame) {
  const std::vector<SpectrumPeak> list = {{262.0683, 30.0}, {262.0699, 42.0}, {262.0711, 63.0}, {262.0728, 35.0},
                                          {273.0596, 35.0}, {273.0606, 44.0}, {447.1335, 53.0}, {447.1366, 52.0},
                                          {447.1387, 34.0}};
  EXPECT_FALSE(holdsProfile(list, 60000.0));
  const std::vector<SpectrumPeak> out = profileCentroids(list, 60000.0);
  ASSERT_EQ(out.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(out[i].mz, list[i].mz);
    EXPECT_EQ(out[i].intensity, list[i].intensity);
  }
  EXPECT_FALSE(holdsProfile(sampled({{200.0, 300.0}}, 199.9, 200.1, 0.001), 0.0));  // resolution 0: no runs
}

}  // namespace
}  // namespace sumforms
