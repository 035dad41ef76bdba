// The evidence of a fragmentation tree's halogen fragments in their M+2
// peaks: a fragment holding Cl or Br whose M+2 peak (the heavy isotope's
// spacing above it, about the ratio its halogens give) is among the
// preprocessed peaks scores as a match against chance, -ln(1 - exp(-lambda))
// with lambda the peaks expected in the window by chance (the list's peak
// density times the window's width), the term a tree's vertex gets for its
// own match. Preprocessing keeps these peaks out of the tree
// (withoutIsotopePeaks), so without this term a formula that puts PO or S
// where the truth has Cl explains the same fragments at no cost, though
// none of their isotope peaks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/alphabet.hpp"
#include "core/fragment_scores.hpp"
#include "core/isotope_spacings.hpp"
#include "core/mass_window.hpp"
#include "core/spectrum_preprocessing.hpp"

namespace sumforms {

// A measured M+2 over M ratio counts if within this factor of the expected
// one either way: fragment intensities scatter by tens of percent, and a
// 34S peak (4.5 % per S, 1.25 mDa below 37Cl) stays out for fewer than
// four S.
inline constexpr double kIsotopeRatioFactor = 2.0;

class HalogenIsotopeEvidence {
 public:
  HalogenIsotopeEvidence() = default;  // no evidence for any fragment

  // `listed`: the preprocessed peaks, m/z ascending, all below `end`, the
  // isotope peaks among them; `window`: the fragment window.
  HalogenIsotopeEvidence(const Alphabet& alphabet, const std::vector<HeavyIsotopeStep>& steps,
                         std::vector<SpectrumPeak> listed, double end, const MassWindow& window)
      : listed_(std::move(listed)), window_(window) {
    for (const HeavyIsotopeStep& step : steps)
      for (std::size_t i = 0; i < alphabet.size(); ++i)
        if (alphabet[i].symbol == step.element) columns_.push_back({i, step.spacing, step.ratio});
    // Peaks per u over the range preprocessing looked at, from the lightest peak.
    if (!listed_.empty() && end > listed_.front().mz)
      density_ = static_cast<double>(listed_.size()) / (end - listed_.front().mz);
  }

  // The evidence of a fragment of `counts` (alphabet order) measured at
  // `peak`: its M+2 peak is the spacing of the halogen that gives most of
  // it above the peak, at the sum of its halogens' ratios.
  double fragment(const int32_t* counts, const SpectrumPeak& peak) const {
    if (!(density_ > 0.0)) return 0.0;
    double ratio = 0.0, largest = 0.0, spacing = 0.0;
    bool halogen = false;
    for (const Column& c : columns_) {
      const int32_t n = counts[c.column];
      if (n == 0) continue;
      const double share = static_cast<double>(n) * c.ratio;
      ratio += share;
      if (!halogen || share > largest || (share == largest && c.spacing > spacing)) largest = share, spacing = c.spacing;
      halogen = true;
    }
    if (!halogen) return 0.0;
    const double target = peak.mz + spacing;
    const double half = window_.halfWidth(target);
    const double low = ratio / kIsotopeRatioFactor * peak.intensity, high = ratio * kIsotopeRatioFactor * peak.intensity;
    // From a little below the window, so that rounding at its edge cannot skip a peak the test below takes.
    auto p = std::lower_bound(listed_.begin(), listed_.end(), target - 2.0 * half,
                              [](const SpectrumPeak& a, double mz) { return a.mz < mz; });
    for (; p != listed_.end() && p->mz <= target + 2.0 * half; ++p)
      if (std::abs(p->mz - target) <= half && low <= p->intensity && p->intensity <= high)
        return matchAgainstChance(density_ * 2.0 * half);
    return 0.0;
  }

 private:
  struct Column {
    std::size_t column;
    double spacing;
    double ratio;
  };
  std::vector<Column> columns_;
  std::vector<SpectrumPeak> listed_;
  MassWindow window_{};
  double density_ = 0.0;
};

}  // namespace sumforms
