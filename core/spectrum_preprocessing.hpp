// The fragment peaks of an MS/MS spectrum as the scorers take them: a
// profile-mode list centroided, peaks at or above the precursor (less a
// margin) left out, peaks closer than the instrument resolves merged, peaks
// under the noise floor dropped, the strongest N kept, m/z ascending; and
// the fragments' own isotope peaks, which a tree leaves out
// (withoutIsotopePeaks) and the halogen evidence looks up (fragmentPeaks
// keeps both lists).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/isotope_spacings.hpp"
#include "core/mass_window.hpp"
#include "core/profile_centroids.hpp"
#include "core/spectrum_peak.hpp"

namespace sumforms {

struct PreprocessingSettings {
  double precursorMargin = 0.5;  // u below the precursor m/z where fragments end
  double resolution = 20000.0;   // peaks closer than mz / resolution are one peak
  double noiseFloor = 0.002;     // of the strongest peak (after merging)
  std::size_t maxPeaks = 60;
  bool centroidProfile = true;   // a profile-mode list centroided first (profileCentroids)
};

// Throws std::invalid_argument naming the first peak (1-based, as given)
// whose m/z or intensity is not a finite number >= 0 (m/z > 0).
inline void checkPeaks(const std::vector<SpectrumPeak>& peaks) {
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const SpectrumPeak& p = peaks[i];
    if (!(std::isfinite(p.mz) && p.mz > 0.0) || !(std::isfinite(p.intensity) && p.intensity >= 0.0))
      throw std::invalid_argument("peak " + std::to_string(i + 1) + ": m/z must be a finite number > 0 and intensity "
                                  "a finite number >= 0, not (" + std::to_string(p.mz) + ", " +
                                  std::to_string(p.intensity) + ")");
  }
}

namespace preprocessing_detail {

// Consecutive peaks (m/z ascending) closer than the resolution allows, as one
// peak at their intensity-weighted m/z with their summed intensity. The
// distance is taken from the group's first peak, so that a long run of close
// peaks does not chain into one.
inline std::vector<SpectrumPeak> mergeClose(const std::vector<SpectrumPeak>& sorted, double resolution) {
  std::vector<SpectrumPeak> merged;
  std::size_t i = 0;
  while (i < sorted.size()) {
    const double start = sorted[i].mz;
    const double reach = resolution > 0.0 ? start / resolution : 0.0;
    double weighted = 0.0, total = 0.0, strongest = -1.0, strongestMz = start;
    std::size_t j = i;
    for (; j < sorted.size() && sorted[j].mz - start < reach; ++j) {
      weighted += sorted[j].mz * sorted[j].intensity;
      total += sorted[j].intensity;
      if (sorted[j].intensity > strongest) strongest = sorted[j].intensity, strongestMz = sorted[j].mz;
    }
    if (j == i) ++j;  // reach 0: the peak alone
    if (j == i + 1) {
      merged.push_back(sorted[i]);
    } else {
      merged.push_back({total > 0.0 ? weighted / total : strongestMz, total});
    }
    i = j;
  }
  return merged;
}

}  // namespace preprocessing_detail

// Fragment peaks lie below this m/z.
inline double fragmentRangeEnd(double precursorMz, const PreprocessingSettings& settings) {
  return precursorMz - settings.precursorMargin;
}

