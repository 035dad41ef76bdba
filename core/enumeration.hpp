// One pruned enumeration for every search. It yields exactly the rows of the
// plain nested loops, in their order, and skips only work that provably
// cannot yield a row. What it relies on, for the arithmetic of every search:
//
//  * A running mass never decreases as its count steps up: a positive mass
//    added with round-to-nearest cannot lower a value. The mass sum of every
//    search is non-decreasing in each running mass (IEEE addition rounds
//    monotonically), so over the counts of a whole subtree of the nest the
//    sum is smallest with the inner rows at their minima and largest at their
//    maxima.
//  * The dbe numerator is linear in the counts and each search's dbe is a
//    non-decreasing function of it, so the numerators the dbe window accepts
//    form one interval, and a subtree's numerator range follows from the
//    signs of the coefficients.
//  * A loop's running masses are the same every time it is entered, so they
//    are tabulated once per call (RunningMassTable), only for the counts the
//    target can reach.
//  * The last test of a search (parity rule or seven-rules filter) is a pure
//    predicate joined to the window tests by "and", so it may run last.
//
// The two innermost loops take a shortcut (enumeratePair): an approximation
// of the mass sum with a proven error bound picks the few (x, y) pairs that
// can be in the window, and each of those is then decided by the search's
// own arithmetic. The plain subtree path (enumerateLevel) decides everything
// where the shortcut's preconditions fail.
//
// An Arithmetic type supplies one search's numerics:
//   kRows, kNest (outermost first), kDbeCoefficient (by slot), kRunningSums
//   (a step depends on the previous value only), kSumRelativeError (bound on
//   |mass sum - exact sum of its terms| relative to the sum of magnitudes);
//   types Mass (running mass) and Sum (mass sum); entry(minimum, slot),
//   step(acc, nextCount, slot), massSum(accBySlot), acceptsNothing(),
//   massBelow(M), massAbove(M), windowLow(), windowHigh(), electronTerm(),
//   dbeAtLeastMin(n), dbeAtMostMax(n), finalTest(countsBySlot, M).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "core/composition_query.hpp"
#include "core/element_table.hpp"
#include "core/running_mass.hpp"

namespace sumforms {

namespace enumeration_detail {

inline int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
inline int64_t ceilDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) == (b < 0))) ? q + 1 : q;
}

struct Cancelled {};

// floor() for |value| < 2^62 without a library call (x86-64 has no rounding
// instruction before SSE4.1); exact, since the truncation is.
inline int64_t floorToInt64(double value) {
  const auto t = static_cast<int64_t>(value);
  return t - (value < static_cast<double>(t) ? 1 : 0);
}

// Counts x in [lo, hi] with lowest <= n0 + c*x + inner <= highest for some
// inner in [innerMin, innerMax]; narrows [lo, hi] in place.
inline void narrowByNumerator(int64_t& lo, int64_t& hi, int64_t c, int64_t n0, int64_t innerMin,
                              int64_t innerMax, int64_t lowest, int64_t highest) {
  const int64_t atLeast = lowest - n0 - innerMax;  // c*x >= atLeast
  const int64_t atMost = highest - n0 - innerMin;  // c*x <= atMost
  if (c > 0) {
    lo = std::max(lo, ceilDiv(atLeast, c));
    hi = std::min(hi, floorDiv(atMost, c));
  } else if (c < 0) {
    lo = std::max(lo, ceilDiv(atMost, c));
    hi = std::min(hi, floorDiv(atLeast, c));
  } else if (atLeast > 0 || atMost < 0) {
    hi = lo - 1;
  }
}

}  // namespace enumeration_detail

template <class Arithmetic>
class PrunedEnumeration {
 public:
  using Mass = typename Arithmetic::Mass;
  using Sum = typename Arithmetic::Sum;
  static constexpr int kRows = Arithmetic::kRows;
  static constexpr int kLevelX = kRows - 2;  // the two innermost loops
  static constexpr int kLevelY = kRows - 1;

  PrunedEnumeration(const Arithmetic& arithmetic, const std::array<ElementRange, kRows>& ranges, RowBuffer& out,
                    SearchControl control)
      : arithmetic_(arithmetic), ranges_(ranges), out_(out), control_(control) {}

