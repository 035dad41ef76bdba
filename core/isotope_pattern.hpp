// Isotope patterns of ions and scores of measured patterns against them.
//
// Patterns come from IsoSpec's fine structure over the masses and abundances
// of isotope_table.hpp (the same numbers the search uses), merged to the peaks
// an instrument of a given resolving power shows; a formula whose fine
// structure would not fit a fixed bound gets its pattern aggregated on a
// grid of a fraction of the peak width instead. Scores follow the published
// likelihoods of isotope-pattern ranking (SIRIUS, Böcker et al. 2009): a mass
// term ln erfc(|dm| / (sqrt2 sigma)) per peak, a normal or log-normal
// intensity term, and a penalty for predicted peaks that were not observed.
// Scoring many candidates starts from a pre-score on nominal patterns (each
// kind's one-atom ratio polynomial raised to its count: M+1/M = sum n_i a_i
// and M+2/M = sum n_i b_i + pairs of +1 atoms, and on to M+9) and computes
// the fine structure only for the best of them. M+1 and M+2 alone are not
// enough: with Br or Cl the shortlist then misses the full score's winner.
#pragma once

#include <IsoSpec++/isoSpec++.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/composition_query.hpp"
#include "core/isotope_table.hpp"

namespace sumforms {

// ---- Atom kinds -----------------------------------------------------------------

// What one atom of a formula can be: its isotopes' masses (u) and
// probabilities (summing to 1). A bare element has its natural isotopes, a
// labelled isotope ("[13C]", "D") one isotope with probability 1.
struct AtomKind {
  std::vector<double> masses;
  std::vector<double> probabilities;
};

// The kind of `element` with `massNumber`, or of the natural element for
// massNumber 0. Throws std::invalid_argument for an unknown element or isotope.
inline AtomKind atomKind(std::string_view element, int massNumber) {
  AtomKind kind;
  if (massNumber != 0) {
    const Isotope* isotope = findIsotope(element, massNumber);
    if (isotope == nullptr)
      throw std::invalid_argument("unknown isotope " + std::to_string(massNumber) + std::string(element));
    kind.masses.push_back(isotope->mass);
    kind.probabilities.push_back(1.0);
    return kind;
  }
  // The radioactive labels have abundance 0 and are not part of the element.
  for (const Isotope& isotope : isotopeTable()) {
    if (isotope.element != element || isotope.abundance <= 0.0) continue;
    kind.masses.push_back(isotope.mass);
    kind.probabilities.push_back(isotope.abundance);
  }
  if (kind.masses.empty()) throw std::invalid_argument("unknown element " + std::string(element));
  return kind;
}

// The kind a formula symbol stands for: "C", "Br" (natural), "[13C]",
// "[81Br]" (one isotope), "D" and "T" (2H and 3H).
inline AtomKind atomKindOfSymbol(std::string_view symbol) {
  if (symbol == "D") return atomKind("H", 2);
  if (symbol == "T") return atomKind("H", 3);
  if (symbol.size() < 3 || symbol.front() != '[' || symbol.back() != ']') return atomKind(symbol, 0);
  std::string_view inner = symbol.substr(1, symbol.size() - 2);
  std::size_t digits = 0;
  int massNumber = 0;
  while (digits < inner.size() && digits < 4 && inner[digits] >= '0' && inner[digits] <= '9')
    massNumber = massNumber * 10 + (inner[digits++] - '0');
  if (digits == 0 || massNumber == 0 || digits == inner.size())
    throw std::invalid_argument("not an isotope label: " + std::string(symbol));
  return atomKind(inner.substr(digits), massNumber);
}

// One kind per (element, massNumber-or-0) pair, in the same order.
inline std::vector<AtomKind> atomKinds(const std::vector<std::pair<std::string, int>>& entries) {
  std::vector<AtomKind> kinds;
  kinds.reserve(entries.size());
  for (const auto& [element, massNumber] : entries) kinds.push_back(atomKind(element, massNumber));
  return kinds;
}

// ---- Patterns -------------------------------------------------------------------

struct Peak {
  double mz;
  double intensity;
};

// The most isotopologues generated for a pattern's fine structure (32 MiB
// of them). The last layer is generated whole and then trimmed to what
// reaches the total probability, so a fine structure of a million
// isotopologues may need twice as many generated. Ordinary molecules need
// far fewer (C6H12O6 7, a 5.8 kDa insulin 1,300, a 24 kDa protein 44,000); a
// formula that needs more, such as one with dozens of Cl, Br or S, gets the
// aggregated pattern instead.
inline constexpr std::size_t kMaxFinePeaks = std::size_t{1} << 21;

struct PatternOptions {
  // Fine structure is generated until this share of the distribution is
  // covered; the rest is a cloud of tiny isotopologues no instrument sees.
  double totalProbability = 0.999;
  // Merged peaks below this fraction of the highest peak are dropped.
  double relativeFloor = 1e-3;
  // When the fine structure needs more isotopologues generated than this,
  // the pattern is aggregated instead (see aggregatedPattern), in bounded
  // memory.
  std::size_t finePeakLimit = kMaxFinePeaks;
};

// The most atoms of one kind a pattern is computed for. IsoSpec memoises
// log-factorials in a table of 10^7 entries that it indexes unchecked by the
// atom count, so counts must stay well below that; a million atoms is far
// beyond any molecule whose pattern is resolved.
inline constexpr int32_t kMaxAtomsPerKind = 1000000;

namespace isotope_detail {

inline void requireCountsInRange(const std::vector<AtomKind>& kinds, const int32_t* counts) {
  bool anyAtom = false;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (counts[i] < 0) throw std::invalid_argument("negative atom count in the ion's formula");
    if (counts[i] > kMaxAtomsPerKind)
      throw std::invalid_argument("more than " + std::to_string(kMaxAtomsPerKind) + " atoms of one kind");
    anyAtom = anyAtom || counts[i] > 0;
  }
  if (!anyAtom) throw std::invalid_argument("the ion's formula has no atoms");
}

// The ion's m/z for a neutral mass: the charge's electrons are taken off (or
// added, for an anion) before dividing by |charge|; charge 0 gives the mass.
inline double ionMz(double mass, int charge) {
  if (charge == 0) return mass;
  return (mass - charge * kElectronMassCodata) / std::abs(charge);
}

// IsoSpec keeps its log-factorials in one process-wide table that it fills
// on demand; two threads must not fill it at once, so one pattern at a time
// runs IsoSpec (the interpreter lock is not held meanwhile).
inline std::mutex& isoSpecLock() {
  static std::mutex lock;
  return lock;
}

// IsoSpec's description of the formula: kinds with count 0 left out.
struct IsoSpecFormula {
  std::vector<int> isotopeNumbers, atomCounts;
  std::vector<const double*> masses, probabilities;

