// A candidate precursor ion scored against its MS/MS spectrum: the fragment
// formulas of its peaks (fragment_formulas.hpp), then one of three scorers:
//   Tree       the best fragmentation tree's score (fragmentation_tree.hpp,
//              terms of fragment_scores.hpp); the peaks it explains are the
//              tree's vertices, each with its parent;
//   Explained  ln of the fraction of the fragment intensity that some
//              subformula explains;
//   GenForm    ln of GenForm's MS/MS match value: sum of I_p * a_p over sum
//              of I_p, a_p 1 up to fullPpm deviation falling linearly to 0
//              at zeroPpm (its best subformula's).
// The ln makes the two simple values a term that adds to the mass
// log-likelihood as the tree score does (GenForm multiplies its values);
// a value of 0 is taken at floorValue. The tree's score adds the M+2
// evidence of its halogen fragments (msms_score_isotopes.hpp). Without
// fragment peaks every scorer gives 0 and explains nothing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/alphabet.hpp"
#include "core/fragment_formulas.hpp"
#include "core/fragment_scores.hpp"
#include "core/fragmentation_tree.hpp"
#include "core/msms_score_isotopes.hpp"
#include "core/spectrum_preprocessing.hpp"

namespace sumforms {

enum class MsmsScorer { Tree, Explained, GenForm };

struct MsmsSettings {
  MassWindow window;  // of a fragment peak
  FragmentIonRules ion;
  FragmentScoreSettings scores;
  int exactColours = kExactColours;
  // Recalibration: each candidate's deviation is estimated as the median
  // ppm of its closest subformulas to its `recalibrationPeaks` strongest
  // peaks in a window `recalibrationSpan` times the fragment window; where
  // it exceeds the window's ppm, the tree is scored again on the peaks moved
  // by it, and the better tree is the candidate's. A span of 1 or less: off.
  double recalibrationSpan = 3.0;
  int recalibrationPeaks = 10;
  double genformFullPpm = 2.0;
  double genformZeroPpm = 4.0;
  double floorValue = 1e-3;
  // Weight of the tree's subformula-pair consistency, the share of its
  // fragment pairs of which one is a subformula of the other (BUDDY's
  // 2k / (n (n - 1)), Xing et al. 2023), over all pairs, not only the
  // tree's edges. 0: off.
  double pairConsistency = 0.0;
  // The halogens whose M+2 peaks count for a tree's fragments
  // (fragmentHalogenSteps); empty: the term is off.
  std::vector<HeavyIsotopeStep> fragmentIsotopes;
};

// One explained peak: its index in the spectrum, its formula, and its
// parent (an index into the explained peaks; -1: the precursor).
struct ExplainedPeak {
  int peak;
  std::vector<int32_t> counts;
  double theoreticalMz;
  int parent;
};

struct MsmsResult {
  double score = 0.0;
  double explainedIntensity = 0.0;  // fraction of the fragment peaks' intensity
  std::vector<ExplainedPeak> fragments;  // m/z ascending
};

namespace msms_detail {

// Per peak, its formula with the least m/z deviation (first on ties), -1 for none.
inline std::vector<int> closestFormula(const FragmentFormulas& f, const std::vector<SpectrumPeak>& peaks) {
  std::vector<int> best(peaks.size(), -1);
  for (std::size_t r = 0; r < f.size(); ++r) {
    const auto p = static_cast<std::size_t>(f.peak[r]);
    if (best[p] < 0 || std::abs(f.mz[r] - peaks[p].mz) < std::abs(f.mz[static_cast<std::size_t>(best[p])] - peaks[p].mz))
      best[p] = static_cast<int>(r);
  }
  return best;
}

// The share of the fragments' pairs of which one's formula is a subformula
// of the other's; 0 for fewer than two fragments.
inline double subformulaPairShare(const std::vector<ExplainedPeak>& fragments) {
  const std::size_t n = fragments.size();
  if (n < 2) return 0.0;
  std::size_t related = 0;
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b) {
      const std::vector<int32_t>& x = fragments[a].counts;
      const std::vector<int32_t>& y = fragments[b].counts;
      bool xInY = true, yInX = true;
      for (std::size_t i = 0; i < x.size(); ++i) {
        xInY = xInY && x[i] <= y[i];
        yInX = yInX && y[i] <= x[i];
      }
      related += xInY || yInX;
    }
  return static_cast<double>(related) / (0.5 * static_cast<double>(n) * static_cast<double>(n - 1));
}

inline double totalIntensity(const std::vector<SpectrumPeak>& peaks) {
  double total = 0.0;
  for (const SpectrumPeak& p : peaks) total += p.intensity;
  return total;
}

class TreeScoring {
 public:
  // expected: per peak, the subformulas its window holds by chance (empty: not scored).
  TreeScoring(const Alphabet& alphabet, const int32_t* precursor, const std::vector<SpectrumPeak>& peaks,
              const FragmentFormulas& formulas, const FragmentScorer& scorer, std::vector<double> expected = {})
      : alphabet_(alphabet), precursor_(precursor), peaks_(peaks), f_(formulas), scorer_(scorer),
        expected_(std::move(expected)) {}

