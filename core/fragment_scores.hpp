// The score terms of a fragmentation tree, in nats (log-likelihood ratios of
// "explained by this fragment" against "noise" or "any loss"), after the
// published SIRIUS scoring (Böcker & Rasche 2008; Dührkop & Böcker 2016).
// Every parameter and its source is listed in the README's MS/MS section.
//
// A node (a peak explained by a fragment formula) scores its m/z deviation,
// its intensity against a Pareto noise model, a radical penalty, the
// per-node tree-size term, how unlikely its match was by chance (the
// caller counts the candidate's subformulas near the peak) and, for a lipid
// head-group ion, the head-group log-odds; an edge (a loss: parent minus
// child) scores the loss mass against a log-normal, the common-loss
// log-odds, the implausible and radical losses.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/alphabet.hpp"

namespace sumforms {

struct LossOdds {
  const char* formula;
  double score;
};

// Log-odds of losses seen often in fragmentation trees (SIRIUS 2016
// profile), with the halogen, sulfur and phosphorus losses of SIRIUS's
// default profile: the hydrogen halides, the halogen radicals (which an
// aromatic halide loses as readily), I2, HPO3, HPO2S, S and H2SO4.
inline const std::vector<LossOdds>& commonLosses() {
  static const std::vector<LossOdds> losses = {
      {"H2O", 4.17},  {"CO", 3.17},  {"CH3", 4.24}, {"NH3", 3.11},     {"HCl", 2.31},
      {"C2H4", 1.71}, {"CO2", 0.34}, {"C6H10O5", 1.97}, {"H3PO4", 0.16},
      {"HF", 2.99},   {"HBr", 2.71}, {"HI", 4.31},  {"I2", 5.88},      {"Cl", 1.88},
      {"Br", 3.11},   {"I", 4.76},   {"HO3P", 1.37}, {"HO2PS", 1.73},  {"S", 0.73},
      {"H2O4S", 0.16},
  };
  return losses;
}

// Two common losses on one edge (H2O + CO, H2O twice), the fragment between
// them not observed, score as a common loss: the edge takes the weaker
// loss's own edge score (mass term and log-odds) plus this, where that beats
// its own (SIRIUS's default profile; Dührkop & Böcker 2016).
constexpr double kCombinedLossPenalty = -1.0;

// Losses that fragmentation trees of known compounds show far less often
// than their mass predicts (SIRIUS: probability 0.01).
inline const std::vector<const char*>& implausibleLosses() {
  static const std::vector<const char*> losses = {"C2O", "C4O", "C3H2", "C5H2", "C7H2", "N", "C"};
  return losses;
}

// Radical losses that are common (methyl, the halogens, hydroxyl, hydrogen),
// which pay the small common-radical penalty instead of the radical one.
inline const std::vector<const char*>& commonRadicalLosses() {
  static const std::vector<const char*> losses = {"H", "CH3", "OH", "Cl", "Br", "I", "NO", "NO2", "CH3O"};
  return losses;
}

// Losses of halogens, sulfur and phosphorus that their compounds show as a
// rule (hydrogen halides, the halogen radicals, H2S, the sulfur and
// phosphorus oxides and acids, methanethiol): these carry no hetero-loss
// penalty, so a compound's own hetero atoms can leave the way they do.
inline const std::vector<const char*>& knownHeteroLosses() {
  static const std::vector<const char*> losses = {"HF",  "HCl",  "HBr",   "HI",   "Cl",    "Br",   "I",
                                                  "H2S", "CH4S", "SO2",   "SO3",  "H2SO4", "HPO3", "H3PO4"};
  return losses;
}

// The head groups of glycerophospholipids: the ions their collision spectra
// show as a rule and the losses they show, from the precursor, in turn
// (Hsu & Turk, J. Chromatogr. B 2009; Pulfer & Murphy, Mass Spectrom. Rev.
// 2003; the LIPID MAPS fragment lists). Ions as their atoms, by polarity.
// The phosphate anions are what any phosphate ester gives (nucleotides and
// sugar phosphates too); the cations and the losses tell a phospholipid, and
// only where the rest of it can hold a fatty acyl chain: at least
// kAcylChainCarbons carbons beside the head group (the cation's remainder,
// or the fragment left by the loss). Otherwise a small compound's wrong
// formula with P and N would earn them on a peak of its own (a 184.073 for
// phosphocholine beside strychnine's C12H10NO+ at 184.076). A loss counts
// only from a parent that holds the phosphate (in the loss or the fragment
// left): serine less water and trimethylamine are common losses of
// compounds without any.
struct HeadGroupIon {
  const char* formula;
  int sign;  // the ion's charge sign
};

inline const std::vector<HeadGroupIon>& headGroupIons() {
  static const std::vector<HeadGroupIon> ions = {
      {"O3P", -1},        // PO3-, 78.959: any phosphate
      {"H2O4P", -1},      // H2PO4-, 96.970
      {"C3H6O5P", -1},    // glycerophosphate - H2O, 152.996: PA, PG, PI, PS
      {"C3H8O6P", -1},    // glycerophosphate, 171.006: PG
      {"C2H7NO4P", -1},   // ethanolamine phosphate, 140.012: PE
      {"C5H11NO5P", -1},  // glycerophosphoethanolamine - H2O, 196.038: PE
      {"C6H8O7P", -1},    // inositol phosphate - 2 H2O, 223.001: PI
      {"C6H10O8P", -1},   // inositol phosphate - H2O, 241.012: PI
      {"C6H12O9P", -1},   // inositol phosphate, 259.022: PI
      {"C9H16O10P", -1},  // glycerophosphoinositol - H2O, 315.049: PI
      {"C5H15NO4P", 1},   // phosphocholine, 184.073: PC, SM
      {"C5H14NO", 1},     // choline, 104.107: PC
      {"C2H9NO4P", 1},    // ethanolamine phosphate, 142.026: PE
  };
  return ions;
}

constexpr int32_t kAcylChainCarbons = 12;  // the shortest common chains, lauroyl

inline const std::vector<const char*>& headGroupLosses() {
  static const std::vector<const char*> losses = {
      "C5H14NO4P",  // phosphocholine, 183.066: PC [M+Na]+, SM
      "C3H9N",      // trimethylamine, 59.073: PC [M+Na]+
      "C2H8NO4P",   // ethanolamine phosphate, 141.019: PE [M+H]+
      "C3H8NO6P",   // serine phosphate, 185.009: PS [M+H]+
      "C3H5NO2",    // serine - H2O, 87.032: PS [M-H]-
  };
  return losses;
}

struct FragmentScoreSettings {
  // m/z deviation: ln erfc(|dm| / (sigma * sqrt 2)), sigma the wider of these.
  double sigmaPpm = 5.0;
  double sigmaAbsolute = 0.001;
  // The tree's own deviation sigma is estimated with this many
  // pseudo-deviations at sigma (see deviationConsistency). 0: off.
  double deviationPriorPeaks = 0.0;
  // Noise: Pareto(xmin = noise floor) with its shape fitted at the median
  // relative intensity; beta keeps the base peak's score finite.
  double noiseFloor = 0.002;
  double noiseBeta = 1e-5;
  double noiseShape = 0.0;  // > 0: this shape instead of the fitted one
  // Loss mass: ln LogNormal(mass; mu, sigma^2) + offset.
  double lossMu = 4.0225;
  double lossSigma2 = 0.3125;
  double lossOffset = 5.3103;
  double commonLossNormalization = -2.6948;  // added to every loss
  bool combinedLosses = true;  // the sum of two common losses scores as one (kCombinedLossPenalty)
  double implausibleLoss = -4.61;            // ln 0.01
  double radicalLoss = -2.30;                // ln 0.1
  double commonRadicalLoss = -0.105;
  double pureCarbonOrNitrogenLoss = -2.30;
  double radicalFragment = -2.30;
  // Per element other than C, H, N, O in a loss that is not a common one.
  double heteroLoss = -2.30;  // ln 0.1
  bool knownHeteroLosses = true;  // the losses of knownHeteroLosses() go free of it
  double treeSize = -0.5;  // per node
  // Chance explanation: a peak that the candidate's subformulas would hit
  // anyway (lambda of them expected in its window, counted in a window of
  // chanceWindow u around it) is weaker evidence than one that few could:
  // chanceWeight * -ln(1 - exp(-lambda)) per node. 0: off.
  double chanceWeight = 1.0;
  double chanceWindow = 0.05;
  // Log-odds of a head-group ion (per node) or loss (per edge). Such an ion
  // breaks off the precursor directly, the rest of the molecule its loss:
  // that loss's mass says nothing, so its edge from the precursor goes
  // without the loss-mass term. 0: off.
  double headGroup = 20.0;
};

// The known losses as counts over one alphabet; losses holding an element
// the alphabet lacks cannot occur and are left out.
class LossTable {
 public:
  LossTable() = default;
  LossTable(const Alphabet& alphabet, int charge) : width_(alphabet.size()), positive_(charge > 0) {
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      if (alphabet[i].symbol == "C") carbon_ = static_cast<int>(i);
      if (alphabet[i].symbol == "P") phosphorus_ = static_cast<int>(i);
    }
    for (const LossOdds& loss : commonLosses()) add(alphabet, loss.formula, loss.score, common_);
    for (const char* loss : headGroupLosses()) add(alphabet, loss, 0.0, headGroupLosses_);
    for (const HeadGroupIon& ion : headGroupIons())
      if ((ion.sign > 0) == (charge > 0)) add(alphabet, ion.formula, 0.0, headGroupIons_);
    for (const char* loss : implausibleLosses()) add(alphabet, loss, 0.0, implausible_);
    for (const char* loss : commonRadicalLosses()) add(alphabet, loss, 0.0, commonRadical_);
    for (const char* loss : knownHeteroLosses()) add(alphabet, loss, 0.0, knownHetero_);
  }