  IsoSpecFormula(const std::vector<AtomKind>& kinds, const int32_t* counts) {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (counts[i] == 0) continue;
      isotopeNumbers.push_back(static_cast<int>(kinds[i].masses.size()));
      atomCounts.push_back(counts[i]);
      masses.push_back(kinds[i].masses.data());
      probabilities.push_back(kinds[i].probabilities.data());
    }
  }

  IsoSpec::Iso iso() const {
    return IsoSpec::Iso(static_cast<int>(atomCounts.size()), isotopeNumbers.data(), atomCounts.data(), masses.data(),
                        probabilities.data());
  }
};

// A generous estimate of how many isotopologues cover the formula's
// distribution: per kind and minor isotope j, the counts within 3.5 standard
// deviations (1 + 7 sqrt(n p_j)), multiplied over all. It overstates real
// counts 10 to 90 times; it only keeps IsoSpec from being started on a
// formula whose per-element tables alone would fill the memory.
inline double isotopologueEstimate(const std::vector<AtomKind>& kinds, const int32_t* counts) {
  double estimate = 1.0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::vector<double>& p = kinds[i].probabilities;
    const std::size_t mostAbundant = static_cast<std::size_t>(std::max_element(p.begin(), p.end()) - p.begin());
    for (std::size_t j = 0; j < p.size(); ++j)
      if (j != mostAbundant) estimate *= 1.0 + 7.0 * std::sqrt(counts[i] * p[j]);
  }
  return estimate;
}

// IsoSpec's minimal set of isotopologues covering `totalProbability` (what
// FixedEnvelope::FromTotalProb(iso, p, optimize = true) gives, with its
// layered generator and its trim of the last layer to the most probable
// isotopologues that reach p), generated here so that it can be cancelled
// and bounded: false, with `confs` cleared, as soon as more than `limit`
// isotopologues would be needed. Masses are the neutral isotopologues'.
inline bool coveringIsotopologues(const IsoSpecFormula& formula, double totalProbability, std::size_t limit,
                                  CancelPoll& poll, std::vector<Peak>& confs) {
  confs.clear();
  auto keep = [&](const auto& generator) {
    poll();
    if (confs.size() == limit) {
      confs.clear();
      confs.shrink_to_fit();
      return false;
    }
    confs.push_back({generator.mass(), generator.prob()});
    return true;
  };
  if (totalProbability >= 1.0) {  // every isotopologue, as IsoSpec gives it for p = 1
    IsoSpec::IsoThresholdGenerator generator(formula.iso(), 0.0, true);
    while (generator.advanceToNextConfiguration())
      if (!keep(generator)) return false;
    return true;
  }
  IsoSpec::IsoLayeredGenerator generator(formula.iso(), 1000, 1000, true, std::min(totalProbability, 0.9999));
  std::size_t lastLayer = 0;
  double beforeLastLayer = 0.0, covered = 0.0;
  // IsoSpec's layer steps: each layer aims at a tenth of what is left.
  const double aboveTarget = std::log1p(-totalProbability) - 2.3025850929940455;  // ln 0.1
  bool reached = false;
  do {
    while (generator.advanceToNextConfigurationWithinLayer()) {
      if (!keep(generator)) return false;
      covered += confs.back().intensity;
      if (covered >= totalProbability) {
        reached = true;
        break;
      }
    }
    if (reached) {
      // The rest of the layer, for the trim to choose from.
      while (generator.advanceToNextConfigurationWithinLayer())
        if (!keep(generator)) return false;
      break;
    }
    lastLayer = confs.size();
    beforeLastLayer = covered;
  } while (generator.nextLayer(std::max(std::min(aboveTarget - std::log1p(-covered), -0.1), -5.0)));
  if (!reached || covered <= totalProbability) return true;
  // The last layer's most probable isotopologues that reach the target.
  auto layer = confs.begin() + static_cast<std::ptrdiff_t>(lastLayer);
  std::sort(layer, confs.end(), [](const Peak& a, const Peak& b) { return a.intensity > b.intensity; });
  double sum = beforeLastLayer;
  while (layer != confs.end() && sum < totalProbability) sum += (layer++)->intensity;
  confs.erase(layer, confs.end());
  return true;
}

// The isotopologues of the formula as (m/z, probability), sorted by m/z;
// false when more than `limit` are needed (or the formula's estimate says
// so before IsoSpec starts).
inline bool fineStructure(const std::vector<AtomKind>& kinds, const int32_t* counts, int charge,
                          double totalProbability, std::size_t limit, CancelPoll& poll, std::vector<Peak>& peaks) {
  // The estimate overstates, most (about 90 times) for the elements of nine
  // or ten isotopes, Sn and Xe: a formula within the limit stays below 128
  // times it.
  if (isotopologueEstimate(kinds, counts) > 128.0 * static_cast<double>(limit)) return false;
  const IsoSpecFormula formula(kinds, counts);
  {
    std::lock_guard<std::mutex> hold(isoSpecLock());
    if (!coveringIsotopologues(formula, totalProbability, limit, poll, peaks)) return false;
  }
  for (Peak& peak : peaks) peak.mz = ionMz(peak.mz, charge);
  std::sort(peaks.begin(), peaks.end(),
            [](const Peak& a, const Peak& b) { return a.mz < b.mz || (a.mz == b.mz && a.intensity < b.intensity); });
  return true;
}

// ---- Aggregated patterns: bounded memory for any formula

// The most bins an aggregated distribution holds; a wider one is binned
// coarser. 4096 bins of an eighth of a peak width span 512 peak widths, far
// more than the pattern of any molecule at a resolving power that separates
// its nominal peaks.
constexpr std::size_t kMaxBins = 4096;
// Bins per peak width (FWHM at the pattern's lightest mass): fine enough that
// merging at the resolving power sees the isotopologues as it would one by one.
constexpr double kBinsPerPeakWidth = 8.0;
// Bins below this fraction of the highest bin are dropped at the ends after
// each step: they lie far below any floor a pattern is shown with.
constexpr double kBinFloor = 1e-15;

// Probabilities on a grid of mass offsets: bin k covers the offsets that round
// to (first + k) * width and carries their probability and moment (the sum
// of probability * offset), so that its centroid is exact whatever the width.
struct BinnedDistribution {
  double width = 0.0;
  long long first = 0;
  std::vector<double> probability, moment;

  double centroid(std::size_t k) const { return moment[k] / probability[k]; }
};

