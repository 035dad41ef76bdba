// The lookup behind the shortcut over the two innermost loops.
//
// The x values are (nearly) an arithmetic sequence origin + k * step; the y
// values are arbitrary. For an interval [L, U] of width below half a step,
// v + k * step can lie in it for at most one k per y, and only when v modulo
// step falls in one short circular interval. The y values are therefore kept
// sorted by that residue, with a bucket index over [0, step), so that a
// lookup visits only the y whose residue is near the interval.
//
// The lookup's own roundings (a residue, a quotient) stay far below the
// `margin` the caller widens the interval by (the residues it stores are
// floats, whose rounding it covers by a slack of its own); the caller
// decides each pair it gets with its own arithmetic afterwards, so the
// lookup may report a few pairs too many but must not miss one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/read_ahead.hpp"

namespace sumforms {

// floor() for |value| < 2^62 without a library call (x86-64 has no rounding
// instruction before SSE4.1); exact, since the truncation is.
inline int64_t floorToInt64(double value) {
  const auto t = static_cast<int64_t>(value);
  return t - (value < static_cast<double>(t) ? 1 : 0);
}

class PairLookup {
 public:
  // Takes the y values of the counts firstY .. lastY, valueAt(count) each.
  // `buckets` splits [0, step) for the index; a lookup scans about
  // (lastY - firstY + 1) / buckets residues before its interval, so large
  // tables ask for more. Throws std::bad_alloc. step > 0.
  template <class ValueAt>
  void build(double step, int64_t firstY, int64_t lastY, ValueAt valueAt, std::size_t buckets = kDefaultBuckets) {
    step_ = step;
    inverseStep_ = 1.0 / step;
    buckets_ = buckets;
    bucketsPerMass_ = static_cast<double>(buckets_) * inverseStep_;
    // Float residues round by at most 2^-24 of the step; twice that is the slack.
    slack_ = step * 0x1p-23;
    std::vector<ExactResidue> exact;
    exact.reserve(static_cast<std::size_t>(lastY - firstY + 1));
    for (int64_t y = firstY; y <= lastY; ++y) {
      const double value = static_cast<double>(valueAt(y));
      exact.push_back({exactResidue(value), value, static_cast<int32_t>(y)});
    }
    sortByResidue(exact);
    byResidue_.clear();
    byResidue_.reserve(exact.size());
    for (const ExactResidue& r : exact) byResidue_.push_back({r.v, static_cast<float>(r.value), r.count});
  }

  // Renumbers the y values by their place in the lookup's order, which find()
  // reports from then on, so that what a caller keeps per y can be stored in
  // that order and read in sequence as a lookup walks it; returns the former
  // y of each place. The order itself is unchanged.
  std::vector<int32_t> numberByPlace() {
    std::vector<int32_t> former(byResidue_.size());
    for (std::size_t i = 0; i < byResidue_.size(); ++i) {
      former[i] = byResidue_[i].count;
      byResidue_[i].count = static_cast<int32_t>(i);
    }
    return former;
  }

  // Where find(L, ...) starts reading: the place of the first residue it
  // reads (a y as numberByPlace gives them), and the hint to the processor
  // to fetch that bucket's start. A caller with several lookups to make asks
  // for all their starts first and then for each one's residues ahead of
  // its find, so that the lookups' first reads, at random places of large
  // tables, overlap rather than wait one after the other.
  void prefetchStart(double L, double margin) const { readAhead(bucketStart_.data() + startBucket(L, margin)); }
  std::size_t startPlace(double L, double margin) const { return bucketStart_[startBucket(L, margin)]; }
  void prefetchPlace(std::size_t place) const {
    if (place < byResidue_.size()) readAhead(byResidue_.data() + place);
  }

  // Calls take(k, y) for each y with a k in [0, kLast] such that v + k * step
  // lies in [L, U], as far as double arithmetic tells; U - L + 4 * margin must
  // stay below half a step. poll() is called once per y visited.
  template <class Take, class Poll>
  [[gnu::always_inline]] void find(double L, double U, double margin, int64_t kLast, Take&& take, Poll&& poll) const {
    // y qualifies when its residue lies in the circular interval [λ, λ + W]:
    // then L + ((v - L) mod step) is a value v + k * step inside [L, U].
    const double lambda = quickResidue(L);
    const double from = lambda - margin, to = lambda + (U - L) + margin;
    if (from < 0.0) {
      collect(0.0, to, L, U, kLast, take, poll);
      collect(from + step_, step_, L, U, kLast, take, poll);
    } else if (to >= step_) {
      collect(0.0, to - step_, L, U, kLast, take, poll);
      collect(from, step_, L, U, kLast, take, poll);
    } else {
      collect(from, to, L, U, kLast, take, poll);
    }
  }