  SearchStatus run() {
    try {
      if (arithmetic_.acceptsNothing() || !buildTables() || !findNumeratorInterval()) return SearchStatus::Complete;
      preparePair();
      enumerateLevel(0, 0, arithmetic_.electronTerm());
    } catch (const enumeration_detail::Cancelled&) {
      return SearchStatus::Cancelled;
    } catch (const std::bad_alloc&) {
      return SearchStatus::OutOfMemory;
    }
    return SearchStatus::Complete;
  }

 private:
  using Accs = std::array<Mass, kRows>;

  static int slotAt(int level) { return Arithmetic::kNest[static_cast<std::size_t>(level)]; }
  static int64_t coefficient(int slot) { return Arithmetic::kDbeCoefficient[static_cast<std::size_t>(slot)]; }
  static double massOfSlot(int slot) { return massOf(slot); }

  void poll() {
    if (++work_ < kPollInterval) return;
    work_ = 0;
    if (control_.poll != nullptr && control_.poll(control_.context)) throw enumeration_detail::Cancelled{};
  }

  Sum sumWith(Accs& accs, int slot, Mass value) const {
    const Mass saved = accs[static_cast<std::size_t>(slot)];
    accs[static_cast<std::size_t>(slot)] = value;
    const Sum sum = arithmetic_.massSum(accs.data());
    accs[static_cast<std::size_t>(slot)] = saved;
    return sum;
  }

  // ---- Tables -------------------------------------------------------------

  Mass valueAtCount(int slot, int64_t count) const {
    return arithmetic_.entry(static_cast<int32_t>(count), slot);
  }

  // Largest count in [min, max] whose mass sum, with every other row at its
  // lightest, is not above the window; min - 1 when there is none. maxAcc
  // receives the running mass at that count.
  int64_t heaviestReachable(int slot, const Accs& lightest, Mass& maxAcc) {
    Accs scratch = lightest;
    const ElementRange range = ranges_[static_cast<std::size_t>(slot)];
    Mass acc = lightest[static_cast<std::size_t>(slot)];
    if (arithmetic_.massAbove(sumWith(scratch, slot, acc))) return int64_t{range.min} - 1;
    if (!Arithmetic::kRunningSums) {
      // Masses are count * mass: search the count directly.
      int64_t lo = range.min, hi = range.max;
      while (lo < hi) {
        const int64_t mid = lo + (hi - lo + 1) / 2;
        if (arithmetic_.massAbove(sumWith(scratch, slot, valueAtCount(slot, mid)))) hi = mid - 1; else lo = mid;
      }
      maxAcc = valueAtCount(slot, lo);
      return lo;
    }
    int64_t count = range.min;
    while (count < range.max) {
      const Mass next = arithmetic_.step(acc, count + 1, slot);
      if (next == acc) {  // fixed point: every further count has this mass
        count = range.max;
        break;
      }
      if (arithmetic_.massAbove(sumWith(scratch, slot, next))) break;
      acc = next;
      ++count;
      poll();
    }
    maxAcc = acc;
    return count;
  }