// The bins of the offsets in [lowest, highest] at `width`, doubled until at
// most kMaxBins are needed.
inline BinnedDistribution emptyBins(double width, double lowest, double highest) {
  BinnedDistribution bins;
  bins.width = width;
  while (std::llround(highest / bins.width) - std::llround(lowest / bins.width) + 1 > static_cast<long long>(kMaxBins))
    bins.width *= 2.0;
  bins.first = std::llround(lowest / bins.width);
  const std::size_t size = static_cast<std::size_t>(std::llround(highest / bins.width) - bins.first + 1);
  bins.probability.assign(size, 0.0);
  bins.moment.assign(size, 0.0);
  return bins;
}

inline void addToBin(BinnedDistribution& bins, double offset, double probability, double moment) {
  const std::size_t k = static_cast<std::size_t>(std::llround(offset / bins.width) - bins.first);
  bins.probability[k] += probability;
  bins.moment[k] += moment;
}

// Drops the empty and negligible bins at both ends.
inline void trimBins(BinnedDistribution& bins) {
  const double highest = *std::max_element(bins.probability.begin(), bins.probability.end());
  std::size_t low = 0, high = bins.probability.size();
  while (low < high && !(bins.probability[low] > kBinFloor * highest)) ++low;
  while (high > low && !(bins.probability[high - 1] > kBinFloor * highest)) --high;
  bins.probability.assign(bins.probability.begin() + static_cast<std::ptrdiff_t>(low),
                          bins.probability.begin() + static_cast<std::ptrdiff_t>(high));
  bins.moment.assign(bins.moment.begin() + static_cast<std::ptrdiff_t>(low),
                     bins.moment.begin() + static_cast<std::ptrdiff_t>(high));
  bins.first += static_cast<long long>(low);
}

inline std::pair<double, double> centroidRange(const BinnedDistribution& bins) {
  double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
  for (std::size_t k = 0; k < bins.probability.size(); ++k) {
    if (!(bins.probability[k] > 0.0)) continue;
    lowest = std::min(lowest, bins.centroid(k));
    highest = std::max(highest, bins.centroid(k));
  }
  return {lowest, highest};
}

// The distribution of the sum of two independent offsets: every pair of bins
// adds its centroids and multiplies its probabilities, into the bin of the
// summed centroid.
inline BinnedDistribution convolve(const BinnedDistribution& a, const BinnedDistribution& b, CancelPoll& poll) {
  const auto [aLow, aHigh] = centroidRange(a);
  const auto [bLow, bHigh] = centroidRange(b);
  BinnedDistribution sum = emptyBins(std::max(a.width, b.width), aLow + bLow, aHigh + bHigh);
  for (std::size_t i = 0; i < a.probability.size(); ++i) {
    if (!(a.probability[i] > 0.0)) continue;
    const double ca = a.centroid(i);
    for (std::size_t j = 0; j < b.probability.size(); ++j) {
      poll();
      if (!(b.probability[j] > 0.0)) continue;
      const double cb = b.centroid(j);
      const double p = a.probability[i] * b.probability[j];
      addToBin(sum, ca + cb, p, p * (ca + cb));
    }
  }
  trimBins(sum);
  return sum;
}

// n atoms of one kind, offsets from n times its lightest isotope's mass,
// by squaring.
inline BinnedDistribution kindDistribution(const AtomKind& kind, int32_t n, double width, CancelPoll& poll) {
  const double lightest = *std::min_element(kind.masses.begin(), kind.masses.end());
  const double heaviest = *std::max_element(kind.masses.begin(), kind.masses.end());
  BinnedDistribution atom = emptyBins(width, 0.0, heaviest - lightest);
  for (std::size_t i = 0; i < kind.masses.size(); ++i) {
    const double offset = kind.masses[i] - lightest;
    addToBin(atom, offset, kind.probabilities[i], kind.probabilities[i] * offset);
  }
  BinnedDistribution result = emptyBins(width, 0.0, 0.0);
  result.probability[0] = 1.0;
  for (int32_t e = n; e > 0; e >>= 1) {
    if (e & 1) result = convolve(result, atom, poll);
    if (e > 1) atom = convolve(atom, atom, poll);
  }
  return result;
}

// The isotope pattern of a formula too large for its fine structure, as
// (m/z, probability) sorted by m/z: each kind's n-atom distribution on a grid
// of an eighth of the peak width at resolving power R (coarser where more
// than kMaxBins bins would be needed, and at least a 10^12th of the mass for
// R = infinity), combined by convolution. Memory and time are bounded by the
// bins, not the isotopologues; centroids and probabilities are exact sums of
// what each bin holds, and the merge at R that follows sees the same peaks as
// from the fine structure, to the width of a bin.
inline std::vector<Peak> aggregatedPattern(const std::vector<AtomKind>& kinds, const int32_t* counts, int charge,
                                           double resolution, CancelPoll& poll) {
  double base = 0.0;
  for (std::size_t i = 0; i < kinds.size(); ++i)
    if (counts[i] > 0) base += counts[i] * *std::min_element(kinds[i].masses.begin(), kinds[i].masses.end());
  const double width = std::max(base / (resolution * kBinsPerPeakWidth), base * 1e-12);
  BinnedDistribution total = emptyBins(width, 0.0, 0.0);
  total.probability[0] = 1.0;
  for (std::size_t i = 0; i < kinds.size(); ++i)
    if (counts[i] > 0) total = convolve(total, kindDistribution(kinds[i], counts[i], total.width, poll), poll);
  std::vector<Peak> peaks;
  for (std::size_t k = 0; k < total.probability.size(); ++k)
    if (total.probability[k] > 0.0) peaks.push_back({ionMz(base + total.centroid(k), charge), total.probability[k]});
  return peaks;
}

}  // namespace isotope_detail

// Merges the peaks (sorted by m/z) that an instrument of resolving power R
// cannot tell apart. Walking up in m/z, a peak joins the current merged peak
// when it lies less than mz/R (the peak width at that m/z, FWHM) above the
// merged peak's centroid; the merged peak then moves to the intensity-weighted
// centroid of its members and carries their summed intensity. R = infinity
// keeps every peak.
inline std::vector<Peak> mergeUnresolved(const std::vector<Peak>& sorted, double resolution) {
  std::vector<Peak> merged;
  for (const Peak& peak : sorted) {
    if (!merged.empty() && peak.mz - merged.back().mz < merged.back().mz / resolution) {
      Peak& open = merged.back();
      const double total = open.intensity + peak.intensity;
      open.mz = (open.mz * open.intensity + peak.mz * peak.intensity) / total;
      open.intensity = total;
    } else {
      merged.push_back(peak);
    }
  }
  return merged;
}

// Scales the highest peak to 1 and drops the peaks below `relativeFloor`.
inline std::vector<Peak> relativeToHighest(std::vector<Peak> peaks, double relativeFloor) {
  double highest = 0.0;
  for (const Peak& peak : peaks) highest = std::max(highest, peak.intensity);
  std::vector<Peak> kept;
  for (const Peak& peak : peaks)
    if (peak.intensity >= relativeFloor * highest) kept.push_back({peak.mz, peak.intensity / highest});
  return kept;
}

