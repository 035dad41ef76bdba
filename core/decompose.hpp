// The output-sensitive exact search: searchExact's rows, found through a
// table of residues instead of a nest over every element.
//
// The alphabet is split three ways (DecompositionLayout). One "step" entry
// (C in organic alphabets) has its count solved for; the compositions of the
// "table" entries (H, N, O) are tabulated once, in bands of their mass, each
// band sorted by mass modulo the step's mass (PairLookup); the few "outer"
// entries (P, S, ...) are looped over. For outer counts with mass o, a table
// composition of mass t can complete a row only if o + t + x * step lies in
// the window for some count x, which the band's residue order answers for
// every t at once, so the work follows the rows found rather than the
// product of the ranges. Every candidate is then decided by searchExact's
// own acceptance (ExactArithmetic::accepts: Alphabet::mass in index order,
// dbe, parity, filter), so the rows are exactly searchExact's.
//
// The tables depend on the alphabet and the ranges only; a Decomposer keeps
// them and grows them to the heaviest window asked so far, so the masses of a
// batch share them. Queries the residue lookup cannot serve (negative minima,
// windows wider than half a step, tables beyond kLargestTable) go to
// searchExact itself.
//
// Row order: by the outer counts (an odometer over the outer entries, the
// first outermost), then by table band (lighter first), then in the band's
// residue order. It depends on the query only, never on what the tables
// held before.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/alphabet.hpp"
#include "core/composition_query.hpp"
#include "core/exact_search.hpp"
#include "core/pair_lookup.hpp"
#include "core/read_ahead.hpp"

namespace sumforms {

// Alphabet indices of each part; step < 0: no layout, searchExact decides.
struct DecompositionLayout {
  int step = -1;
  std::vector<int> table;  // the entry with the most counts last (innermost)
  std::vector<int> outer;  // the entry with the fewest counts first (outermost)
};

namespace decompose_detail {

constexpr double kReferenceMass = 1000.0;      // u: the layout is chosen for it
constexpr double kTableBudget = 1u << 20;       // table entries at kReferenceMass
constexpr double kLargestTable = 1u << 24;      // table entries, for any window
constexpr double kBandWidth = 128.0;            // u of table mass per band
constexpr double kLargestMass = 1e6;            // u; beyond, searchExact
constexpr double kGrowth = 1.25;                // a table grows by at least this factor

// Counts of one entry a composition of at most `mass` can hold.
inline double reachableCounts(const Element& element, const ElementRange& range, double mass) {
  const double top = std::min(static_cast<double>(range.max), std::floor(mass / element.mass));
  return std::max(0.0, top - static_cast<double>(range.min) + 1.0);
}

// Roughly how many compositions of `entries` weigh at most `mass`: the box of
// their reachable counts, or the simplex under the mass, the smaller.
inline double estimatedCompositions(const Alphabet& alphabet, const std::vector<ElementRange>& ranges,
                                    const std::vector<int>& entries, double mass) {
  double box = 1.0, simplex = 1.0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto e = static_cast<std::size_t>(entries[i]);
    box *= reachableCounts(alphabet[e], ranges[e], mass);
    simplex *= (mass / alphabet[e].mass + 1.0) / static_cast<double>(i + 1);
  }
  return std::min(box, simplex);
}

inline std::size_t bucketsFor(std::size_t entries) {
  std::size_t buckets = 256;
  while (buckets < entries / 4) buckets *= 2;
  return buckets;
}

}  // namespace decompose_detail

// Entries by reachable counts at the reference mass: the two with the most
// give the step (the heavier: a longer step makes a residue interval rarer)
// and the first table entry; more entries join the table while it stays
// within budget; the rest are outer. No layout for fewer than two entries,
// an empty range or a negative minimum.
inline DecompositionLayout chooseLayout(const Alphabet& alphabet, const std::vector<ElementRange>& ranges) {
  using namespace decompose_detail;
  DecompositionLayout layout;
  const std::size_t n = alphabet.size();
  if (n < 2 || ranges.size() != n) return layout;
  std::vector<double> reach(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (ranges[i].empty() || ranges[i].min < 0) return layout;
    reach[i] = reachableCounts(alphabet[i], ranges[i], kReferenceMass);
  }
  std::vector<int> byReach(n);
  std::iota(byReach.begin(), byReach.end(), 0);
  std::sort(byReach.begin(), byReach.end(), [&](int a, int b) {
    const auto i = static_cast<std::size_t>(a), j = static_cast<std::size_t>(b);
    if (reach[i] != reach[j]) return reach[i] > reach[j];
    if (alphabet[i].mass != alphabet[j].mass) return alphabet[i].mass < alphabet[j].mass;
    return a < b;
  });
  const bool firstHeavier = alphabet[static_cast<std::size_t>(byReach[0])].mass >
                            alphabet[static_cast<std::size_t>(byReach[1])].mass;
  layout.step = byReach[firstHeavier ? 0 : 1];
  layout.table.push_back(byReach[firstHeavier ? 1 : 0]);
  std::size_t next = 2;
  for (; next < n; ++next) {
    std::vector<int> wider = layout.table;
    wider.push_back(byReach[next]);
    if (estimatedCompositions(alphabet, ranges, wider, kReferenceMass) > kTableBudget) break;
    layout.table = std::move(wider);
  }
  layout.outer.assign(byReach.begin() + static_cast<std::ptrdiff_t>(next), byReach.end());
  std::reverse(layout.outer.begin(), layout.outer.end());
  std::reverse(layout.table.begin(), layout.table.end());
  return layout;
}