  // Fills the table of one row with the counts in [min, heaviest] whose mass
  // sum, with every other row at its heaviest, is not below the window.
  bool fillTable(int slot, int64_t heaviest, const Accs& heaviestAccs) {
    RunningMassTable<Mass>& table = tables_[static_cast<std::size_t>(slot)];
    Accs scratch = heaviestAccs;
    const ElementRange range = ranges_[static_cast<std::size_t>(slot)];
    int64_t count = range.min;
    Mass acc = arithmetic_.entry(range.min, slot);
    if (!Arithmetic::kRunningSums) {
      if (arithmetic_.massBelow(sumWith(scratch, slot, valueAtCount(slot, heaviest)))) return false;
      int64_t lo = range.min, hi = heaviest;
      while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (arithmetic_.massBelow(sumWith(scratch, slot, valueAtCount(slot, mid)))) lo = mid + 1; else hi = mid;
      }
      table.reset(lo);
      for (int64_t c = lo; c <= heaviest; ++c) table.push(valueAtCount(slot, c));
      table.setLast(heaviest);
      return true;
    }
    while (arithmetic_.massBelow(sumWith(scratch, slot, acc))) {
      if (count == heaviest) return false;
      const Mass next = arithmetic_.step(acc, count + 1, slot);
      if (next == acc) return false;  // stuck below the window for good
      acc = next;
      ++count;
      poll();
    }
    table.reset(count);
    for (;;) {
      table.push(acc);
      if (count == heaviest) break;
      const Mass next = arithmetic_.step(acc, count + 1, slot);
      if (next == acc) break;  // fixed point: at() repeats the last value
      acc = next;
      ++count;
      poll();
    }
    table.setLast(heaviest);
    return true;
  }

  bool buildTables() {
    Accs lightest{}, heaviest{};
    for (int slot = 0; slot < kRows; ++slot) {
      const ElementRange range = ranges_[static_cast<std::size_t>(slot)];
      if (range.empty()) return false;
      lightest[static_cast<std::size_t>(slot)] = arithmetic_.entry(range.min, slot);
    }
    std::array<int64_t, kRows> heaviestCount{};
    for (int slot = 0; slot < kRows; ++slot) {
      heaviestCount[static_cast<std::size_t>(slot)] =
          heaviestReachable(slot, lightest, heaviest[static_cast<std::size_t>(slot)]);
      if (heaviestCount[static_cast<std::size_t>(slot)] < ranges_[static_cast<std::size_t>(slot)].min) return false;
    }
    for (int slot = 0; slot < kRows; ++slot)
      if (!fillTable(slot, heaviestCount[static_cast<std::size_t>(slot)], heaviest)) return false;
    for (int slot = 0; slot < kRows; ++slot) {
      low_[static_cast<std::size_t>(slot)] = tables_[static_cast<std::size_t>(slot)].front();
      high_[static_cast<std::size_t>(slot)] = tables_[static_cast<std::size_t>(slot)].back();
    }
    return true;
  }

  // ---- The dbe numerator --------------------------------------------------

  bool findNumeratorInterval() {
    int64_t nMin = 0, nMax = 0;
    for (int level = kRows - 1; level >= 0; --level) {
      innerMin_[static_cast<std::size_t>(level)] = nMin;
      innerMax_[static_cast<std::size_t>(level)] = nMax;
      const int slot = slotAt(level);
      const int64_t c = coefficient(slot);
      const RunningMassTable<Mass>& t = tables_[static_cast<std::size_t>(slot)];
      nMin += std::min(c * t.first(), c * t.last());
      nMax += std::max(c * t.first(), c * t.last());
    }
    // Smallest n with dbe >= dbeMin, largest with dbe <= dbeMax.
    if (!arithmetic_.dbeAtLeastMin(nMax) || !arithmetic_.dbeAtMostMax(nMin)) return false;
    int64_t lo = nMin, hi = nMax;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (arithmetic_.dbeAtLeastMin(mid)) hi = mid; else lo = mid + 1;
    }
    numeratorLow_ = lo;
    lo = nMin;
    hi = nMax;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo + 1) / 2;
      if (arithmetic_.dbeAtMostMax(mid)) lo = mid; else hi = mid - 1;
    }
    numeratorHigh_ = lo;
    return numeratorLow_ <= numeratorHigh_;
  }

  // ---- The nest -----------------------------------------------------------

  // Counts of the row at `level` that can still lead to a row, given the
  // outer counts: the dbe interval first, then the mass bounds of the
  // subtree, each found by bisection since both are monotone in the count.
  bool feasibleCounts(int level, int64_t n0, int64_t& lo, int64_t& hi) {
    const int slot = slotAt(level);
    const RunningMassTable<Mass>& t = tables_[static_cast<std::size_t>(slot)];
    lo = t.first();
    hi = t.last();
    enumeration_detail::narrowByNumerator(lo, hi, coefficient(slot), n0, innerMin_[static_cast<std::size_t>(level)],
                                          innerMax_[static_cast<std::size_t>(level)], numeratorLow_, numeratorHigh_);
    if (lo > hi) return false;
    if (arithmetic_.massBelow(sumWith(high_, slot, t.at(hi)))) return false;
    if (arithmetic_.massAbove(sumWith(low_, slot, t.at(lo)))) return false;
    int64_t a = lo, b = hi;  // first count whose heaviest subtree reaches the window
    while (a < b) {
      const int64_t mid = a + (b - a) / 2;
      if (arithmetic_.massBelow(sumWith(high_, slot, t.at(mid)))) a = mid + 1; else b = mid;
    }
    lo = a;
    b = hi;  // last count whose lightest subtree is not above it
    while (a < b) {
      const int64_t mid = a + (b - a + 1) / 2;
      if (arithmetic_.massAbove(sumWith(low_, slot, t.at(mid)))) b = mid - 1; else a = mid;
    }
    hi = a;
    return true;
  }

  void setCount(int slot, int64_t count, Mass acc) {
    counts_[static_cast<std::size_t>(slot)] = static_cast<int32_t>(count);
    low_[static_cast<std::size_t>(slot)] = acc;
    high_[static_cast<std::size_t>(slot)] = acc;
  }

  void restore(int slot) {
    const RunningMassTable<Mass>& t = tables_[static_cast<std::size_t>(slot)];
    low_[static_cast<std::size_t>(slot)] = t.front();
    high_[static_cast<std::size_t>(slot)] = t.back();
  }

  void emitIfAccepted() {
    const Sum mass = arithmetic_.massSum(low_.data());
    if (arithmetic_.massBelow(mass) || arithmetic_.massAbove(mass)) return;
    if (!arithmetic_.finalTest(counts_.data(), mass)) return;
    out_.append(counts_.data());
  }

  // n0 is the dbe numerator of the outer counts, rest the sum of their
  // running masses and the electron term (in double; only the pair shortcut
  // uses it, as an approximation).
  void enumerateLevel(int level, int64_t n0, double rest) {
    if (level == kLevelX && pairUsable_) {
      enumeratePair(n0, rest);
      return;
    }
    poll();
    int64_t lo, hi;
    if (!feasibleCounts(level, n0, lo, hi)) return;
    const int slot = slotAt(level);
    const RunningMassTable<Mass>& t = tables_[static_cast<std::size_t>(slot)];
    const int64_t c = coefficient(slot);
    for (int64_t count = lo; count <= hi; ++count) {
      const Mass acc = t.at(count);
      setCount(slot, count, acc);
      if (level == kLevelY) {
        poll();
        emitIfAccepted();
      } else {
        enumerateLevel(level + 1, n0 + c * count, rest + static_cast<double>(acc));
      }
    }
    restore(slot);
  }

  // ---- The two innermost loops -------------------------------------------
  //
  // With the outer counts fixed, the mass sum is, up to a bound `error_`
  // (rounding of the search's own sum) and `drift_` (how far the X table
  // strays from first + k * stepX), rest + x-part + y-part. A pair can be in
  // the window only if accY + k * stepX lies in [L, U], an interval of width
  // window_ < stepX, so only y whose accY modulo stepX falls in one short
  // circular interval can match, and each such y with at most one k. Those y
  // are looked up in the y counts sorted by residue. A margin well above the
  // rounding of the lookups' own arithmetic widens [L, U] on both sides.

  void preparePair() {
    const int slotX = slotAt(kLevelX), slotY = slotAt(kLevelY);
    const RunningMassTable<Mass>& tx = tables_[static_cast<std::size_t>(slotX)];
    const RunningMassTable<Mass>& ty = tables_[static_cast<std::size_t>(slotY)];
    stepX_ = massOfSlot(slotX);
    if (!(stepX_ > 0.0) || !(massOfSlot(slotY) > 0.0)) return;
    const auto spanX = static_cast<std::size_t>(tx.last() - tx.first() + 1);
    const auto spanY = static_cast<std::size_t>(ty.last() - ty.first() + 1);
    if (tx.stored() != spanX || ty.stored() != spanY) return;  // a fixed point: no linear model
    // Sorting the y counts cannot be interrupted; past a million of them
    // (masses of millions of u) the plain path, which polls, is used.
    if (spanY > kLargestPairTable) return;

    double magnitude = std::fabs(arithmetic_.electronTerm()) + std::fabs(arithmetic_.windowLow()) +
                       std::fabs(arithmetic_.windowHigh());
    for (int slot = 0; slot < kRows; ++slot) {
      const RunningMassTable<Mass>& t = tables_[static_cast<std::size_t>(slot)];
      magnitude += std::max(std::fabs(static_cast<double>(t.front())), std::fabs(static_cast<double>(t.back())));
    }
    // The kernel's own double arithmetic adds a few roundings of its own.
    error_ = magnitude * (Arithmetic::kSumRelativeError + 0x1p-44) + 1e-12;

    xOrigin_ = static_cast<double>(tx.front());
    drift_ = 0.0;
    for (int64_t x = tx.first(); x <= tx.last(); ++x) {
      poll();
      const double model = xOrigin_ + static_cast<double>(x - tx.first()) * stepX_;
      drift_ = std::max(drift_, std::fabs(static_cast<double>(tx.at(x)) - model));
    }
    drift_ += magnitude * 0x1p-44;
    margin_ = magnitude * 0x1p-40 + 1e-9;
    window_ = (arithmetic_.windowHigh() - arithmetic_.windowLow()) + 2.0 * (error_ + drift_);
    if (!(window_ + 4.0 * margin_ < stepX_ * 0.5)) return;
    // Keeps every quotient of the lookups far inside 64-bit integers.
    if (!(magnitude < 0x1p50)) return;

    byResidue_.clear();
    byResidue_.reserve(spanY);
    for (int64_t y = ty.first(); y <= ty.last(); ++y)
      byResidue_.push_back({residue(static_cast<double>(ty.at(y))), static_cast<double>(ty.at(y)), static_cast<int32_t>(y)});
    std::sort(byResidue_.begin(), byResidue_.end());
    // bucketStart_[b]: the first residue at or above b * stepX / kBuckets, so
    // that a lookup starts next to its interval instead of bisecting.
    inverseStepX_ = 1.0 / stepX_;
    bucketsPerMass_ = static_cast<double>(kBuckets) * inverseStepX_;
    bucketStart_.resize(kBuckets + 1);
    for (std::size_t b = 0; b <= kBuckets; ++b) {
      const double bound = static_cast<double>(b) * stepX_ / kBuckets;
      bucketStart_[b] = static_cast<std::size_t>(
          std::lower_bound(byResidue_.begin(), byResidue_.end(), bound,
                           [](const Residue& r, double v) { return r.value < v; }) -
          byResidue_.begin());
    }
    pairUsable_ = !control_.withoutPairShortcut;
  }

  // value modulo stepX in [0, stepX]; exact up to the final correction.
  double residue(double value) const {
    double r = std::fmod(value, stepX_);
    if (r < 0.0) r += stepX_;
    return r;
  }
  // The same without a library call, for the lookups; its rounding, far
  // below margin_, is covered by the margins.
  double quickResidue(double value) const {
    double r = value - static_cast<double>(enumeration_detail::floorToInt64(value * inverseStepX_)) * stepX_;
    if (r < 0.0) r += stepX_;
    if (r >= stepX_) r -= stepX_;
    return r;
  }

  struct Residue {
    double value;  // accY modulo stepX
    double accY;
    int32_t count;
    bool operator<(const Residue& other) const {
      return value < other.value || (value == other.value && count < other.count);
    }
  };

  struct Pair {
    int64_t x, y;
    bool operator<(const Pair& other) const { return x < other.x || (x == other.x && y < other.y); }
  };

  void collectPairs(double from, double to, double L, double U, int64_t n0) {
    const int slotX = slotAt(kLevelX), slotY = slotAt(kLevelY);
    const RunningMassTable<Mass>& tx = tables_[static_cast<std::size_t>(slotX)];
    const int64_t cX = coefficient(slotX), cY = coefficient(slotY);
    const double firstX = static_cast<double>(tx.first()), lastX = static_cast<double>(tx.last());
    // One bucket early: the rounding of from * kBuckets / stepX may overshoot.
    const int64_t at = enumeration_detail::floorToInt64(from * bucketsPerMass_) - 1;
    const std::size_t bucket = at <= 0 ? 0 : std::min<std::size_t>(kBuckets, static_cast<std::size_t>(at));
    const Residue* r = byResidue_.data() + bucketStart_[bucket];
    const Residue* end = byResidue_.data() + byResidue_.size();
    while (r != end && r->value < from) ++r;
    for (; r != end && r->value <= to; ++r) {
      poll();  // with a wide window and many y this loop is long
      // The largest k with accY + k * stepX <= U; the margins of L and U keep
      // the rounding of this quotient away from the integers that matter.
      const auto k = static_cast<double>(enumeration_detail::floorToInt64((U - r->accY) * inverseStepX_));
      if (r->accY + k * stepX_ < L) continue;
      const double x = firstX + k;
      if (x < firstX || x > lastX) continue;
      const auto countX = static_cast<int64_t>(x);
      const int64_t n = n0 + cX * countX + cY * r->count;
      if (n < numeratorLow_ || n > numeratorHigh_) continue;
      pairs_.push_back({countX, r->count});
    }
  }

  void enumeratePair(int64_t n0, double rest) {
    poll();
    const int slotX = slotAt(kLevelX), slotY = slotAt(kLevelY);
    const double L = arithmetic_.windowLow() - error_ - drift_ - rest - xOrigin_ - margin_;
    const double U = L + window_ + 2.0 * margin_;
    // y qualifies when its residue lies in the circular interval [λ, λ + W]:
    // then L + ((accY - L) mod stepX) is a value accY + k * stepX inside [L, U].
    const double lambda = quickResidue(L);
    const double from = lambda - margin_, to = lambda + window_ + 3.0 * margin_;
    pairs_.clear();
    if (from < 0.0) {
      collectPairs(0.0, to, L, U, n0);
      collectPairs(from + stepX_, stepX_, L, U, n0);
    } else if (to >= stepX_) {
      collectPairs(0.0, to - stepX_, L, U, n0);
      collectPairs(from, stepX_, L, U, n0);
    } else {
      collectPairs(from, to, L, U, n0);
    }
    if (pairs_.empty()) return;
    // Into (x, y) order; mostly a few pairs, for which insertion sort wins.
    if (pairs_.size() > 16) {
      std::sort(pairs_.begin(), pairs_.end());
    } else {
      for (std::size_t i = 1; i < pairs_.size(); ++i)
        for (std::size_t j = i; j > 0 && pairs_[j] < pairs_[j - 1]; --j) std::swap(pairs_[j], pairs_[j - 1]);
    }
    const RunningMassTable<Mass>& tx = tables_[static_cast<std::size_t>(slotX)];
    const RunningMassTable<Mass>& ty = tables_[static_cast<std::size_t>(slotY)];
    for (const Pair& pair : pairs_) {
      poll();
      setCount(slotX, pair.x, tx.at(pair.x));
      setCount(slotY, pair.y, ty.at(pair.y));
      emitIfAccepted();
    }
    restore(slotX);
    restore(slotY);
  }

  static constexpr int kPollInterval = 1 << 12;
  static constexpr std::size_t kBuckets = 256;
  static constexpr std::size_t kLargestPairTable = std::size_t{1} << 20;

  const Arithmetic& arithmetic_;
  const std::array<ElementRange, kRows>& ranges_;
  RowBuffer& out_;
  SearchControl control_;
  int work_ = 0;

  std::array<RunningMassTable<Mass>, kRows> tables_{};
  Accs low_{}, high_{};  // by slot: outer rows at their count, inner rows at their lightest / heaviest
  std::array<int32_t, kRows> counts_{};
  std::array<int64_t, kRows> innerMin_{}, innerMax_{};  // numerator range of the levels inside each level
  int64_t numeratorLow_ = 0, numeratorHigh_ = -1;

  bool pairUsable_ = false;
  double stepX_ = 0.0, inverseStepX_ = 0.0, bucketsPerMass_ = 0.0;
  double xOrigin_ = 0.0, drift_ = 0.0, error_ = 0.0, margin_ = 0.0, window_ = 0.0;
  std::vector<Residue> byResidue_;  // the y counts sorted by residue
  std::vector<std::size_t> bucketStart_;
  std::vector<Pair> pairs_;
};

template <class Arithmetic>
SearchStatus enumerate(const Arithmetic& arithmetic, const std::array<ElementRange, Arithmetic::kRows>& ranges,
                       RowBuffer& out, SearchControl control) {
  PrunedEnumeration<Arithmetic> enumeration(arithmetic, ranges, out, control);
  return enumeration.run();
}

}  // namespace sumforms