// The isotope pattern of the ion whose formula is `counts` (one per kind;
// adduct atoms already added and lost atoms removed) at `charge`, as the
// peaks an instrument of resolving power `resolution` shows: m/z ascending,
// highest intensity 1. From the fine structure while it needs at most
// options.finePeakLimit isotopologues generated, else aggregated:
// memory stays bounded whatever the formula. `control` is polled throughout
// (SearchCancelled when it asks to stop). Throws std::invalid_argument for a
// count below 0 or above kMaxAtomsPerKind, a formula without atoms, a
// resolution that is not positive or options out of range; std::bad_alloc
// when memory runs out.
inline std::vector<Peak> isotopePattern(const std::vector<AtomKind>& kinds, const int32_t* counts, int charge,
                                        double resolution, const PatternOptions& options, CancelPoll& poll) {
  if (!(resolution > 0.0)) throw std::invalid_argument("resolution must be positive");
  if (!(options.totalProbability > 0.0 && options.totalProbability <= 1.0))
    throw std::invalid_argument("total probability must lie in (0, 1]");
  if (!(options.relativeFloor >= 0.0 && options.relativeFloor <= 1.0))
    throw std::invalid_argument("relative floor must lie in [0, 1]");
  isotope_detail::requireCountsInRange(kinds, counts);
  std::vector<Peak> peaks;
  if (!isotope_detail::fineStructure(kinds, counts, charge, options.totalProbability, options.finePeakLimit, poll,
                                     peaks))
    peaks = isotope_detail::aggregatedPattern(kinds, counts, charge, resolution, poll);
  return relativeToHighest(mergeUnresolved(peaks, resolution), options.relativeFloor);
}

inline std::vector<Peak> isotopePattern(const std::vector<AtomKind>& kinds, const int32_t* counts, int charge,
                                        double resolution, const PatternOptions& options = {},
                                        SearchControl control = {}) {
  CancelPoll poll(control);
  return isotopePattern(kinds, counts, charge, resolution, options, poll);
}

// ---- Measured peaks -------------------------------------------------------------

enum class PeakProblem { Empty, BadMz, BadIntensity, NotSorted, FarFromQuery };

// A measured peak list that cannot be scored; what() names the problem and
// the peak, for the caller to show as it is.
class PeakListError : public std::invalid_argument {
 public:
  PeakListError(PeakProblem problem, std::size_t index, const std::string& message)
      : std::invalid_argument(message), problem_(problem), index_(index) {}
  PeakProblem problem() const { return problem_; }
  std::size_t index() const { return index_; }  // of the offending peak, 0-based

 private:
  PeakProblem problem_;
  std::size_t index_;
};

// Measured peaks ready for scoring: m/z ascending, intensities summing to 1.
struct MeasuredPattern {
  std::vector<Peak> peaks;
  double highest = 0.0;  // the highest normalised intensity
};

namespace isotope_detail {

inline std::string peakName(std::size_t index) { return "peak " + std::to_string(index + 1); }

inline void checkPeak(const Peak* peaks, std::size_t i) {
  const Peak& peak = peaks[i];
  if (!(std::isfinite(peak.mz) && peak.mz > 0.0))
    throw PeakListError(PeakProblem::BadMz, i, peakName(i) + ": m/z must be a positive finite number");
  if (!(std::isfinite(peak.intensity) && peak.intensity > 0.0))
    throw PeakListError(PeakProblem::BadIntensity, i,
                        peakName(i) + ": intensity must be a positive finite number, got " +
                            std::to_string(peak.intensity));
  if (i > 0 && !(peak.mz > peaks[i - 1].mz))
    throw PeakListError(PeakProblem::NotSorted, i,
                        "peaks are not sorted by m/z: " + peakName(i) + " (m/z " + std::to_string(peak.mz) +
                            ") does not follow m/z " + std::to_string(peaks[i - 1].mz));
}

// The intensities divided by their sum. Finite intensities may still sum
// beyond the largest double (two of 1e308): their sum is then taken over the
// intensities relative to the highest, which cannot overflow. Any sum that
// does not overflow is divided by as it is, so that these shares stay
// bit-identical to a plain sum's.
inline std::vector<double> intensityShares(const Peak* peaks, std::size_t count) {
  double total = 0.0;
  for (std::size_t i = 0; i < count; ++i) total += peaks[i].intensity;
  std::vector<double> shares(count);
  if (std::isfinite(total)) {
    for (std::size_t i = 0; i < count; ++i) shares[i] = peaks[i].intensity / total;
    return shares;
  }
  double highest = 0.0;
  for (std::size_t i = 0; i < count; ++i) highest = std::max(highest, peaks[i].intensity);
  double scaledTotal = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    shares[i] = peaks[i].intensity / highest;
    scaledTotal += shares[i];
  }
  for (double& share : shares) share /= scaledTotal;
  return shares;
}

}  // namespace isotope_detail

// Checks and normalises measured peaks (any intensity unit; the first is the
// monoisotopic peak). The first peak must lie within `firstPeakWindow` (m/z
// units; the search's tolerance is the natural choice) of `queryMz`. Throws
// PeakListError.
inline MeasuredPattern measuredPattern(const Peak* peaks, std::size_t count, double queryMz,
                                       double firstPeakWindow) {
  if (count == 0) throw PeakListError(PeakProblem::Empty, 0, "no peaks given: at least the monoisotopic peak is needed");
  for (std::size_t i = 0; i < count; ++i) isotope_detail::checkPeak(peaks, i);
  if (!(std::fabs(peaks[0].mz - queryMz) <= firstPeakWindow))
    throw PeakListError(PeakProblem::FarFromQuery, 0,
                        "the first peak (m/z " + std::to_string(peaks[0].mz) + ") is not within " +
                            std::to_string(firstPeakWindow) + " of the query m/z " + std::to_string(queryMz));
  MeasuredPattern measured;
  const std::vector<double> shares = isotope_detail::intensityShares(peaks, count);
  for (std::size_t i = 0; i < count; ++i) {
    measured.peaks.push_back({peaks[i].mz, shares[i]});
    measured.highest = std::max(measured.highest, shares[i]);
  }
  return measured;
}

// ---- Scores ---------------------------------------------------------------------

enum class IntensityModel { Normal, LogNormal };