  // The common-loss log-odds of `loss`, 0 when it is not common.
  double common(const int32_t* loss) const { return lookUp(common_, loss, 0.0); }

  // Every sum of two common losses (one twice included) with the weaker
  // one's edgeScore (of a loss's counts) plus `penalty`, the better where two
  // pairs give one sum; sorted by counts for combined()'s binary search.
  template <class EdgeScore>
  void combineCommonLosses(const EdgeScore& edgeScore, double penalty) {
    combined_.clear();
    for (std::size_t a = 0; a < common_.size(); ++a)
      for (std::size_t b = a; b < common_.size(); ++b) {
        Entry sum{common_[a].counts, std::min(edgeScore(common_[a].counts.data()), edgeScore(common_[b].counts.data())) + penalty};
        for (std::size_t i = 0; i < width_; ++i) sum.counts[i] += common_[b].counts[i];
        combined_.push_back(std::move(sum));
      }
    std::sort(combined_.begin(), combined_.end(), [](const Entry& x, const Entry& y) {
      return x.counts < y.counts || (x.counts == y.counts && x.score > y.score);
    });
    combined_.erase(std::unique(combined_.begin(), combined_.end(),
                                [](const Entry& x, const Entry& y) { return x.counts == y.counts; }),
                    combined_.end());
  }