// The table compositions of one band of mass, sorted by residue modulo the
// step's mass. counts: the table entries' counts of each composition, in
// layout order, one composition after the other, indexed as the lookup's y:
// in the lookup's order, so that a search reads them in sequence rather than
// at random places of a large table.
struct CompositionBand {
  PairLookup lookup;
  std::vector<int32_t> counts;
};

// Band b holds every table composition whose (approximate) mass lies in
// [b, b + 1) * kBandWidth; all those lighter than `covered` are present.
struct CompositionBands {
  double covered = 0.0;
  std::vector<std::shared_ptr<const CompositionBand>> bands;
};

class Decomposer {
 public:
  // Throws std::invalid_argument when the ranges do not fit the alphabet.
  Decomposer(Alphabet alphabet, std::vector<ElementRange> ranges)
      : alphabet_(std::move(alphabet)), ranges_(std::move(ranges)) {
    if (ranges_.size() != alphabet_.size()) throw std::invalid_argument("Decomposer: one range per alphabet entry expected");
    layout_ = chooseLayout(alphabet_, ranges_);
    bands_ = std::make_shared<const CompositionBands>();
  }
  Decomposer(const Decomposer&) = delete;
  Decomposer& operator=(const Decomposer&) = delete;

  const Alphabet& alphabet() const { return alphabet_; }
  const std::vector<ElementRange>& ranges() const { return ranges_; }
  const DecompositionLayout& layout() const { return layout_; }

  // searchExact's rows for `query`, whose ranges must be the decomposer's
  // and whose nest is ignored, in the order written at the top. Safe to call
  // from several threads at once. Throws std::invalid_argument when the
  // ranges or the buffer's width do not fit.
  SearchStatus search(const ExactQuery& query, RowBuffer& out, SearchControl control = {}) const;

  // Whether the tables serve `query` (else searchExact does).
  bool decomposes(const ExactQuery& query) const;

  // Table compositions held now (for tests and benchmarks).
  std::size_t tableSize() const {
    std::size_t total = 0;
    for (const auto& band : snapshot()->bands) total += band->counts.size() / layout_.table.size();
    return total;
  }

 private:
  friend class DecomposerRun;

  std::shared_ptr<const CompositionBands> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bands_;
  }

  // The bands up to at least `mass`, grown first when they stop short.
  template <class Poll>
  std::shared_ptr<const CompositionBands> bandsUpTo(double mass, Poll& poll) const;

  Alphabet alphabet_;
  std::vector<ElementRange> ranges_;
  DecompositionLayout layout_;
  mutable std::mutex mutex_;   // guards bands_
  mutable std::mutex growth_;  // held by the one thread growing the bands
  mutable std::shared_ptr<const CompositionBands> bands_;
};

namespace decompose_detail {

// Enumerates the table compositions with mass in [from, to) into new bands.
class BandBuilder {
 public:
  template <class Poll>
  BandBuilder(const Decomposer& d, double from, double to, Poll& poll)
      : alphabet_(d.alphabet()), ranges_(d.ranges()), table_(d.layout().table), from_(from), to_(to) {
    const auto first = static_cast<std::size_t>(std::floor(from / kBandWidth));
    const auto last = static_cast<std::size_t>(std::ceil(to / kBandWidth));
    firstBand_ = first;
    values_.resize(last - first);
    counts_.resize(last - first);
    current_.resize(table_.size());
    walk(0, 0.0, poll);
  }