  MsmsResult run(int exactColours) {
    buildGraph();
    const FragmentationTree tree = bestFragmentationTree(graph_, exactColours);
    return result(tree);
  }

 private:
  // Colours: the peaks that have a formula, ascending.
  void buildGraph() {
    const std::size_t width = f_.width;
    colourOfPeak_.assign(peaks_.size(), -1);
    for (std::size_t r = 0; r < f_.size(); ++r) colourOfPeak_[static_cast<std::size_t>(f_.peak[r])] = 0;
    int colours = 0;
    for (int& c : colourOfPeak_)
      if (c == 0) c = colours++;
    graph_.colours = colours;
    graph_.colour.assign(f_.size() + 1, 0);
    for (std::size_t r = 0; r < f_.size(); ++r)
      graph_.colour[r + 1] = colourOfPeak_[static_cast<std::size_t>(f_.peak[r])];
    double strongest = 0.0;
    for (const SpectrumPeak& p : peaks_) strongest = std::max(strongest, p.intensity);
    std::vector<double> node(f_.size());
    for (std::size_t r = 0; r < f_.size(); ++r) {
      const SpectrumPeak& p = peaks_[static_cast<std::size_t>(f_.peak[r])];
      node[r] = scorer_.node(p.mz, f_.mz[r], p.intensity / strongest, f_.radical[r] != 0);
      if (scorer_.headGroupIon(f_.row(r), precursor_)) node[r] += scorer_.headGroup();
      if (!expected_.empty()) node[r] += scorer_.chanceExplanation(expected_[static_cast<std::size_t>(f_.peak[r])]);
    }
    std::vector<int32_t> loss(width);
    auto addEdge = [&](int from, const int32_t* parent, std::size_t r) {
      const int32_t* child = f_.row(r);
      for (std::size_t i = 0; i < width; ++i) {
        loss[i] = parent[i] - child[i];
        if (loss[i] < 0) return;
      }
      const bool direct = from == 0 && scorer_.headGroupIon(child, precursor_);
      graph_.edges.push_back({from, static_cast<int>(r + 1), node[r] + scorer_.edge(loss.data(), child, !direct)});
    };
    for (std::size_t r = 0; r < f_.size(); ++r) {
      addEdge(0, precursor_, r);
      for (std::size_t q = 0; q < f_.size(); ++q)
        if (f_.peak[q] > f_.peak[r]) addEdge(static_cast<int>(q + 1), f_.row(q), r);
    }
  }

  MsmsResult result(const FragmentationTree& tree) const {
    MsmsResult out;
    out.score = tree.score;
    std::vector<int> index(f_.size() + 1, -1);
    double explained = 0.0, squares = 0.0;
    // Rows are ordered by peak, so the fragments come m/z ascending.
    for (std::size_t r = 0; r < f_.size(); ++r) {
      if (tree.parent[r + 1] < 0) continue;
      index[r + 1] = static_cast<int>(out.fragments.size());
      const auto p = static_cast<std::size_t>(f_.peak[r]);
      out.fragments.push_back({f_.peak[r], std::vector<int32_t>(f_.row(r), f_.row(r) + f_.width), f_.mz[r], -1});
      explained += peaks_[p].intensity;
      const double z = (peaks_[p].mz - f_.mz[r]) / scorer_.sigma(peaks_[p].mz);
      squares += z * z;
    }
    out.score += scorer_.deviationConsistency(squares, out.fragments.size());
    for (std::size_t r = 0; r < f_.size(); ++r) {
      if (index[r + 1] < 0) continue;
      const int parent = tree.parent[r + 1];
      out.fragments[static_cast<std::size_t>(index[r + 1])].parent = parent == 0 ? -1 : index[static_cast<std::size_t>(parent)];
    }
    const double total = totalIntensity(peaks_);
    out.explainedIntensity = total > 0.0 ? explained / total : 0.0;
    return out;
  }