  // The edge score of `loss` as two common losses, where it is a sum of two.
  bool combined(const int32_t* loss, double& score) const {
    const auto less = [this](const Entry& entry, const int32_t* counts) {
      return std::lexicographical_compare(entry.counts.begin(), entry.counts.end(), counts, counts + width_);
    };
    const auto found = std::lower_bound(combined_.begin(), combined_.end(), loss, less);
    if (found == combined_.end() || !std::equal(found->counts.begin(), found->counts.end(), loss)) return false;
    score = found->score;
    return true;
  }
  bool implausible(const int32_t* loss) const { return lookUp(implausible_, loss, -1.0) == 0.0; }
  bool commonRadical(const int32_t* loss) const { return lookUp(commonRadical_, loss, -1.0) == 0.0; }
  bool knownHetero(const int32_t* loss) const { return lookUp(knownHetero_, loss, -1.0) == 0.0; }
  bool headGroupLoss(const int32_t* loss) const { return lookUp(headGroupLosses_, loss, -1.0) == 0.0; }
  int32_t carbons(const int32_t* counts) const { return carbon_ < 0 ? 0 : counts[carbon_]; }
  int32_t phosphorus(const int32_t* counts) const { return phosphorus_ < 0 ? 0 : counts[phosphorus_]; }
  // Whether the table's head-group ions are the cations (which need an acyl chain beside them).
  bool positive() const { return positive_; }
  // Whether the fragment ion (its atoms) is a head-group ion of the table's polarity.
  bool headGroupIon(const int32_t* ion) const { return lookUp(headGroupIons_, ion, -1.0) == 0.0; }

 private:
  struct Entry {
    std::vector<int32_t> counts;
    double score;
  };