  // Appends the new bands, each sorted by residue modulo `step`.
  template <class Poll>
  void finish(double step, std::vector<std::shared_ptr<const CompositionBand>>& bands, Poll& poll) {
    for (std::size_t b = 0; b < values_.size(); ++b) {
      poll();
      auto band = std::make_shared<CompositionBand>();
      const std::vector<double>& values = values_[b];
      band->lookup.build(step, 0, static_cast<int64_t>(values.size()) - 1,
                         [&values](int64_t i) { return values[static_cast<std::size_t>(i)]; },
                         bucketsFor(values.size()));
      std::vector<double>().swap(values_[b]);
      const std::vector<int32_t> former = band->lookup.numberByPlace();
      const std::size_t width = table_.size();
      band->counts.resize(counts_[b].size());
      for (std::size_t place = 0; place < former.size(); ++place)
        std::copy_n(counts_[b].begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(former[place]) * width),
                    width, band->counts.begin() + static_cast<std::ptrdiff_t>(place * width));
      std::vector<int32_t>().swap(counts_[b]);
      bands.push_back(std::move(band));
    }
  }

 private:
  template <class Poll>
  void walk(std::size_t level, double partial, Poll& poll) {
    const auto e = static_cast<std::size_t>(table_[level]);
    const double m = alphabet_[e].mass;
    const ElementRange& r = ranges_[e];
    int64_t count = r.min;
    if (level + 1 == table_.size()) {
      // Straight to the counts that reach `from`; one early for rounding.
      const double skip = std::floor((from_ - partial) / m) - 1.0;
      if (skip > static_cast<double>(count)) count = static_cast<int64_t>(std::min(skip, static_cast<double>(r.max)));
    }
    poll();
    for (; count <= r.max; ++count) {
      const double mass = partial + static_cast<double>(count) * m;
      if (mass >= to_) break;
      current_[level] = static_cast<int32_t>(count);
      if (level + 1 < table_.size()) {
        walk(level + 1, mass, poll);
      } else if (mass >= from_) {
        poll();
        const auto band = static_cast<std::size_t>(std::floor(mass / kBandWidth)) - firstBand_;
        values_[band].push_back(mass);
        counts_[band].insert(counts_[band].end(), current_.begin(), current_.end());
      }
    }
  }

  const Alphabet& alphabet_;
  const std::vector<ElementRange>& ranges_;
  const std::vector<int>& table_;
  const double from_, to_;
  std::size_t firstBand_ = 0;
  std::vector<std::vector<double>> values_;
  std::vector<std::vector<int32_t>> counts_;
  std::vector<int32_t> current_;
};

}  // namespace decompose_detail

template <class Poll>
std::shared_ptr<const CompositionBands> Decomposer::bandsUpTo(double mass, Poll& poll) const {
  using namespace decompose_detail;
  std::shared_ptr<const CompositionBands> current = snapshot();
  if (current->covered >= mass) return current;
  // One thread grows the tables; the others go on with the bands they hold
  // (searches of lighter masses need no more) or wait for the growth.
  std::lock_guard<std::mutex> growing(growth_);
  current = snapshot();
  if (current->covered >= mass) return current;
  // Whole bands, and a growth factor so that a batch of rising masses
  // rebuilds nothing and extends the tables only a few times.
  const double grown = std::max(mass, current->covered * kGrowth);
  const double to = std::ceil(grown / kBandWidth) * kBandWidth;
  BandBuilder builder(*this, current->covered, to, poll);
  auto next = std::make_shared<CompositionBands>(*current);
  builder.finish(alphabet_[static_cast<std::size_t>(layout_.step)].mass, next->bands, poll);
  next->covered = to;
  std::lock_guard<std::mutex> lock(mutex_);
  bands_ = std::move(next);
  return bands_;
}

// One search of a Decomposer: the outer loops and the band lookups.
class DecomposerRun {
 public:
  DecomposerRun(const Decomposer& d, const ExactQuery& query, RowBuffer& out, SearchControl control)
      : d_(d), layout_(d.layout()), accept_(d.alphabet(), query, {}), out_(out), poll_(control) {}

  // False when the residue lookup cannot serve the query.
  bool prepare(const ExactQuery& query) {
    using namespace decompose_detail;
    if (layout_.step < 0 || !std::isfinite(query.massHigh) || !(query.massHigh <= kLargestMass)) return false;
    const std::size_t n = d_.alphabet().size();
    const double magnitude = 4.0 * (query.massHigh + kBandWidth);
    // As in the pair shortcut: the rounding of the sums of n terms, and of
    // the lookup's own arithmetic.
    const double error = magnitude * (static_cast<double>(n + 1) * 0x1p-52 + 0x1p-44) + 1e-12;
    margin_ = magnitude * 0x1p-40 + 1e-9;
    low_ = std::max(query.massLow, 0.0) - error - margin_;
    high_ = query.massHigh + error + margin_;
    const Element& step = d_.alphabet()[static_cast<std::size_t>(layout_.step)];
    if (!((high_ - low_) + 4.0 * margin_ < step.mass * 0.5)) return false;
    if (estimatedCompositions(d_.alphabet(), d_.ranges(), layout_.table, high_) > kLargestTable) return false;
    tableLimit_ = high_ + error;
    return true;
  }