// The fragment peaks of a spectrum with precursor m/z `precursorMz`. Checks
// the peaks first (checkPeaks). A list without a profile run (holdsProfile)
// goes the same way whether centroidProfile is on or not. Ties in intensity
// at the N-th place keep the lighter peaks.
inline std::vector<SpectrumPeak> preprocessSpectrum(std::vector<SpectrumPeak> peaks, double precursorMz,
                                                    const PreprocessingSettings& settings) {
  checkPeaks(peaks);
  // Centroided before the precursor cut, so that a peak across it is kept
  // or left out whole, by its centroid.
  if (settings.centroidProfile) {
    std::vector<SpectrumPeak> sorted = peaks;
    std::sort(sorted.begin(), sorted.end(), [](const SpectrumPeak& a, const SpectrumPeak& b) { return a.mz < b.mz; });
    if (holdsProfile(sorted, settings.resolution)) peaks = profileCentroids(std::move(sorted), settings.resolution);
  }
  const double end = fragmentRangeEnd(precursorMz, settings);
  peaks.erase(std::remove_if(peaks.begin(), peaks.end(), [end](const SpectrumPeak& p) { return !(p.mz < end); }),
              peaks.end());
  std::sort(peaks.begin(), peaks.end(), [](const SpectrumPeak& a, const SpectrumPeak& b) { return a.mz < b.mz; });
  std::vector<SpectrumPeak> merged = preprocessing_detail::mergeClose(peaks, settings.resolution);
  std::vector<SpectrumPeak>().swap(peaks);
  double strongest = 0.0;
  for (const SpectrumPeak& p : merged) strongest = std::max(strongest, p.intensity);
  const double floor = settings.noiseFloor * strongest;
  merged.erase(std::remove_if(merged.begin(), merged.end(),
                              [floor](const SpectrumPeak& p) { return !(p.intensity > 0.0) || p.intensity < floor; }),
               merged.end());
  if (merged.size() > settings.maxPeaks) {
    std::vector<std::size_t> order(merged.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return merged[a].intensity > merged[b].intensity; });
    order.resize(settings.maxPeaks);
    std::sort(order.begin(), order.end());
    std::vector<SpectrumPeak> kept;
    kept.reserve(order.size());
    for (std::size_t i : order) kept.push_back(merged[i]);
    merged = std::move(kept);
  }
  return merged;
}

// The fragments' isotope peaks left out: a peak 13C - 12C above a stronger
// one, or 37Cl - 35Cl or 81Br - 79Br above a stronger one, within the
// fragment window, is the same fragment with one heavier atom, which no
// subformula of monoisotopic atoms explains; left in, a wrong candidate
// explains it by a formula of its own (the 37Cl peaks of a dichlorinated
// drug). No simple exchange of atoms between two fragments comes within a
// few mDa of 13C - 12C (an H is 4.5 mDa above it). One does of the M+2
// spacings: HF for H2O, a fluorinated compound's two losses, puts
// fragments 1.99566 u apart, 1.4 mDa below 37Cl - 35Cl and 2.3 below
// 81Br - 79Br (and 0.14 mDa from 34S - 32S, which is not used), so a
// difference counts as a halogen's spacing only where it lies nearer it
// than HF for H2O. `spacings`: the isotope table's (isotopePeakSpacings).
// Peaks m/z ascending in and out.
inline std::vector<SpectrumPeak> withoutIsotopePeaks(const std::vector<SpectrumPeak>& peaks, const MassWindow& window,
                                                     const IsotopePeakSpacings& spacings) {
  std::vector<SpectrumPeak> out;
  out.reserve(peaks.size());
  std::size_t first = 0;  // the lightest peak within 2 u below the current one (every spacing is less)
  for (std::size_t q = 0; q < peaks.size(); ++q) {
    const double tolerance = window.halfWidth(peaks[q].mz);
    while (first < q && peaks[first].mz < peaks[q].mz - 2.0 - tolerance) ++first;
    bool isotope = false;
    for (std::size_t p = first; p < q && !isotope; ++p) {
      if (!(peaks[p].intensity > peaks[q].intensity)) continue;
      const double d = peaks[q].mz - peaks[p].mz;
      isotope = std::abs(d - spacings.carbon13) <= tolerance;
      for (double spacing : spacings.halogens)
        isotope = isotope ||
                  (std::abs(d - spacing) <= tolerance && std::abs(d - spacing) < std::abs(d - spacings.fluorineForOxygen));
    }
    if (!isotope) out.push_back(peaks[q]);
  }
  return out;
}

// One preprocessing of a spectrum, in the two lists its scorer reads: the
// tree explains `scored`; the M+2 peaks of its halogen fragments and the
// peak density they are weighed by come from `listed`.
struct FragmentPeaks {
  std::vector<SpectrumPeak> listed;  // preprocessSpectrum's, the fragments' isotope peaks among them
  std::vector<SpectrumPeak> scored;  // listed without those (withoutIsotopePeaks)
  double end = 0.0;                  // every listed peak lies below (fragmentRangeEnd)
};

inline FragmentPeaks fragmentPeaks(std::vector<SpectrumPeak> peaks, double precursorMz,
                                   const PreprocessingSettings& settings, const MassWindow& window,
                                   const IsotopePeakSpacings& spacings) {
  FragmentPeaks out;
  out.listed = preprocessSpectrum(std::move(peaks), precursorMz, settings);
  out.scored = withoutIsotopePeaks(out.listed, window, spacings);
  out.end = fragmentRangeEnd(precursorMz, settings);
  return out;
}

}  // namespace sumforms