  static bool parse(const Alphabet& alphabet, const char* formula, std::vector<int32_t>& counts) {
    counts.assign(alphabet.size(), 0);
    const std::string text(formula);
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t j = i + 1;
      while (j < text.size() && std::islower(static_cast<unsigned char>(text[j]))) ++j;
      const std::string symbol = text.substr(i, j - i);
      int32_t count = 0;
      bool digits = false;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
        count = count * 10 + (text[j] - '0');
        digits = true;
        ++j;
      }
      if (!digits) count = 1;
      std::size_t e = 0;
      while (e < alphabet.size() && alphabet[e].symbol != symbol) ++e;
      if (e == alphabet.size()) return false;
      counts[e] += count;
      i = j;
    }
    return true;
  }

  void add(const Alphabet& alphabet, const char* formula, double score, std::vector<Entry>& into) const {
    Entry entry{{}, score};
    if (parse(alphabet, formula, entry.counts)) into.push_back(std::move(entry));
  }

  double lookUp(const std::vector<Entry>& entries, const int32_t* loss, double otherwise) const {
    for (const Entry& entry : entries) {
      bool same = true;
      for (std::size_t i = 0; same && i < width_; ++i) same = entry.counts[i] == loss[i];
      if (same) return entry.score;
    }
    return otherwise;
  }

  std::size_t width_ = 0;
  int carbon_ = -1, phosphorus_ = -1;
  bool positive_ = true;
  std::vector<Entry> common_, combined_, implausible_, commonRadical_, knownHetero_, headGroupLosses_, headGroupIons_;
};

// A match's evidence against chance, where a Poisson `expected` hits fall in
// its window anyway: -ln P(at least one) = -ln(1 - exp(-expected)).
inline double matchAgainstChance(double expected) { return -std::log(-std::expm1(-expected)); }

// The node and edge terms for one spectrum over one alphabet.
class FragmentScorer {
 public:
  // relativeIntensities: the fragment peaks' intensities over the strongest
  // (for the noise model's shape, fitted at their median); charge: the
  // precursor's (its sign picks the head-group ions).
  FragmentScorer(const Alphabet& alphabet, const FragmentScoreSettings& settings,
                 std::vector<double> relativeIntensities, int charge = 1)
      : alphabet_(alphabet), settings_(settings), losses_(alphabet, charge) {
    const double floor = settings.noiseFloor;
    double median = 1.0;
    if (!relativeIntensities.empty()) {
      std::sort(relativeIntensities.begin(), relativeIntensities.end());
      median = relativeIntensities[relativeIntensities.size() / 2];
    }
    // A median at the floor would make the shape infinite: at least twice it.
    median = std::min(std::max(median, 2.0 * floor), 1.0);
    shape_ = settings.noiseShape > 0.0 ? settings.noiseShape : std::log(2.0) / std::log(median / floor);
    atOne_ = std::pow(floor, shape_);
    if (settings.combinedLosses)
      losses_.combineCommonLosses(
          [this](const int32_t* loss) { return lossMass(alphabet_.mass(loss)) + losses_.common(loss); },
          kCombinedLossPenalty);
  }

  // The m/z deviation's sigma at this m/z.
  double sigma(double measuredMz) const {
    return std::max(settings_.sigmaPpm * 1e-6 * measuredMz, settings_.sigmaAbsolute);
  }

  // ln erfc of the m/z deviation.
  double massDeviation(double measuredMz, double theoreticalMz) const {
    return std::log(std::erfc(std::abs(measuredMz - theoreticalMz) / (sigma(measuredMz) * std::sqrt(2.0))));
  }

  // How consistent a tree's m/z deviations are: their squares over sigma
  // summed (squares, of n fragments) are scored at the tree's own sigma
  // against the instrument's. The own variance (in sigma^2) is estimated
  // with k = deviationPriorPeaks pseudo-deviations at sigma,
  // s^2 = (squares + k) / (n + k), and the term is the Gaussian
  // log-likelihood of the deviations at s less that at sigma,
  // -n/2 ln s^2 - squares / (2 s^2) + squares / 2: 0 where s is sigma,
  // growing as the deviations cluster tighter. At the best-fitting s the
  // ratio would reward deviations wider than sigma too, so s is taken at
  // most sigma (at the default sigma, the window's, none is wider). A
  // formula that swaps a group for its isobar (PO for CCl, 0.18 mDa apart)
  // moves every fragment that keeps the group by the same amount while the
  // others stay put: its deviations spread where the truth's cluster, which
  // the per-fragment term, at the window's sigma, hardly sees.
  double deviationConsistency(double squares, std::size_t n) const {
    const double k = settings_.deviationPriorPeaks;
    if (!(k > 0.0) || n == 0) return 0.0;
    const double count = static_cast<double>(n);
    const double own = (squares + k) / (count + k);
    if (own >= 1.0) return 0.0;
    return -0.5 * count * std::log(own) - squares / (2.0 * own) + squares / 2.0;
  }