  const Alphabet& alphabet_;
  const int32_t* precursor_;
  const std::vector<SpectrumPeak>& peaks_;
  const FragmentFormulas& f_;
  const FragmentScorer& scorer_;
  std::vector<double> expected_;
  FragmentationGraph graph_;
  std::vector<int> colourOfPeak_;
};

// The simple scorers: each peak's closest formula, weighted 1 (Explained)
// or by GenForm's a_p.
inline MsmsResult matchValue(const std::vector<SpectrumPeak>& peaks, const FragmentFormulas& f,
                             const MsmsSettings& settings, MsmsScorer scorer) {
  MsmsResult out;
  const std::vector<int> best = closestFormula(f, peaks);
  double matched = 0.0, explained = 0.0;
  for (std::size_t p = 0; p < peaks.size(); ++p) {
    if (best[p] < 0) continue;
    const auto r = static_cast<std::size_t>(best[p]);
    out.fragments.push_back({static_cast<int>(p), std::vector<int32_t>(f.row(r), f.row(r) + f.width), f.mz[r], -1});
    double weight = 1.0;
    if (scorer == MsmsScorer::GenForm) {
      const double ppm = std::abs(peaks[p].mz - f.mz[r]) / peaks[p].mz * 1e6;
      const double full = settings.genformFullPpm, zero = settings.genformZeroPpm;
      weight = ppm <= full ? 1.0 : ppm >= zero ? 0.0 : (zero - ppm) / (zero - full);
    }
    matched += weight * peaks[p].intensity;
    explained += peaks[p].intensity;
  }
  const double total = totalIntensity(peaks);
  out.explainedIntensity = total > 0.0 ? explained / total : 0.0;
  const double value = total > 0.0 ? matched / total : 0.0;
  out.score = std::log(std::max(value, settings.floorValue));
  return out;
}

}  // namespace msms_detail

// The spectrum's fragment peaks (preprocessed, m/z ascending) against one
// precursor ion (counts in alphabet order).
class MsmsSpectrumScorer {
 public:
  // Peaks without their isotope peaks, which the halogen evidence then lacks.
  MsmsSpectrumScorer(const Alphabet& alphabet, std::vector<SpectrumPeak> peaks, const MsmsSettings& settings)
      : alphabet_(alphabet), peaks_(std::move(peaks)), settings_(settings),
        fragmentScorer_(alphabet, settings.scores, relative(), settings.ion.charge) {
    for (const SpectrumPeak& p : peaks_) mz_.push_back(p.mz);
  }

  // One preprocessing's two lists: the tree explains the scored peaks, the
  // halogen evidence looks up the listed ones.
  MsmsSpectrumScorer(const Alphabet& alphabet, FragmentPeaks peaks, const MsmsSettings& settings)
      : MsmsSpectrumScorer(alphabet, std::move(peaks.scored), settings) {
    if (!settings.fragmentIsotopes.empty())
      isotopes_ = HalogenIsotopeEvidence(alphabet, settings.fragmentIsotopes, std::move(peaks.listed), peaks.end,
                                         settings.window);
  }

  const std::vector<SpectrumPeak>& peaks() const { return peaks_; }

  FragmentFormulas formulas(const int32_t* precursor) const {
    return findFragmentFormulas(alphabet_, precursor, mz_, settings_.window, settings_.ion);
  }

  MsmsResult score(const int32_t* precursor, MsmsScorer scorer) const {
    if (peaks_.empty()) return {};
    if (scorer != MsmsScorer::Tree) return msms_detail::matchValue(peaks_, formulas(precursor), settings_, scorer);
    MsmsResult best = tree(precursor, peaks_, mz_);
    const double shift = recalibrationShift(precursor);
    // A deviation the window holds needs none: recalibrating it away would
    // let a wrong formula absorb its own systematic mass error.
    if (std::abs(shift) * 1e6 > settings_.window.ppm) {
      std::vector<SpectrumPeak> moved(peaks_);
      std::vector<double> movedMz;
      for (SpectrumPeak& p : moved) movedMz.push_back(p.mz /= 1.0 + shift);
      MsmsResult recalibrated = tree(precursor, moved, movedMz);
      recalibrated.score += shiftDeviation(shift);
      if (recalibrated.score > best.score) best = std::move(recalibrated);
    }
    best.score += halogenIsotopeEvidence(best.fragments);
    if (settings_.pairConsistency != 0.0)
      best.score += settings_.pairConsistency * msms_detail::subformulaPairShare(best.fragments);
    return best;
  }

  // The M+2 evidence of a tree's fragments, each at its measured peak
  // (before any recalibration, as the listed peaks are).
  double halogenIsotopeEvidence(const std::vector<ExplainedPeak>& fragments) const {
    double total = 0.0;
    for (const ExplainedPeak& f : fragments)
      total += isotopes_.fragment(f.counts.data(), peaks_[static_cast<std::size_t>(f.peak)]);
    return total;
  }

