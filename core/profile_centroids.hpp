// Profile-mode peak lists as centroids. A profile list samples each peak at
// many points a few mDa apart; left as they are, one peak reaches the tree
// as several pseudo-peaks a fraction of its width apart, which different
// (wrong) subformulas explain. A list that holds a sampled profile has each
// run of close points split at its resolved valleys and each part turned
// into one peak; a centroided list is returned as it came.
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

#include "core/spectrum_peak.hpp"

namespace sumforms {

namespace profile_detail {

// A run of this many points is a sampled peak shape (its apex and at least
// two points on each flank), which a centroided list does not show: where
// its centroider split a peak it left a few centroids of it (two to four in
// the centroided MassBank lists).
constexpr std::size_t kProfileRunPoints = 5;

// Two maxima are resolved where the valley between them falls below this
// fraction of the smaller one: the valley definition of resolution at 50 %,
// the level the half-height centroid and the FWHM resolution setting use.
constexpr double kResolvedValley = 0.5;

// Point i + 1 continues the run of point i: it lies less than the
// instrument's peak width (m/z / resolution) above it. Chained from point
// to point, so that a run spans a whole sampled peak.
inline bool continuesRun(const SpectrumPeak& previous, const SpectrumPeak& next, double resolution) {
  return resolution > 0.0 && next.mz - previous.mz < previous.mz / resolution;
}

// One past the last point of the run that starts at `begin`.
inline std::size_t runEnd(const std::vector<SpectrumPeak>& sorted, std::size_t begin, double resolution) {
  std::size_t end = begin + 1;
  while (end < sorted.size() && continuesRun(sorted[end - 1], sorted[end], resolution)) ++end;
  return end;
}

// The centroid at half height of the points [begin, end) with their apex
// at `apex`: the centre of gravity of the peak above half the apex, each
// point weighted by its height over that line. The plain intensity-weighted
// mean of the points above it jumps as a point crosses the line: on a
// sampled Gaussian, up to 0.3 of a sampling step (2-4 ppm on a Q-TOF)
// against 0.01. Its intensity is the apex height, as a centroided list of
// the same instrument gives its peaks and as its isolated points are,
// whatever the sampling step.
inline SpectrumPeak halfHeightCentroid(const std::vector<SpectrumPeak>& run, std::size_t begin, std::size_t end,
                                       std::size_t apex) {
  const double half = 0.5 * run[apex].intensity;
  double weighted = 0.0, total = 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    if (!(run[i].intensity > half)) continue;
    const double above = run[i].intensity - half;
    weighted += run[i].mz * above;
    total += above;
  }
  return {total > 0.0 ? weighted / total : run[apex].mz, run[apex].intensity};
}

// The parts of one run [begin, end), each as its half-height centroid,
// appended to `out`. The points are taken strongest first (ties: the
// lighter first) and each joins the part of a neighbour taken before it;
// a point between two parts is their valley, and the two stay apart only
// where it lies below kResolvedValley of the smaller apex and the apexes
// lie a peak width apart (no instrument resolves maxima closer: a valley
// between them is counting noise). Each decision sees the highest point on
// either side above the valley, and parts only grow, so it is final.
inline void appendRunCentroids(const std::vector<SpectrumPeak>& sorted, std::size_t begin, std::size_t end,
                               double resolution, std::vector<SpectrumPeak>& out) {
  const std::size_t n = end - begin;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double ia = sorted[begin + a].intensity, ib = sorted[begin + b].intensity;
    return ia > ib || (ia == ib && a < b);
  });
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> partOf(n, kNone);  // a part's id: the index of its first point taken, its apex
  std::vector<std::size_t> root(n, kNone);    // union-find over part ids
  const auto find = [&root](std::size_t part) {
    while (root[part] != part) part = root[part] = root[root[part]];
    return part;
  };
  const auto height = [&](std::size_t apex) { return sorted[begin + apex].intensity; };
  for (std::size_t i : order) {
    const std::size_t left = i > 0 && partOf[i - 1] != kNone ? find(partOf[i - 1]) : kNone;
    const std::size_t right = i + 1 < n && partOf[i + 1] != kNone ? find(partOf[i + 1]) : kNone;
    if (left == kNone && right == kNone) {
      partOf[i] = root[i] = i;
      continue;
    }
    if (left == kNone || right == kNone) {
      partOf[i] = left == kNone ? right : left;
      continue;
    }
    // Apexes taken earlier are the higher (or the lighter of equal ones).
    const std::size_t higher = std::min(left, right, [&](std::size_t a, std::size_t b) {
      return height(a) > height(b) || (height(a) == height(b) && a < b);
    });
    const std::size_t lower = higher == left ? right : left;
    const SpectrumPeak& valley = sorted[begin + i];
    const bool resolved = valley.intensity < kResolvedValley * height(lower) &&
                          !continuesRun(sorted[begin + left], sorted[begin + right], resolution);
    if (!resolved) root[lower] = higher;
    partOf[i] = higher;
  }
  std::size_t first = 0;
  while (first < n) {
    const std::size_t part = find(partOf[first]);
    std::size_t last = first + 1;
    while (last < n && find(partOf[last]) == part) ++last;
    out.push_back(halfHeightCentroid(sorted, begin + first, begin + last, begin + part));
    first = last;
  }
}

}  // namespace profile_detail

// Whether a list (m/z ascending) holds a sampled profile: a run of at least
// kProfileRunPoints points, each less than m/z / `resolution` above the one
// before. A resolution of 0 finds none.
inline bool holdsProfile(const std::vector<SpectrumPeak>& sorted, double resolution) {
  for (std::size_t begin = 0; begin < sorted.size();) {
    const std::size_t end = profile_detail::runEnd(sorted, begin, resolution);
    if (end - begin >= profile_detail::kProfileRunPoints) return true;
    begin = end;
  }
  return false;
}

// The centroids of a list (m/z ascending) that holdsProfile: each run of
// close points split at its resolved valleys, each part one peak at its
// half-height centroid with its apex height; isolated points as they are.
// Any other list comes back unchanged. m/z ascending out.
inline std::vector<SpectrumPeak> profileCentroids(std::vector<SpectrumPeak> sorted, double resolution) {
  if (!holdsProfile(sorted, resolution)) return sorted;
  std::vector<SpectrumPeak> out;
  for (std::size_t begin = 0; begin < sorted.size();) {
    const std::size_t end = profile_detail::runEnd(sorted, begin, resolution);
    if (end - begin == 1) {
      out.push_back(sorted[begin]);
    } else {
      profile_detail::appendRunCentroids(sorted, begin, end, resolution, out);
    }
    begin = end;
  }
  return out;
}

}  // namespace sumforms