  // How much likelier signal than noise a peak of this relative intensity is:
  // -ln of the noise model's survival (shifted so that the base peak is finite).
  double intensity(double relative) const {
    const double floor = settings_.noiseFloor;
    const double survival = relative <= floor ? 1.0 : std::pow(floor / relative, shape_);
    const double beta = settings_.noiseBeta;
    return -std::log((survival - atOne_ + beta) / (1.0 - atOne_ + beta));
  }

  // The evidence of a match where `expected` subformulas fall in the window by chance.
  double chanceExplanation(double expected) const {
    return settings_.chanceWeight == 0.0 ? 0.0 : settings_.chanceWeight * matchAgainstChance(expected);
  }

  double node(double measuredMz, double theoreticalMz, double relative, bool radical) const {
    return massDeviation(measuredMz, theoreticalMz) + intensity(relative) +
           (radical ? settings_.radicalFragment : 0.0) + settings_.treeSize;
  }

  // Whether a fragment ion (its atoms) of `precursor` earns the head-group term.
  bool headGroupIon(const int32_t* ion, const int32_t* precursor) const {
    return settings_.headGroup != 0.0 && losses_.headGroupIon(ion) &&
           (!losses_.positive() || losses_.carbons(precursor) - losses_.carbons(ion) >= kAcylChainCarbons);
  }
  double headGroup() const { return settings_.headGroup; }

  // The loss parent - child (counts in alphabet order, each >= 0, not all 0;
  // the child's counts for the head-group losses' condition); without its
  // mass term where a head-group ion breaks off the precursor. A loss that is
  // the sum of two common losses takes the weaker one's edge score plus
  // kCombinedLossPenalty where that beats its own mass term and log-odds,
  // and is then a common loss (no hetero-loss penalty).
  double edge(const int32_t* loss, const int32_t* child, bool massTerm = true) const {
    const double odds = losses_.common(loss);
    const double mass = massTerm ? lossMass(alphabet_.mass(loss)) : 0.0;
    double asTwo = 0.0;
    const bool combined = massTerm && settings_.combinedLosses && losses_.combined(loss, asTwo) && asTwo > mass + odds;
    double score = settings_.commonLossNormalization;
    if (combined) {
      score += asTwo;
    } else {
      score += mass;
      score += odds;
    }
    const bool headGroupLoss = settings_.headGroup != 0.0 && losses_.headGroupLoss(loss) &&
                               losses_.carbons(child) >= kAcylChainCarbons &&
                               losses_.phosphorus(loss) + losses_.phosphorus(child) > 0;
    if (headGroupLoss) score += settings_.headGroup;
    if (losses_.implausible(loss)) score += settings_.implausibleLoss;
    if (alphabet_.valenceSum(loss) % 2 != 0)
      score += losses_.commonRadical(loss) ? settings_.commonRadicalLoss : settings_.radicalLoss;
    if (onlyCarbonOrNitrogen(loss)) score += settings_.pureCarbonOrNitrogenLoss;
    if (odds == 0.0 && !combined && !headGroupLoss && !(settings_.knownHeteroLosses && losses_.knownHetero(loss)))
      score += settings_.heteroLoss * static_cast<double>(heteroElements(loss));
    return score;
  }

 private:
  // ln LogNormal(mass; mu, sigma^2) + offset; 0 for no mass.
  double lossMass(double mass) const {
    if (!(mass > 0.0)) return 0.0;
    const double ln = std::log(mass);
    const double d = ln - settings_.lossMu;
    return -ln - 0.5 * std::log(2.0 * M_PI * settings_.lossSigma2) - d * d / (2.0 * settings_.lossSigma2) +
           settings_.lossOffset;
  }

  int heteroElements(const int32_t* loss) const {
    int kinds = 0;
    for (std::size_t i = 0; i < alphabet_.size(); ++i) {
      const std::string& e = alphabet_[i].symbol;
      kinds += loss[i] != 0 && e != "C" && e != "H" && e != "N" && e != "O";
    }
    return kinds;
  }

  bool onlyCarbonOrNitrogen(const int32_t* loss) const {
    for (std::size_t i = 0; i < alphabet_.size(); ++i) {
      const bool cn = alphabet_[i].symbol == "C" || alphabet_[i].symbol == "N";
      if (loss[i] != 0 && !cn) return false;
    }
    return true;
  }

  const Alphabet& alphabet_;
  FragmentScoreSettings settings_;
  LossTable losses_;
  double shape_ = 1.0, atOne_ = 0.0;
};

}  // namespace sumforms
