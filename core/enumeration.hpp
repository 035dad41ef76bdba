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
//  * The last test of a search (parity rule, seven-rules filter, a caller's
//    predicate) is a pure predicate joined to the window tests by "and", so
//    it may run last.
//
// The row count and nest come from the arithmetic at run time (the legacy
// searches have fixed ones, the exact search one per alphabet); what an
// arithmetic must supply is checked in core/arithmetic.hpp.
//
// The two innermost loops take a shortcut (enumeratePair): an approximation
// of the mass sum with a proven error bound picks the few (x, y) pairs that
// can be in the window (PairLookup), and each of those is then decided by the
// search's own arithmetic. The plain subtree path (enumerateLevel) decides
// everything where the shortcut's preconditions fail.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/arithmetic.hpp"
#include "core/composition_query.hpp"
#include "core/pair_lookup.hpp"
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

// Per-row storage of a search whose row count is fixed at compile time:
// inside the enumeration object, so that each access is one load off `this`.
template <class T, int Capacity>
class FixedRowArray {
 public:
  void resize(std::size_t) {}  // the run-time count never exceeds Capacity
  T* data() { return values_.data(); }
  const T* data() const { return values_.data(); }
  T& operator[](std::size_t i) { return values_[i]; }
  const T& operator[](std::size_t i) const { return values_[i]; }

 private:
  std::array<T, static_cast<std::size_t>(Capacity)> values_{};
};

// A.kRows when the arithmetic fixes its row count at compile time, else 0.
template <class A, class = void>
struct FixedRowCount : std::integral_constant<int, 0> {};
template <class A>
struct FixedRowCount<A, std::void_t<decltype(A::kRows)>> : std::integral_constant<int, A::kRows> {};