// Every figure of the isotope score. The defaults are those of orbitrap();
// qtof() widens the mass deviation and lowers the resolving power.
struct ScoreSettings {
  // Standard deviation of a peak's m/z, ppm of the m/z; doubled for peaks
  // weaker than `weakPeak` of the highest measured peak, whose centroids
  // scatter more.
  double massPpm = 2.0;
  double weakPeak = 0.1;
  // Intensities are compared normalised to sum 1 over the measured peaks.
  // Normal model: variance absoluteSigma^2 + (relativeSigma * predicted)^2.
  // Log-normal model: ln erfc(|ln(predicted / observed)| / (sqrt2 logSigma)).
  // Log-normal by default: measured intensities scatter by a share of their
  // own size, which the normal model's absolute sigma overstates for the
  // weak M+1 and M+2 peaks that tell formulas apart.
  IntensityModel intensityModel = IntensityModel::LogNormal;
  double relativeSigma = 0.1;
  double absoluteSigma = 0.03;
  double logSigma = 0.1;
  // Score lost per unit of normalised intensity by a predicted peak at or
  // above `noiseFloor` (fraction of the highest measured peak) that no
  // measured peak explains, and by a measured peak no predicted peak explains.
  double missingPeakPenalty = 50.0;
  double noiseFloor = 0.01;
  // A measured peak at no isotopic offset from the first (see strayPeaks) is
  // one no isotopologue of any formula explains: noise, or a peak of another
  // ion. It costs missingPeakPenalty per unit of intensity as any unexplained
  // peak, but at most strayPeakPenalty, and it is left out of the intensity
  // normalisation and of the pre-score's nominal pattern, so that it moves
  // every candidate's score alike and cannot reorder them.
  double strayPeakPenalty = 3.0;
  // A predicted peak explains the nearest measured peak within
  // max(mz / resolution, matchSigmas * sigma of that peak).
  double matchSigmas = 5.0;
  // The predicted pattern: resolving power (m / FWHM at the pattern's m/z),
  // generation depth and the floor below which predicted peaks are ignored.
  double resolution = 60000.0;
  PatternOptions pattern;
  // Batch scoring: the fine structure is computed for the candidates whose
  // pre-score lies within `prescoreMargin` of the best pre-score, at most
  // `fineStructureCandidates` of them (the best by pre-score).
  double prescoreMargin = 50.0;
  std::size_t fineStructureCandidates = 100;

  // Orbitrap data: 2 ppm, R = 60000 (about 120000 at m/z 200 scaled to the
  // m/z of a small molecule's pattern).
  static ScoreSettings orbitrap() { return {}; }
  // Q-TOF data: 10 ppm, R = 20000.
  static ScoreSettings qtof() {
    ScoreSettings settings;
    settings.massPpm = 10.0;
    settings.resolution = 20000.0;
    return settings;
  }
};

namespace isotope_detail {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kPi = 3.14159265358979323846;

// ln erfc(x) for x >= 0, without erfc's underflow far in the tail (from
// x = 26.6 on erfc is below the smallest double): from x = 20 on, the
// asymptotic series erfc(x) = exp(-x^2) / (x sqrt(pi)) (1 - 1/(2x^2) +
// 3/(4x^4)), whose first omitted term, 15/(8x^6), is below 3e-8 there.
inline double logErfc(double x) {
  if (x < 20.0) return std::log(std::erfc(x));
  const double inverse2 = 1.0 / (x * x);
  return -x * x - std::log(x * std::sqrt(kPi)) + std::log(1.0 - 0.5 * inverse2 + 0.75 * inverse2 * inverse2);
}

inline double massSigma(const Peak& measured, double highest, const ScoreSettings& s) {
  const double sigma = s.massPpm * 1e-6 * measured.mz;
  return measured.intensity < s.weakPeak * highest ? 2.0 * sigma : sigma;
}

inline double massTerm(double deviation, double sigma) { return logErfc(std::fabs(deviation) / (kSqrt2 * sigma)); }

inline double intensityTerm(double predicted, double observed, const ScoreSettings& s) {
  if (s.intensityModel == IntensityModel::LogNormal)
    return logErfc(std::fabs(std::log(predicted / observed)) / (kSqrt2 * s.logSigma));
  const double variance = s.absoluteSigma * s.absoluteSigma + s.relativeSigma * s.relativeSigma * predicted * predicted;
  const double deviation = predicted - observed;
  return -deviation * deviation / (2.0 * variance) - 0.5 * std::log(2.0 * kPi * variance);
}

// Per nominal unit of mass shift, the mass an isotopologue gains lies within
// these bounds: 15N/14N (0.99703 u) is the lightest heavier isotope per
// unit, 2H/1H (1.00628 u) the heaviest; any mixture of them lies between.
constexpr double kLeastShiftPerUnit = 0.996;
constexpr double kMostShiftPerUnit = 1.0065;

// The match window of a measured peak (m/z units): a predicted peak within
// it may explain the peak.
inline double matchWindow(const Peak& peak, double highest, const ScoreSettings& s) {
  return std::max(peak.mz / s.resolution, s.matchSigmas * massSigma(peak, highest, s));
}

// The predicted intensity and centroid that explain one measured peak.
struct Explanation {
  double intensity = 0.0;
  double weightedMz = 0.0;
};

// The index of the measured peak nearest to `mz` within its match window, or
// `peaks.size()` if none is near enough.
inline std::size_t nearestMeasured(const MeasuredPattern& measured, double mz, const ScoreSettings& s) {
  const std::vector<Peak>& peaks = measured.peaks;
  auto above = std::lower_bound(peaks.begin(), peaks.end(), mz, [](const Peak& p, double m) { return p.mz < m; });
  std::size_t best = peaks.size();
  double bestDistance = std::numeric_limits<double>::infinity();
  for (auto it = above == peaks.begin() ? above : above - 1; it != peaks.end() && it <= above; ++it) {
    const double distance = std::fabs(it->mz - mz);
    if (distance <= matchWindow(*it, measured.highest, s) && distance < bestDistance) {
      best = static_cast<std::size_t>(it - peaks.begin());
      bestDistance = distance;
    }
  }
  return best;
}

// What a measured peak that nothing explains costs.
inline double unexplainedPeakPenalty(const Peak& peak, bool stray, const ScoreSettings& s) {
  const double penalty = s.missingPeakPenalty * peak.intensity;
  return stray ? std::min(penalty, s.strayPeakPenalty) : penalty;
}

// Per-peak terms over measured peaks and their explanations, with the
// predicted intensities scaled by `scale` onto the measured normalisation.
inline double explainedPeaksTerm(const MeasuredPattern& measured, const std::vector<Explanation>& explanations,
                                 const std::vector<char>& stray, double scale, const ScoreSettings& s) {
  double score = 0.0;
  for (std::size_t j = 0; j < measured.peaks.size(); ++j) {
    const Peak& peak = measured.peaks[j];
    const Explanation& e = explanations[j];
    if (e.intensity == 0.0) {
      score -= unexplainedPeakPenalty(peak, stray[j] != 0, s);
      continue;
    }
    score += massTerm(e.weightedMz / e.intensity - peak.mz, massSigma(peak, measured.highest, s));
    score += intensityTerm(e.intensity * scale, peak.intensity, s);
  }
  return score;
}

// The factor that puts the predicted intensities of the explanations onto
// the measured ones. The normal model takes `sumScale`, which makes the
// explained intensities sum to the measured share that is not stray (a stray
// peak must not make every isotopic peak look weak). The log-normal model
// takes its maximum-likelihood factor, the geometric mean of measured over
// predicted: the scale is unknown, and fixing it by the sum would pass the
// noise of the strong monoisotopic peak on to every weak peak's ratio, the
// very ratios that tell formulas apart.
inline double intensityScale(const MeasuredPattern& measured, const std::vector<Explanation>& explanations,
                             double sumScale, const ScoreSettings& s) {
  if (s.intensityModel != IntensityModel::LogNormal) return sumScale;
  double logRatios = 0.0;
  std::size_t explained = 0;
  for (std::size_t j = 0; j < measured.peaks.size(); ++j) {
    if (explanations[j].intensity == 0.0) continue;
    logRatios += std::log(measured.peaks[j].intensity / explanations[j].intensity);
    ++explained;
  }
  return std::exp(logRatios / static_cast<double>(explained));
}

}  // namespace isotope_detail