  // What a recalibrated tree pays for its shift: the shift is a deviation
  // of the instrument's calibration, scored as a peak's deviation is, ln erfc
  // with sigma the window's ppm. Free, it let a wrong candidate move the
  // spectrum by whatever its own formulas needed (a -25 ppm shift on a
  // Q-TOF record whose true formula fits its strong peaks within 7 ppm).
  double shiftDeviation(double shift) const {
    return std::log(std::erfc(std::abs(shift) * 1e6 / (settings_.window.ppm * std::sqrt(2.0))));
  }

  // The relative deviation (measured over theoretical, less 1) of the
  // candidate's closest subformulas in the recalibration window to its
  // strongest peaks, their median; 0 when off or fewer than
  // kLeastRecalibrationPeaks peaks have one.
  double recalibrationShift(const int32_t* precursor) const {
    static constexpr std::size_t kLeastRecalibrationPeaks = 3;
    const double span = settings_.recalibrationSpan;
    if (!(span > 1.0)) return 0.0;
    const MassWindow wide{settings_.window.ppm * span, settings_.window.absolute * span};
    const FragmentFormulas f = findFragmentFormulas(alphabet_, precursor, mz_, wide, settings_.ion);
    const std::vector<int> closest = msms_detail::closestFormula(f, peaks_);
    std::vector<std::pair<double, double>> byIntensity;  // (intensity, deviation)
    for (std::size_t p = 0; p < peaks_.size(); ++p)
      if (closest[p] >= 0) {
        const double theoretical = f.mz[static_cast<std::size_t>(closest[p])];
        byIntensity.emplace_back(peaks_[p].intensity, peaks_[p].mz / theoretical - 1.0);
      }
    std::stable_sort(byIntensity.begin(), byIntensity.end(),
                     [](const std::pair<double, double>& a, const std::pair<double, double>& b) { return a.first > b.first; });
    byIntensity.resize(std::min(byIntensity.size(), static_cast<std::size_t>(std::max(settings_.recalibrationPeaks, 0))));
    if (byIntensity.size() < kLeastRecalibrationPeaks) return 0.0;
    std::vector<double> deviations;
    for (const auto& entry : byIntensity) deviations.push_back(entry.second);
    std::sort(deviations.begin(), deviations.end());
    const std::size_t half = deviations.size() / 2;
    return deviations.size() % 2 != 0 ? deviations[half] : 0.5 * (deviations[half - 1] + deviations[half]);
  }

 private:
  MsmsResult tree(const int32_t* precursor, const std::vector<SpectrumPeak>& peaks, const std::vector<double>& mz) const {
    const FragmentFormulas f = findFragmentFormulas(alphabet_, precursor, mz, settings_.window, settings_.ion);
    return msms_detail::TreeScoring(alphabet_, precursor, peaks, f, fragmentScorer_, chanceExpected(precursor, f, mz))
        .run(settings_.exactColours);
  }

  // Per peak (of m/z `mz`), the subformulas of `precursor` its window holds
  // by chance: those in the wider chance window, scaled to the window's
  // width; counted only for the peaks that some row of `f` explains (the
  // others score no node); empty when the chance term is off.
  std::vector<double> chanceExpected(const int32_t* precursor, const FragmentFormulas& f,
                                     const std::vector<double>& mz) const {
    const FragmentScoreSettings& s = settings_.scores;
    if (s.chanceWeight == 0.0) return {};
    std::vector<double> explainedMz;
    std::vector<std::size_t> explained;
    for (std::size_t r = 0; r < f.size(); ++r) {
      const auto p = static_cast<std::size_t>(f.peak[r]);
      if (explained.empty() || explained.back() != p) explained.push_back(p), explainedMz.push_back(mz[p]);
    }
    const MassWindow wide{settings_.window.ppm, std::max(s.chanceWindow, settings_.window.absolute)};
    const std::vector<std::size_t> counted = countFragmentFormulas(alphabet_, precursor, explainedMz, wide, settings_.ion);
    std::vector<double> expected(mz.size(), 0.0);
    for (std::size_t i = 0; i < explained.size(); ++i)
      expected[explained[i]] =
          static_cast<double>(counted[i]) * settings_.window.halfWidth(explainedMz[i]) / wide.halfWidth(explainedMz[i]);
    return expected;
  }

  std::vector<double> relative() const {
    double strongest = 0.0;
    for (const SpectrumPeak& p : peaks_) strongest = std::max(strongest, p.intensity);
    std::vector<double> out;
    for (const SpectrumPeak& p : peaks_) out.push_back(p.intensity / strongest);
    return out;
  }

  const Alphabet& alphabet_;
  std::vector<SpectrumPeak> peaks_;
  MsmsSettings settings_;
  FragmentScorer fragmentScorer_;
  std::vector<double> mz_;
  HalogenIsotopeEvidence isotopes_;
};

}  // namespace sumforms