template <class T, int Capacity>
using RowArray = std::conditional_t<Capacity == 0, std::vector<T>, FixedRowArray<T, Capacity>>;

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
  static_assert(requireSearchArithmetic<Arithmetic>(), "");

 public:
  using Mass = typename Arithmetic::Mass;
  using Sum = typename Arithmetic::Sum;

  // `ranges`: one per row, by slot.
  PrunedEnumeration(const Arithmetic& arithmetic, const ElementRange* ranges, RowBuffer& out, SearchControl control)
      : arithmetic_(arithmetic), ranges_(ranges), rows_(arithmetic.rows()), out_(out), control_(control) {}

  SearchStatus run() {
    return guardedSearch([this] {
      if (rows_ <= 0 || arithmetic_.acceptsNothing()) return;
      allocate();
      if (!buildTables() || !findNumeratorInterval()) return;
      preparePair();
      enumerateLevel(0, 0, arithmetic_.electronTerm());
    });
  }

 private:
  static constexpr int kFixedRows = enumeration_detail::FixedRowCount<Arithmetic>::value;
  template <class T>
  using RowArray = enumeration_detail::RowArray<T, kFixedRows>;
  using Accs = RowArray<Mass>;

  static std::size_t at(int index) { return static_cast<std::size_t>(index); }
  int slotAt(int level) const { return nest_[at(level)]; }
  int64_t coefficient(int slot) const { return arithmetic_.dbeCoefficient(slot); }
  const ElementRange& rangeOf(int slot) const { return ranges_[slot]; }
  const RunningMassTable<Mass>& tableOf(int slot) const { return tables_[at(slot)]; }

  void allocate() {
    const std::size_t n = at(rows_);
    nest_.resize(n);
    std::copy(arithmetic_.nest(), arithmetic_.nest() + rows_, nest_.data());
    tables_.resize(n);
    low_.resize(n);
    high_.resize(n);
    scratch_.resize(n);
    counts_.resize(n);
    innerMin_.resize(n);
    innerMax_.resize(n);
  }

  void poll() { poll_(); }

  Sum sumWith(Accs& accs, int slot, Mass value) const {
    const Mass saved = accs[at(slot)];
    accs[at(slot)] = value;
    const Sum sum = arithmetic_.massSum(accs.data());
    accs[at(slot)] = saved;
    return sum;
  }

  // ---- Tables -------------------------------------------------------------

  Mass valueAtCount(int slot, int64_t count) const { return arithmetic_.entry(static_cast<int32_t>(count), slot); }

  // Largest count in [min, max] whose mass sum, with every other row at its
  // lightest, is not above the window; min - 1 when there is none. maxAcc
  // receives the running mass at that count.
  int64_t heaviestReachable(int slot, const Accs& lightest, Mass& maxAcc) {
    scratch_ = lightest;
    const ElementRange range = rangeOf(slot);
    Mass acc = lightest[at(slot)];
    if (arithmetic_.massAbove(sumWith(scratch_, slot, acc))) return int64_t{range.min} - 1;
    if (!Arithmetic::kRunningSums) {
      // Masses are count * mass: search the count directly.
      int64_t lo = range.min, hi = range.max;
      while (lo < hi) {
        const int64_t mid = lo + (hi - lo + 1) / 2;
        if (arithmetic_.massAbove(sumWith(scratch_, slot, valueAtCount(slot, mid)))) hi = mid - 1; else lo = mid;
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
      if (arithmetic_.massAbove(sumWith(scratch_, slot, next))) break;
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
    scratch_ = heaviestAccs;
    return Arithmetic::kRunningSums ? fillSteppedTable(slot, heaviest) : fillProductTable(slot, heaviest);
  }

  // Masses count * mass: the first count is found by bisection.
  bool fillProductTable(int slot, int64_t heaviest) {
    RunningMassTable<Mass>& table = tables_[at(slot)];
    if (arithmetic_.massBelow(sumWith(scratch_, slot, valueAtCount(slot, heaviest)))) return false;
    int64_t lo = rangeOf(slot).min, hi = heaviest;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (arithmetic_.massBelow(sumWith(scratch_, slot, valueAtCount(slot, mid)))) lo = mid + 1; else hi = mid;
    }
    table.reset(lo);
    for (int64_t c = lo; c <= heaviest; ++c) table.push(valueAtCount(slot, c));
    table.setLast(heaviest);
    return true;
  }

  // Running masses: stepped from the minimum, as the plain loop does.
  bool fillSteppedTable(int slot, int64_t heaviest) {
    RunningMassTable<Mass>& table = tables_[at(slot)];
    int64_t count = rangeOf(slot).min;
    Mass acc = arithmetic_.entry(rangeOf(slot).min, slot);
    while (arithmetic_.massBelow(sumWith(scratch_, slot, acc))) {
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
    Accs lightest, heaviest;
    RowArray<int64_t> heaviestCount;
    lightest.resize(at(rows_));
    heaviest.resize(at(rows_));
    heaviestCount.resize(at(rows_));
    for (int slot = 0; slot < rows_; ++slot) {
      if (rangeOf(slot).empty()) return false;
      lightest[at(slot)] = arithmetic_.entry(rangeOf(slot).min, slot);
    }
    for (int slot = 0; slot < rows_; ++slot) {
      heaviestCount[at(slot)] = heaviestReachable(slot, lightest, heaviest[at(slot)]);
      if (heaviestCount[at(slot)] < rangeOf(slot).min) return false;
    }
    for (int slot = 0; slot < rows_; ++slot)
      if (!fillTable(slot, heaviestCount[at(slot)], heaviest)) return false;
    for (int slot = 0; slot < rows_; ++slot) restore(slot);
    return true;
  }

  // ---- The dbe numerator --------------------------------------------------

  bool findNumeratorInterval() {
    int64_t nMin = 0, nMax = 0;
    for (int level = rows_ - 1; level >= 0; --level) {
      innerMin_[at(level)] = nMin;
      innerMax_[at(level)] = nMax;
      const int slot = slotAt(level);
      const int64_t c = coefficient(slot);
      const RunningMassTable<Mass>& t = tableOf(slot);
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
    const RunningMassTable<Mass>& t = tableOf(slot);
    lo = t.first();
    hi = t.last();
    enumeration_detail::narrowByNumerator(lo, hi, coefficient(slot), n0, innerMin_[at(level)], innerMax_[at(level)],
                                          numeratorLow_, numeratorHigh_);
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
    counts_[at(slot)] = static_cast<int32_t>(count);
    low_[at(slot)] = acc;
    high_[at(slot)] = acc;
  }

  void restore(int slot) {
    low_[at(slot)] = tableOf(slot).front();
    high_[at(slot)] = tableOf(slot).back();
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
    if (level == pairLevel_) {
      enumeratePair(n0, rest);
      return;
    }
    poll();
    int64_t lo, hi;
    if (!feasibleCounts(level, n0, lo, hi)) return;
    const int slot = slotAt(level);
    const RunningMassTable<Mass>& t = tableOf(slot);
    const int64_t c = coefficient(slot);
    const bool innermost = level == rows_ - 1;
    for (int64_t count = lo; count <= hi; ++count) {
      const Mass acc = t.at(count);
      setCount(slot, count, acc);
      if (innermost) {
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
  // window_ < stepX / 2, which PairLookup answers. A margin well above the
  // rounding of the lookups' own arithmetic widens [L, U] on both sides.

  // The bound on every |value| the pair arithmetic meets.
  double pairMagnitude() const {
    double magnitude = std::fabs(arithmetic_.electronTerm()) + std::fabs(arithmetic_.windowLow()) +
                       std::fabs(arithmetic_.windowHigh());
    for (int slot = 0; slot < rows_; ++slot) {
      const RunningMassTable<Mass>& t = tableOf(slot);
      magnitude += std::max(std::fabs(static_cast<double>(t.front())), std::fabs(static_cast<double>(t.back())));
    }
    return magnitude;
  }

  // How far the X table strays from the line through its first value.
  double xDrift(const RunningMassTable<Mass>& tx) {
    double drift = 0.0;
    for (int64_t x = tx.first(); x <= tx.last(); ++x) {
      poll();
      const double model = xOrigin_ + static_cast<double>(x - tx.first()) * stepX_;
      drift = std::max(drift, std::fabs(static_cast<double>(tx.at(x)) - model));
    }
    return drift;
  }

  void preparePair() {
    if (rows_ < 2) return;
    const int slotX = slotAt(rows_ - 2), slotY = slotAt(rows_ - 1);
    const RunningMassTable<Mass>& tx = tableOf(slotX);
    const RunningMassTable<Mass>& ty = tableOf(slotY);
    stepX_ = arithmetic_.stepMass(slotX);
    if (!(stepX_ > 0.0) || !(arithmetic_.stepMass(slotY) > 0.0)) return;
    const auto spanX = static_cast<std::size_t>(tx.last() - tx.first() + 1);
    const auto spanY = static_cast<std::size_t>(ty.last() - ty.first() + 1);
    if (tx.stored() != spanX || ty.stored() != spanY) return;  // a fixed point: no linear model
    // Sorting the y counts cannot be interrupted; past a million of them
    // (masses of millions of u) the plain path, which polls, is used.
    if (spanY > kLargestPairTable) return;

    const double magnitude = pairMagnitude();
    // The kernel's own double arithmetic adds a few roundings of its own.
    error_ = magnitude * (arithmetic_.sumRelativeError() + 0x1p-44) + 1e-12;
    xOrigin_ = static_cast<double>(tx.front());
    drift_ = xDrift(tx) + magnitude * 0x1p-44;
    margin_ = magnitude * 0x1p-40 + 1e-9;
    window_ = (arithmetic_.windowHigh() - arithmetic_.windowLow()) + 2.0 * (error_ + drift_);
    if (!(window_ + 4.0 * margin_ < stepX_ * 0.5)) return;
    // Keeps every quotient of the lookups far inside 64-bit integers.
    if (!(magnitude < 0x1p50)) return;

    lookup_.build(stepX_, ty.first(), ty.last(), [&ty](int64_t y) { return ty.at(y); });
    // The interval [L, U] of enumeratePair is [pairLow_ - rest, that + pairWidth_].
    pairLow_ = arithmetic_.windowLow() - error_ - drift_ - xOrigin_ - margin_;
    pairWidth_ = window_ + 2.0 * margin_;
    pairFirstX_ = tx.first();
    pairLastK_ = tx.last() - tx.first();
    pairCoefficientX_ = coefficient(slotX);
    pairCoefficientY_ = coefficient(slotY);
    if (!control_.withoutPairShortcut) pairLevel_ = rows_ - 2;
  }

  struct Pair {
    int64_t x, y;
    bool operator<(const Pair& other) const { return x < other.x || (x == other.x && y < other.y); }
  };

  // Into (x, y) order; mostly a few pairs, for which insertion sort wins.
  void sortPairs() {
    const std::size_t n = pairs_.size();
    if (n > 16) {
      std::sort(pairs_.begin(), pairs_.end());
      return;
    }
    Pair* p = pairs_.data();
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t j = i; j > 0 && p[j] < p[j - 1]; --j) std::swap(p[j], p[j - 1]);
  }

  void enumeratePair(int64_t n0, double rest) {
    poll();
    const double L = pairLow_ - rest;
    const double U = L + pairWidth_;
    pairs_.clear();
    // Only the pairs whose dbe numerator is inside the interval.
    const int64_t firstX = pairFirstX_, cX = pairCoefficientX_, cY = pairCoefficientY_;
    const int64_t lowest = numeratorLow_ - n0, highest = numeratorHigh_ - n0;
    lookup_.find(L, U, margin_, pairLastK_,
                 [&](int64_t k, int32_t y) {
                   const int64_t x = firstX + k;
                   const int64_t n = cX * x + cY * y;
                   if (n >= lowest && n <= highest) pairs_.push_back({x, y});
                 },
                 [this] { poll(); });
    if (pairs_.empty()) return;
    sortPairs();
    const int slotX = slotAt(rows_ - 2), slotY = slotAt(rows_ - 1);
    const RunningMassTable<Mass>& tx = tableOf(slotX);
    const RunningMassTable<Mass>& ty = tableOf(slotY);
    for (const Pair& pair : pairs_) {
      poll();
      setCount(slotX, pair.x, tx.at(pair.x));
      setCount(slotY, pair.y, ty.at(pair.y));
      emitIfAccepted();
    }
    restore(slotX);
    restore(slotY);
  }

  static constexpr std::size_t kLargestPairTable = std::size_t{1} << 20;

  const Arithmetic& arithmetic_;
  const ElementRange* ranges_;
  const int rows_;
  RowBuffer& out_;
  SearchControl control_;
  CancelPoll poll_{control_};

  // By level: the slot, and the numerator range of the levels inside it.
  RowArray<int> nest_;
  RowArray<int64_t> innerMin_, innerMax_;
  // By slot; low_ / high_: outer rows at their count, inner rows at their
  // lightest / heaviest.
  RowArray<RunningMassTable<Mass>> tables_;
  Accs low_, high_, scratch_;
  RowArray<int32_t> counts_;
  int64_t numeratorLow_ = 0, numeratorHigh_ = -1;

  int pairLevel_ = -1;  // the level of the pair shortcut; -1 without one
  double stepX_ = 0.0, xOrigin_ = 0.0, drift_ = 0.0, error_ = 0.0, margin_ = 0.0, window_ = 0.0;
  double pairLow_ = 0.0, pairWidth_ = 0.0;
  int64_t pairFirstX_ = 0, pairLastK_ = 0, pairCoefficientX_ = 0, pairCoefficientY_ = 0;
  PairLookup lookup_;
  std::vector<Pair> pairs_;
};

// `ranges`: arithmetic.rows() of them, by slot.
template <class Arithmetic>
SearchStatus enumerate(const Arithmetic& arithmetic, const ElementRange* ranges, RowBuffer& out,
                       SearchControl control) {
  PrunedEnumeration<Arithmetic> enumeration(arithmetic, ranges, out, control);
  return enumeration.run();
}

}  // namespace sumforms
