// The subformulas of a precursor ion that explain the peaks of its MS/MS
// spectrum: every composition whose counts are each at most the precursor's
// (a fragment ion holds only atoms the precursor ion had, the adduct's
// included) and whose ion m/z lies within a peak's window.
//
// A direct bounded enumeration: the entries but one are walked (heaviest
// first, each count capped by the precursor's and by the heaviest window),
// and the remaining "solved" entry (the lightest present, H in organic
// formulas) takes, for each peak window the partial mass can still reach,
// the counts that land in it, so the cost is the walk over the heavier
// entries plus the rows found, not the product with the solved entry's
// range. Each row is then decided on Alphabet::mass, so that a fragment's
// mass is the one every other part of the system computes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/alphabet.hpp"
#include "core/mass_window.hpp"

namespace sumforms {

// How fragments are charged and which ones are acceptable. Fragments carry
// the precursor's charge. An even-electron ion of charge z has a valence sum
// of the parity of z; the others are radicals, kept only when asked for.
// A fragment's dbe (on the ion formula) is at least minimumDbe.
struct FragmentIonRules {
  int charge = 1;
  double electronMass = 0.0;  // u; the caller's constant
  bool radicals = true;
  double minimumDbe = -0.5;

  double mzOf(double mass) const {
    return charge == 0 ? mass : (mass - static_cast<double>(charge) * electronMass) / std::abs(charge);
  }
  // The ion-formula mass whose m/z is `mz` (inverse of mzOf up to rounding).
  double massOf(double mz) const {
    return charge == 0 ? mz : mz * std::abs(charge) + static_cast<double>(charge) * electronMass;
  }
};

// The fragment formulas found, one row per (peak, composition), ordered by
// peak, then by the walk. counts: width values per row, alphabet order.
struct FragmentFormulas {
  std::size_t width = 0;
  std::vector<int32_t> counts;
  std::vector<int32_t> peak;   // index into the peaks given
  std::vector<double> mz;      // the row's theoretical m/z
  std::vector<uint8_t> radical;

  std::size_t size() const { return peak.size(); }
  const int32_t* row(std::size_t i) const { return counts.data() + i * width; }
};

namespace fragment_detail {

class SubformulaWalk {
 public:
  SubformulaWalk(const Alphabet& alphabet, const int32_t* precursor, const std::vector<double>& peakMz,
                 MassWindow window, const FragmentIonRules& ion, FragmentFormulas& out,
                 std::vector<std::size_t>* counted = nullptr)
      : alphabet_(alphabet), precursor_(precursor), ion_(ion), out_(out), counted_(counted) {
    if (counted_ != nullptr) counted_->assign(peakMz.size(), 0);
    const std::size_t n = alphabet.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (precursor[i] < 0) throw std::invalid_argument("fragment formulas: negative precursor count");
      if (precursor[i] > 0 && alphabet[i].mass > 0.0) entries_.push_back(i);
    }
    // The lightest entry present is solved for; the others are walked heaviest first.
    std::sort(entries_.begin(), entries_.end(), [&](std::size_t a, std::size_t b) {
      return alphabet[a].mass != alphabet[b].mass ? alphabet[a].mass > alphabet[b].mass : a < b;
    });
    low_.reserve(peakMz.size());
    high_.reserve(peakMz.size());
    for (double mz : peakMz) {
      const double half = window.halfWidth(mz);
      low_.push_back(ion.massOf(mz - half));
      high_.push_back(ion.massOf(mz + half));
      lowMz_.push_back(mz - half);
      highMz_.push_back(mz + half);
    }
    for (std::size_t p = 1; p < peakMz.size(); ++p)
      if (!(peakMz[p - 1] <= peakMz[p])) throw std::invalid_argument("fragment formulas: peaks must be sorted by m/z");
    // Rounding of the approximate sums below against Alphabet::mass.
    slack_ = 1e-9 * (1.0 + (high_.empty() ? 0.0 : std::abs(high_.back())));
    current_.assign(n, 0);
    out_.width = n;
  }

  void run() {
    if (entries_.empty() || high_.empty()) return;
    walk(0, 0.0);
  }

 private:
  void walk(std::size_t level, double partial) {
    if (level + 1 == entries_.size()) {
      solve(partial);
      return;
    }
    const std::size_t e = entries_[level];
    const double m = alphabet_[e].mass;
    for (int32_t count = 0; count <= precursor_[e]; ++count) {
      const double mass = partial + static_cast<double>(count) * m;
      if (mass > high_.back() + slack_) break;
      current_[e] = count;
      walk(level + 1, mass);
    }
    current_[e] = 0;
  }