 private:
  // What the order is made of: v modulo step as exactly as fmod gives it.
  struct ExactResidue {
    double value;  // v modulo step
    double v;
    int32_t count;
    bool operator<(const ExactResidue& other) const {
      return value < other.value || (value == other.value && count < other.count);
    }
  };
  // What a lookup reads, in that order: 16 bytes rather than 24, since the
  // lookups of a large table wait on its cache lines. The float residues
  // keep the order (rounding is monotone); a lookup widens its interval by
  // the slack of their rounding, and v decides.
  struct Residue {
    double v;
    float value;  // v modulo step, rounded
    int32_t count;
  };

  // The residues in the order std::sort gives (residue, then count: a total
  // order), found bucket by bucket: they spread over [0, step), so that each
  // bucket holds a few and the work is linear rather than n log n. Each
  // residue is moved to its bucket in place (a cycle of swaps per bucket), so
  // that a large table needs no second copy. Sets bucketStart_[b], the first
  // residue of bucket b or above, so that a lookup starts next to its
  // interval instead of bisecting.
  void sortByResidue(std::vector<ExactResidue>& residues) {
    const auto bucketOf = [this](double residue) {
      return std::min(buckets_ - 1, static_cast<std::size_t>(residue * bucketsPerMass_));  // monotone in residue
    };
    bucketStart_.assign(buckets_ + 1, 0);
    for (const ExactResidue& r : residues) ++bucketStart_[bucketOf(r.value) + 1];
    for (std::size_t b = 0; b < buckets_; ++b) bucketStart_[b + 1] += bucketStart_[b];
    std::vector<std::size_t> next(bucketStart_.begin(), bucketStart_.end() - 1);
    for (std::size_t b = 0; b < buckets_; ++b) {
      while (next[b] < bucketStart_[b + 1]) {
        ExactResidue moving = residues[next[b]];
        for (std::size_t to = bucketOf(moving.value); to != b; to = bucketOf(moving.value))
          std::swap(moving, residues[next[to]++]);
        residues[next[b]++] = moving;
      }
      std::sort(residues.begin() + static_cast<std::ptrdiff_t>(bucketStart_[b]),
                residues.begin() + static_cast<std::ptrdiff_t>(bucketStart_[b + 1]));
    }
  }

  // v modulo step in [0, step]; exact up to the final correction.
  double exactResidue(double v) const {
    double r = std::fmod(v, step_);
    if (r < 0.0) r += step_;
    return r;
  }

  // The same without a library call; its rounding is covered by the margin.
  double quickResidue(double v) const {
    double r = v - static_cast<double>(floorToInt64(v * inverseStep_)) * step_;
    if (r < 0.0) r += step_;
    if (r >= step_) r -= step_;
    return r;
  }

  // The bucket the collect of residues from `from` starts at. One bucket
  // early: the rounding of from * buckets / step may overshoot. Every
  // residue of at least `from` lies in that bucket or later ones, since the
  // bucket of a residue grows with it.
  std::size_t bucketFrom(double from) const {
    const int64_t at = floorToInt64(from * bucketsPerMass_) - 1;
    return at <= 0 ? 0 : std::min<std::size_t>(buckets_, static_cast<std::size_t>(at));
  }
  std::size_t startBucket(double L, double margin) const {
    const double from = quickResidue(L) - margin - slack_;
    return bucketFrom(from < 0.0 ? 0.0 : from);
  }

  template <class Take, class Poll>
  [[gnu::always_inline]] void collect(double from, double to, double L, double U, int64_t kLast, Take& take, Poll& poll) const {
    // Locals, so that they stay in registers across the calls of take().
    const double step = step_, inverseStep = inverseStep_, last = static_cast<double>(kLast);
    // Every residue of [from, to] lies within the slack of its float.
    from -= slack_;
    to += slack_;
    const Residue* r = byResidue_.data() + bucketStart_[bucketFrom(from)];
    const Residue* end = byResidue_.data() + byResidue_.size();
    while (r != end && r->value < from) ++r;
    for (; r != end && r->value <= to; ++r) {
      poll();  // with a wide window and many y this loop is long
      // The largest k with v + k * step <= U; the margins of L and U keep the
      // rounding of this quotient away from the integers that matter.
      const auto k = static_cast<double>(floorToInt64((U - r->v) * inverseStep));
      if (r->v + k * step < L) continue;
      if (k < 0.0 || k > last) continue;
      take(static_cast<int64_t>(k), r->count);
    }
  }

  static constexpr std::size_t kDefaultBuckets = 256;

  double step_ = 0.0, inverseStep_ = 0.0, bucketsPerMass_ = 0.0, slack_ = 0.0;
  std::size_t buckets_ = kDefaultBuckets;
  std::vector<Residue> byResidue_;  // the y counts sorted by residue
  std::vector<std::size_t> bucketStart_;
};

}  // namespace sumforms