// Throws std::invalid_argument naming the first setting out of its range
// (the pattern's own options are checked by isotopePattern).
// Errors name the settings as the Python package spells them.
inline void checkSettings(const ScoreSettings& s) {
  struct Positive {
    const char* name;
    double value;
  };
  const Positive positives[] = {{"mass_ppm", s.massPpm},         {"relative_sigma", s.relativeSigma},
                                {"absolute_sigma", s.absoluteSigma}, {"log_sigma", s.logSigma},
                                {"match_sigmas", s.matchSigmas},   {"resolution", s.resolution}};
  for (const Positive& p : positives)
    if (!(p.value > 0.0)) throw std::invalid_argument(std::string(p.name) + " must be positive");
  struct NonNegative {
    const char* name;
    double value;
  };
  const NonNegative nonNegatives[] = {{"weak_peak", s.weakPeak},
                                      {"missing_peak_penalty", s.missingPeakPenalty},
                                      {"stray_peak_penalty", s.strayPeakPenalty},
                                      {"noise_floor", s.noiseFloor},
                                      {"prescore_margin", s.prescoreMargin}};
  for (const NonNegative& n : nonNegatives)
    if (!(n.value >= 0.0)) throw std::invalid_argument(std::string(n.name) + " must not be negative");
  if (std::isinf(s.massPpm) || std::isinf(s.absoluteSigma) || std::isinf(s.missingPeakPenalty) ||
      std::isinf(s.strayPeakPenalty))
    throw std::invalid_argument(
        "mass_ppm, absolute_sigma, missing_peak_penalty and stray_peak_penalty must be finite");
}

// Per measured peak, whether it is stray: no isotopologue of any ion of
// `charge` lies within its match window, because its mass shift from the
// first peak (times |charge|) is farther than the window from every span
// [k * 0.996, k * 1.0065] of k whole isotope steps. A peak at M+0.5, M+1.47
// or M+1.7 is stray; the first peak never is.
inline std::vector<char> strayPeaks(const MeasuredPattern& measured, int charge, const ScoreSettings& s) {
  using namespace isotope_detail;
  const double perUnit = std::max(1, std::abs(charge));
  std::vector<char> stray(measured.peaks.size(), 0);
  const double firstMz = measured.peaks.empty() ? 0.0 : measured.peaks.front().mz;
  for (std::size_t j = 1; j < measured.peaks.size(); ++j) {
    const Peak& peak = measured.peaks[j];
    const double shift = (peak.mz - firstMz) * perUnit;
    const double window = matchWindow(peak, measured.highest, s) * perUnit;
    // The span of k steps is 0.0105 k wide, less than a step for any
    // pattern measured (k below 90): only the nearest whole step and its
    // neighbours can hold the shift.
    const double steps = std::round(shift);
    bool isotopic = false;
    for (double k = std::max(0.0, steps - 1.0); k <= steps + 1.0 && !isotopic; k += 1.0)
      isotopic = shift >= k * kLeastShiftPerUnit - window && shift <= k * kMostShiftPerUnit + window;
    stray[j] = isotopic ? 0 : 1;
  }
  return stray;
}

// How a predicted pattern fits the measured peaks.
struct PatternFit {
  // The isotope score, a log-likelihood (higher is better); -infinity if no
  // measured peak is explained.
  double score = -std::numeric_limits<double>::infinity();
  // The share of the measured intensity in peaks the pattern explains.
  double explained = 0.0;
};

// The fit (see scorePattern) of a predicted pattern against measured peaks
// whose stray peaks (strayPeaks) are marked in `stray`.
inline PatternFit fitPattern(const std::vector<Peak>& predicted, const MeasuredPattern& measured,
                             const std::vector<char>& stray, const ScoreSettings& s) {
  using namespace isotope_detail;
  std::vector<Explanation> explanations(measured.peaks.size());
  std::vector<double> unexplained;
  double explainedTotal = 0.0;
  for (const Peak& peak : predicted) {
    const std::size_t j = nearestMeasured(measured, peak.mz, s);
    if (j == measured.peaks.size()) {
      unexplained.push_back(peak.intensity);
      continue;
    }
    explanations[j].intensity += peak.intensity;
    explanations[j].weightedMz += peak.mz * peak.intensity;
    explainedTotal += peak.intensity;
  }
  PatternFit fit;
  if (explainedTotal == 0.0) return fit;
  double strayShare = 0.0;
  for (std::size_t j = 0; j < measured.peaks.size(); ++j) {
    if (explanations[j].intensity > 0.0) fit.explained += measured.peaks[j].intensity;
    if (stray[j] && explanations[j].intensity == 0.0) strayShare += measured.peaks[j].intensity;
  }
  // The measured shares sum to 1 only up to rounding: a share is never above it.
  fit.explained = std::min(fit.explained, 1.0);
  const double scale = intensityScale(measured, explanations, (1.0 - strayShare) / explainedTotal, s);
  double score = explainedPeaksTerm(measured, explanations, stray, scale, s);
  for (double intensity : unexplained)
    if (intensity * scale >= s.noiseFloor * measured.highest) score -= s.missingPeakPenalty * intensity * scale;
  fit.score = score;
  return fit;
}