  SearchStatus run() {
    return guardedSearch([this] {
      if (!(low_ <= high_)) return;
      auto pollOnce = [this] { poll(); };
      bands_ = d_.bandsUpTo(tableLimit_, pollOnce);
      counts_.resize(d_.alphabet().size());
      for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] = d_.ranges()[i].min;
      lightestAfter_.assign(layout_.outer.size() + 1, 0.0);
      double lightest = minimumMass(layout_.step);
      for (int e : layout_.table) lightest += minimumMass(e);
      for (std::size_t level = layout_.outer.size(); level-- > 0;) {
        lightestAfter_[level] = lightest;
        lightest += minimumMass(layout_.outer[level]);
      }
      pendingMass_.reserve(kPending);
      pendingCounts_.reserve(kPending * layout_.outer.size());
      outerLevel(0, 0.0);
      lookUpPending();
    });
  }

 private:
  double minimumMass(int e) const {
    return static_cast<double>(d_.ranges()[static_cast<std::size_t>(e)].min) * d_.alphabet()[static_cast<std::size_t>(e)].mass;
  }

  void poll() { poll_(); }

  // partial: the mass of the outer counts fixed so far.
  void outerLevel(std::size_t level, double partial) {
    if (level == layout_.outer.size()) {
      pend(partial);
      return;
    }
    poll();
    const auto e = static_cast<std::size_t>(layout_.outer[level]);
    const double m = d_.alphabet()[e].mass;
    const ElementRange& r = d_.ranges()[e];
    // The rest at its lightest already above the window: no heavier count fits.
    for (int64_t count = r.min; count <= r.max; ++count) {
      const double mass = partial + static_cast<double>(count) * m;
      if (mass + lightestAfter_[level] > high_) break;
      counts_[e] = static_cast<int32_t>(count);
      outerLevel(level + 1, mass);
    }
    counts_[e] = r.min;
  }

  // The outer counts' lookups wait in a queue of kPending, so that each
  // one's first reads, at random places of the tables, are asked for a few
  // lookups ahead of it: a small mass has many outer counts and few rows
  // for each, and one read after the other would wait on every miss.
  static constexpr std::size_t kPending = 32;
  static constexpr std::size_t kStartsAhead = 3;  // lookups between asking for a band's start and its residues

  void pend(double outer) {
    pendingMass_.push_back(outer);
    for (int e : layout_.outer) pendingCounts_.push_back(counts_[static_cast<std::size_t>(e)]);
    if (pendingMass_.size() == kPending) lookUpPending();
  }

  // The pending lookups in the order they were queued, then none pending.
  void lookUpPending() {
    const std::size_t n = pendingMass_.size(), width = layout_.outer.size();
    for (std::size_t i = 0; i < std::min(n, kStartsAhead); ++i) readBandsAhead(pendingMass_[i], false);
    if (n > 0) readBandsAhead(pendingMass_[0], true);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kStartsAhead < n) readBandsAhead(pendingMass_[i + kStartsAhead], false);
      if (i + 1 < n) readBandsAhead(pendingMass_[i + 1], true);
      for (std::size_t level = 0; level < width; ++level)
        counts_[static_cast<std::size_t>(layout_.outer[level])] = pendingCounts_[i * width + level];
      lookUp(pendingMass_[i]);
    }
    pendingMass_.clear();
    pendingCounts_.clear();
  }

  // The bands that can complete outer counts of mass `outer` ([first, last)
  // of bands_), and the interval [L, U] the step's and the table's masses
  // must sum into. Empty when the outer counts alone are too heavy.
  struct Bands {
    double L, U;
    std::size_t first, last;
  };
  Bands bandsFor(double outer) const {
    using decompose_detail::kBandWidth;
    const auto stepEntry = static_cast<std::size_t>(layout_.step);
    const double stepMass = d_.alphabet()[stepEntry].mass;
    const ElementRange& xr = d_.ranges()[stepEntry];
    const double base = outer + static_cast<double>(xr.min) * stepMass;
    const double L = low_ - base, U = high_ - base;
    if (U < 0.0) return {L, U, 0, 0};
    const int64_t kLast = int64_t{xr.max} - xr.min;
    // Table masses in [L - kLast * step, U], a band to spare below for the
    // rounding of that bound. None above: a composition of mass v lies in
    // band floor(v / kBandWidth), a quotient by a power of two and so exact,
    // and one with v > U has no count k >= 0 of the step.
    static_assert(kBandWidth == 128.0, "the band of a mass is exact only for a power of two");
    const double lightestBand = std::floor((L - static_cast<double>(kLast) * stepMass) / kBandWidth) - 1.0;
    const std::size_t first = lightestBand <= 0.0 ? 0 : static_cast<std::size_t>(lightestBand);
    const std::size_t last =
        std::min(bands_->bands.size(), static_cast<std::size_t>(std::floor(U / kBandWidth)) + 1);
    return {L, U, first, std::max(first, last)};
  }

  // Asks for the first reads of outer counts' lookups: the starts of their
  // bands' residues, or (once those are near) the residues and counts there.
  void readBandsAhead(double outer, bool residues) const {
    const Bands span = bandsFor(outer);
    const std::size_t width = layout_.table.size();
    for (std::size_t b = span.first; b < span.last; ++b) {
      const CompositionBand& band = *bands_->bands[b];
      if (!residues) {
        band.lookup.prefetchStart(span.L, margin_);
        continue;
      }
      const std::size_t place = band.lookup.startPlace(span.L, margin_);
      band.lookup.prefetchPlace(place);
      if (place * width < band.counts.size()) readAhead(band.counts.data() + place * width);
    }
  }

  // Every (step count, table composition) completing the outer counts.
  void lookUp(double outer) {
    const Bands span = bandsFor(outer);
    const auto stepEntry = static_cast<std::size_t>(layout_.step);
    const ElementRange& xr = d_.ranges()[stepEntry];
    const int64_t kLast = int64_t{xr.max} - xr.min;
    const std::size_t width = layout_.table.size();
    for (std::size_t b = span.first; b < span.last; ++b) {
      const CompositionBand& band = *bands_->bands[b];
      band.lookup.find(span.L, span.U, margin_, kLast,
                       // Inlined: one call per row would cost as much as its tests.
                       [&](int64_t k, int32_t index) __attribute__((always_inline)) {
                         counts_[stepEntry] = static_cast<int32_t>(xr.min + k);
                         const int32_t* table = band.counts.data() + static_cast<std::size_t>(index) * width;
                         for (std::size_t i = 0; i < width; ++i)
                           counts_[static_cast<std::size_t>(layout_.table[i])] = table[i];
                         if (accept_.accepts(counts_.data())) out_.append(counts_.data());
                       },
                       [this] { poll(); });
    }
  }

  const Decomposer& d_;
  const DecompositionLayout& layout_;
  const ExactArithmetic accept_;
  RowBuffer& out_;
  CancelPoll poll_;

  double low_ = 0.0, high_ = -1.0, margin_ = 0.0, tableLimit_ = 0.0;
  std::shared_ptr<const CompositionBands> bands_;
  std::vector<int32_t> counts_;
  std::vector<double> lightestAfter_;  // by outer level: the lightest mass of every entry inside it
  std::vector<double> pendingMass_;     // the outer counts' masses, queued for lookUp
  std::vector<int32_t> pendingCounts_;  // and their counts, layout_.outer's entries each
};

inline bool Decomposer::decomposes(const ExactQuery& query) const {
  RowBuffer none(static_cast<int>(alphabet_.size()));
  return DecomposerRun(*this, query, none, {}).prepare(query);
}

inline SearchStatus Decomposer::search(const ExactQuery& query, RowBuffer& out, SearchControl control) const {
  if (query.ranges.size() != ranges_.size() ||
      !std::equal(query.ranges.begin(), query.ranges.end(), ranges_.begin(),
                  [](const ElementRange& a, const ElementRange& b) { return a.min == b.min && a.max == b.max; }))
    throw std::invalid_argument("Decomposer::search: the query's ranges are not the decomposer's");
  if (out.width() != static_cast<int>(alphabet_.size()))
    throw std::invalid_argument("Decomposer::search: row buffer width differs");
  if (!(query.massLow <= query.massHigh)) return SearchStatus::Complete;
  DecomposerRun run(*this, query, out, control);
  if (!run.prepare(query)) {
    ExactQuery nested = query;
    nested.nest.clear();
    return searchExact(alphabet_, nested, out, control);
  }
  return run.run();
}

}  // namespace sumforms