  // Every count of the solved entry that puts the composition into a window.
  void solve(double partial) {
    const std::size_t s = entries_.back();
    const double m = alphabet_[s].mass;
    const double top = partial + static_cast<double>(precursor_[s]) * m;
    auto first = std::lower_bound(high_.begin(), high_.end(), partial - slack_);
    for (std::size_t p = static_cast<std::size_t>(first - high_.begin()); p < high_.size(); ++p) {
      if (low_[p] > top + slack_) break;
      const double from = std::ceil((low_[p] - partial - slack_) / m);
      const double to = std::floor((high_[p] - partial + slack_) / m);
      const int32_t lo = static_cast<int32_t>(std::max(0.0, from));
      const int32_t hi = static_cast<int32_t>(std::min(static_cast<double>(precursor_[s]), to));
      for (int32_t k = lo; k <= hi; ++k) {
        current_[s] = k;
        consider(p);
      }
    }
    current_[s] = 0;
  }

  void consider(std::size_t p) {
    const int32_t* counts = current_.data();
    bool any = false;
    for (std::size_t e : entries_) any = any || counts[e] > 0;
    if (!any) return;
    const double mz = ion_.mzOf(alphabet_.mass(counts));
    if (!(mz >= lowMz_[p] && mz <= highMz_[p])) return;
    if (dbeOf(alphabet_.dbeNumerator(counts)) < ion_.minimumDbe) return;
    const bool radical = (alphabet_.valenceSum(counts) + ion_.charge) % 2 != 0;
    if (radical && !ion_.radicals) return;
    if (counted_ != nullptr) {
      ++(*counted_)[p];
      return;
    }
    out_.counts.insert(out_.counts.end(), current_.begin(), current_.end());
    out_.peak.push_back(static_cast<int32_t>(p));
    out_.mz.push_back(mz);
    out_.radical.push_back(radical ? 1 : 0);
  }

  const Alphabet& alphabet_;
  const int32_t* precursor_;
  const FragmentIonRules& ion_;
  FragmentFormulas& out_;
  std::vector<std::size_t>* counted_;  // set: count the rows per peak instead of keeping them
  std::vector<std::size_t> entries_;
  std::vector<double> low_, high_, lowMz_, highMz_;  // per peak: ion-formula masses, m/z
  std::vector<int32_t> current_;
  double slack_ = 0.0;
};

// Rows by peak, then in walk order (the walk visits peaks out of order).
inline void orderByPeak(FragmentFormulas& f) {
  std::vector<std::size_t> order(f.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return f.peak[a] < f.peak[b]; });
  FragmentFormulas sorted;
  sorted.width = f.width;
  sorted.counts.reserve(f.counts.size());
  for (std::size_t i : order) {
    sorted.counts.insert(sorted.counts.end(), f.row(i), f.row(i) + f.width);
    sorted.peak.push_back(f.peak[i]);
    sorted.mz.push_back(f.mz[i]);
    sorted.radical.push_back(f.radical[i]);
  }
  f = std::move(sorted);
}

}  // namespace fragment_detail

// Every subformula of `precursor` (counts in alphabet order) explaining one
// of the peaks (m/z ascending). The empty composition is never a fragment.
inline FragmentFormulas findFragmentFormulas(const Alphabet& alphabet, const int32_t* precursor,
                                             const std::vector<double>& peakMz, MassWindow window,
                                             const FragmentIonRules& ion) {
  FragmentFormulas out;
  fragment_detail::SubformulaWalk(alphabet, precursor, peakMz, window, ion, out).run();
  fragment_detail::orderByPeak(out);
  return out;
}

// Per peak, how many fragment formulas findFragmentFormulas would give it,
// without keeping them: the cost of a wide window is the walk, not the rows.
inline std::vector<std::size_t> countFragmentFormulas(const Alphabet& alphabet, const int32_t* precursor,
                                                      const std::vector<double>& peakMz, MassWindow window,
                                                      const FragmentIonRules& ion) {
  FragmentFormulas unused;
  std::vector<std::size_t> counted;
  fragment_detail::SubformulaWalk(alphabet, precursor, peakMz, window, ion, unused, &counted).run();
  return counted;
}

}  // namespace sumforms