// The isotope score (a log-likelihood; higher is better) of a predicted
// pattern (from isotopePattern) against measured peaks of an ion of
// `charge`. Each predicted peak explains the nearest measured peak within its
// match window; several predicted peaks that explain the same measured peak
// act as one, at their centroid. Predicted intensities are scaled onto the
// measured ones (see intensityScale). The score
// sums, over measured peaks, the mass term of the m/z deviation (the
// monoisotopic peak's included) and the intensity term, or the missing-peak
// penalty if nothing explains the peak (bounded for a stray peak), and the
// missing-peak penalty of every unexplained predicted peak at or above the
// noise floor. -infinity if no measured peak is explained.
inline double scorePattern(const std::vector<Peak>& predicted, const MeasuredPattern& measured, int charge,
                           const ScoreSettings& s) {
  return fitPattern(predicted, measured, strayPeaks(measured, charge, s), s).score;
}

// The isotope score of one candidate ion (counts per kind, adduct included).
inline double isotopeScore(const std::vector<AtomKind>& kinds, const int32_t* counts, int charge,
                           const MeasuredPattern& measured, const ScoreSettings& s, CancelPoll& poll) {
  checkSettings(s);
  return scorePattern(isotopePattern(kinds, counts, charge, s.resolution, s.pattern, poll), measured, charge, s);
}

inline double isotopeScore(const std::vector<AtomKind>& kinds, const int32_t* counts, int charge,
                           const MeasuredPattern& measured, const ScoreSettings& s, SearchControl control = {}) {
  CancelPoll poll(control);
  return isotopeScore(kinds, counts, charge, measured, s, poll);
}

// ---- Batch scoring --------------------------------------------------------------

namespace isotope_detail {

// The pre-score works on nominal patterns: M, M+1, ... M+9, enough for four
// Br (M+8) with a peak to spare. Each nominal peak carries its abundance
// relative to M and the abundance-weighted sum of its isotopologues' mass
// shifts from M (u), which gives its centroid.
constexpr int kNominalPeaks = 10;
struct NominalAbundances {
  std::array<double, kNominalPeaks> abundance{};
  std::array<double, kNominalPeaks> shiftMoment{};
};

// a * b, truncated at `peaks` (at most kNominalPeaks), into a: the product
// of the ratio polynomials of two atom groups, whose mass shifts add.
inline void multiplyInto(NominalAbundances& a, const NominalAbundances& b, int peaks = kNominalPeaks) {
  for (int j = peaks - 1; j >= 0; --j) {
    double abundance = 0.0, moment = 0.0;
    for (int i = 0; i <= j; ++i) {
      abundance += a.abundance[i] * b.abundance[j - i];
      moment += a.shiftMoment[i] * b.abundance[j - i] + a.abundance[i] * b.shiftMoment[j - i];
    }
    a.abundance[j] = abundance;
    a.shiftMoment[j] = moment;
  }
}

// One kind's nominal abundances for n atoms: the n-th power of its one-atom
// polynomial (the isotopes' probabilities relative to the monoisotopic one,
// at their nominal offsets; isotopes lighter than the monoisotopic one, as
// 54Fe, are left out). Powers up to kCachedPowers are kept as they are asked
// for; larger ones are computed by squaring.
class KindNominal {
 public:
  explicit KindNominal(const AtomKind& kind) {
    const std::size_t mono = static_cast<std::size_t>(
        std::max_element(kind.probabilities.begin(), kind.probabilities.end()) - kind.probabilities.begin());
    monoMass_ = kind.masses[mono];
    single_ = one();
    plain_ = true;
    for (std::size_t i = 0; i < kind.masses.size(); ++i) {
      const long offset = std::lround(kind.masses[i] - monoMass_);
      if (offset <= 0 || offset >= kNominalPeaks) continue;
      const double ratio = kind.probabilities[i] / kind.probabilities[mono];
      single_.abundance[offset] += ratio;
      single_.shiftMoment[offset] += ratio * (kind.masses[i] - monoMass_);
      plain_ = false;
    }
    powers_.push_back(one());
  }

  double monoMass() const { return monoMass_; }
  bool plain() const { return plain_; }  // no heavier isotope: every power is 1

  const NominalAbundances& power(int32_t n) {
    if (n < kCachedPowers) {
      while (static_cast<int32_t>(powers_.size()) <= n) {
        NominalAbundances next = powers_.back();
        multiplyInto(next, single_);
        powers_.push_back(next);
      }
      return powers_[static_cast<std::size_t>(n)];
    }
    large_ = one();
    NominalAbundances square = single_;
    for (int32_t e = n; e > 0; e >>= 1) {
      if (e & 1) multiplyInto(large_, square);
      const NominalAbundances factor = square;
      multiplyInto(square, factor);
    }
    return large_;
  }

 private:
  static constexpr int32_t kCachedPowers = 4096;
  static NominalAbundances one() {
    NominalAbundances unit;
    unit.abundance[0] = 1.0;
    return unit;
  }

  double monoMass_ = 0.0;
  NominalAbundances single_;
  bool plain_ = true;
  std::vector<NominalAbundances> powers_;
  NominalAbundances large_;
};

// The monoisotopic mass and nominal abundances of a formula, up to `peaks`.
struct NominalFormula {
  double monoMass = 0.0;
  NominalAbundances peaks;
};

inline NominalFormula nominalFormula(std::vector<KindNominal>& kinds, const int32_t* counts,
                                     int peaks = kNominalPeaks) {
  NominalFormula formula;
  bool unit = true;  // the product so far is 1: the first factor is copied
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (counts[i] == 0) continue;
    formula.monoMass += counts[i] * kinds[i].monoMass();
    if (kinds[i].plain()) continue;
    if (unit) {
      formula.peaks = kinds[i].power(counts[i]);
      unit = false;
    } else {
      multiplyInto(formula.peaks, kinds[i].power(counts[i]), peaks);
    }
  }
  if (unit) formula.peaks.abundance[0] = 1.0;
  return formula;
}

// The measured peaks merged by nominal offset from the first (summed
// intensity, intensity-weighted m/z), normalised to sum 1 over the offsets
// below kNominalPeaks; intensity 0 where nothing was measured. Stray peaks
// are left out (a peak at M+0.5 would otherwise shift the M+1 centroid by
// tenths of a unit and drop the right formula from the shortlist); what they
// cost, the same for every candidate, is `strayPenalty`.
// `predicted` is how many nominal peaks the pre-score predicts: two past the
// last measured one, for the missing-peak penalty.
struct NominalPattern {
  std::array<Peak, kNominalPeaks> peaks{};
  double highest = 0.0;
  int predicted = 0;
  double strayPenalty = 0.0;
};

inline NominalPattern nominalPattern(const MeasuredPattern& measured, const std::vector<char>& stray, int charge,
                                     const ScoreSettings& s) {
  NominalPattern nominal;
  const double firstMz = measured.peaks.front().mz, perUnit = std::max(1, std::abs(charge));
  double total = 0.0;
  for (std::size_t j = 0; j < measured.peaks.size(); ++j) {
    const Peak& peak = measured.peaks[j];
    if (stray[j]) {
      nominal.strayPenalty += unexplainedPeakPenalty(peak, true, s);
      continue;
    }
    const long offset = std::lround((peak.mz - firstMz) * perUnit);
    if (offset >= kNominalPeaks) break;
    nominal.peaks[offset].mz += peak.mz * peak.intensity;
    nominal.peaks[offset].intensity += peak.intensity;
    nominal.predicted = std::min(kNominalPeaks, static_cast<int>(offset) + 3);
    total += peak.intensity;
  }
  for (Peak& peak : nominal.peaks) {
    if (peak.intensity > 0.0) peak.mz /= peak.intensity;
    peak.intensity /= total;
    nominal.highest = std::max(nominal.highest, peak.intensity);
  }
  return nominal;
}

inline bool isFormula(const int32_t* counts, std::size_t width) {
  bool anyAtom = false;
  for (std::size_t i = 0; i < width; ++i) {
    if (counts[i] < 0 || counts[i] > kMaxAtomsPerKind) return false;
    anyAtom = anyAtom || counts[i] > 0;
  }
  return anyAtom;
}

// The pre-score of an ion with `counts` (adduct included): the full score's
// terms on nominal patterns, the predicted one from the kinds' nominal
// abundances (no fine structure, no resolving power) up to two peaks past the
// last measured one, each predicted nominal peak matched to the measured one
// at its offset; -infinity for counts that are no formula.
inline double prescore(std::vector<KindNominal>& kinds, const int32_t* counts, int charge,
                       const NominalPattern& nominal, const ScoreSettings& s) {
  if (!isFormula(counts, kinds.size())) return -std::numeric_limits<double>::infinity();
  const NominalFormula formula = nominalFormula(kinds, counts, nominal.predicted);
  const NominalAbundances& predicted = formula.peaks;
  double explained = 0.0;
  for (int k = 0; k < nominal.predicted; ++k)
    if (nominal.peaks[k].intensity > 0.0) explained += predicted.abundance[k];
  if (explained == 0.0) return -std::numeric_limits<double>::infinity();
  double score = -nominal.strayPenalty;
  for (int k = 0; k < nominal.predicted; ++k) {
    const Peak& observed = nominal.peaks[k];
    const double p = predicted.abundance[k] / explained;
    if (observed.intensity == 0.0) {
      if (p >= s.noiseFloor * nominal.highest) score -= s.missingPeakPenalty * p;
    } else if (p == 0.0) {
      score -= s.missingPeakPenalty * observed.intensity;
    } else {
      const double mz = ionMz(formula.monoMass + predicted.shiftMoment[k] / predicted.abundance[k], charge);
      score += massTerm(mz - observed.mz, massSigma(observed, nominal.highest, s));
      score += intensityTerm(p, observed.intensity, s);
    }
  }
  return score;
}

// The candidates that get the fine structure: by pre-score, best first (ties
// by candidate order), within the margin of the best and at most the cap.
inline std::vector<std::size_t> shortlist(const std::vector<double>& prescores, const ScoreSettings& s) {
  std::vector<std::size_t> order(prescores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto better = [&](std::size_t a, std::size_t b) {
    return prescores[a] > prescores[b] || (prescores[a] == prescores[b] && a < b);
  };
  const std::size_t cap = std::min(order.size(), s.fineStructureCandidates);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(cap), order.end(), better);
  order.resize(cap);
  while (!order.empty() && !(prescores[order.back()] >= prescores[order.front()] - s.prescoreMargin))
    order.pop_back();
  return order;
}

}  // namespace isotope_detail

// Candidate ions as the search returns them: `rows` rows of `width` counts
// (one per kind), row-major; `adduct` (width counts, may be negative for lost
// atoms) is added to every row to give the ion.
struct CandidateRows {
  const int32_t* counts = nullptr;
  std::size_t rows = 0;
  std::size_t width = 0;
  const int32_t* adduct = nullptr;  // nullptr: no adduct
};

struct BatchScores {
  // Per candidate, in candidate order: the isotope score for the shortlisted
  // candidates, -infinity for the others and for rows that are no ion (a
  // count below 0 or above kMaxAtomsPerKind once the adduct is added, or no
  // atoms).
  std::vector<double> score;
  // The pre-score of every candidate, to order those without a full score.
  std::vector<double> prescore;
  // The share of the measured intensity the candidate's pattern explains,
  // for the shortlisted candidates; NaN for the others.
  std::vector<double> explained;
};

// Scores every candidate against the measured peaks: pre-scores for all,
// fine-structure scores for the shortlist (see ScoreSettings). `control` is
// polled throughout (SearchCancelled when it asks to stop).
inline BatchScores scoreCandidates(const std::vector<AtomKind>& kinds, const CandidateRows& candidates, int charge,
                                   const MeasuredPattern& measured, const ScoreSettings& s,
                                   SearchControl control = {}) {
  using namespace isotope_detail;
  if (candidates.width != kinds.size()) throw std::invalid_argument("one atom kind per count column expected");
  checkSettings(s);
  std::vector<KindNominal> nominalKinds(kinds.begin(), kinds.end());
  const std::vector<char> stray = strayPeaks(measured, charge, s);
  const NominalPattern nominal = nominalPattern(measured, stray, charge, s);

  BatchScores out;
  out.score.assign(candidates.rows, -std::numeric_limits<double>::infinity());
  out.prescore.resize(candidates.rows);
  out.explained.assign(candidates.rows, std::numeric_limits<double>::quiet_NaN());
  std::vector<int32_t> ion(kinds.size());
  auto ionOf = [&](std::size_t row) {
    const int32_t* counts = candidates.counts + row * candidates.width;
    for (std::size_t i = 0; i < ion.size(); ++i) {
      const int64_t n = int64_t{counts[i]} + (candidates.adduct ? candidates.adduct[i] : 0);
      // A count beyond 32 bits is no ion either; -1 makes the row one.
      ion[i] = n < 0 || n > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(n);
    }
    return ion.data();
  };
  CancelPoll poll(control);
  for (std::size_t row = 0; row < candidates.rows; ++row) {
    poll();
    out.prescore[row] = prescore(nominalKinds, ionOf(row), charge, nominal, s);
  }
  for (std::size_t row : shortlist(out.prescore, s)) {
    if (!std::isfinite(out.prescore[row])) continue;
    const PatternFit fit =
        fitPattern(isotopePattern(kinds, ionOf(row), charge, s.resolution, s.pattern, poll), measured, stray, s);
    out.score[row] = fit.score;
    out.explained[row] = fit.explained;
  }
  return out;
}

}  // namespace sumforms
