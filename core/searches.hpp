// The three searches of the modules. Each is the shared pruned enumeration
// run with its own arithmetic, which is spelled out here: which values are
// single and which double, and the order of the terms of every sum. The rows
// are exactly those of the plain nested loops over the ranges, in their order.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/composition_query.hpp"
#include "core/element_table.hpp"
#include "core/enumeration.hpp"
#include "core/seven_rules.hpp"

namespace sumforms {

namespace search_detail {

// Truncation toward zero into 32 bits, saturating where the value does not
// fit (the 32-bit conversion would be undefined there). Not for NaN.
inline int32_t truncateToInt32(double value) {
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// A mass sum truncated toward zero. Every sum a search can form is far
// inside 64 bits (2^31 counts of at most 35 u each), so this never saturates.
inline int64_t truncateToInt64(float value) { return static_cast<int64_t>(value); }

// |charge| in 64 bits: the magnitude of INT32_MIN has no 32-bit form.
inline int64_t chargeMagnitude(int32_t charge) { return std::llabs(static_cast<int64_t>(charge)); }

// The electron term: charge * -ELECTRON_MASS in double, rounded once.
inline float electronTerm(int32_t charge) { return static_cast<float>(static_cast<double>(charge) * -ELECTRON_MASS); }

// Nominal-mass parity: ((|charge| rem 2) + (N rem 2)) rem 2, with the sign
// of the dividend as C's % has it.
inline int64_t expectedParity(int32_t charge, int32_t nitrogen) {
  return (chargeMagnitude(charge) % 2 + nitrogen % 2) % 2;
}

// Sums written out term by term: each addition of a left-to-right sum is
// rounded in the type of the first term (float: single, double: double).
template <class Total, class... Terms>
Total leftToRight(Total first, Terms... rest) {
  Total total = first;
  ((total += rest), ...);
  return total;
}

// The fixed layout of a legacy search: its rows are the first kRows slots of
// the element table, nested in kNest, with the dbe coefficients kDbeCoefficient.
template <class Derived>
struct FixedLayout {
  static int rows() { return Derived::kRows; }
  static const int* nest() { return Derived::kNest.data(); }
  static int64_t dbeCoefficient(int slot) { return Derived::kDbeCoefficient[static_cast<std::size_t>(slot)]; }
  static double stepMass(int slot) { return massOf(slot); }
  static double sumRelativeError() { return Derived::kSumRelativeError; }
};

// Running masses of the twelve- and seven-field searches: entry
// single(minimum * m), each step single(acc + m), both formed in double.
struct SteppedInDouble {
  using Mass = float;
  static constexpr bool kRunningSums = true;
  static float entry(int32_t minimum, int slot) { return static_cast<float>(static_cast<double>(minimum) * massOf(slot)); }
  static float step(float acc, int64_t, int slot) { return static_cast<float>(static_cast<double>(acc) + massOf(slot)); }
};

// The window of the twelve- and seven-field searches: double bounds formed
// from the single target and tolerance, never rounded; M widened to compare.
class DoubleWindow {
 public:
  DoubleWindow(float target, float tolerance)
      : tolerance_(tolerance),
        low_(static_cast<double>(target) - static_cast<double>(tolerance)),
        high_(static_cast<double>(target) + static_cast<double>(tolerance)) {}
  // A negative tolerance accepts nothing, even where the bounds, rounded,
  // would still enclose an exact match.
  bool acceptsNothing() const { return !(tolerance_ >= 0.0f) || !(low_ <= high_); }
  bool massBelow(float mass) const { return static_cast<double>(mass) < low_; }
  bool massAbove(float mass) const { return static_cast<double>(mass) > high_; }
  double windowLow() const { return low_; }
  double windowHigh() const { return high_; }

 private:
  float tolerance_;
  double low_, high_;
};

}  // namespace search_detail

// ---- Fourteen fields (module elcomp) --------------------------------------

class FourteenFieldArithmetic : public search_detail::FixedLayout<FourteenFieldArithmetic> {
 public:
  static constexpr int kRows = 14;
  static constexpr std::array<int, 14> kNest = kFourteenFieldNest;
  // The module counts each dbeShift as 5 in the dbe numerator, where its
  // valence would give 0.
  static constexpr int kDbeShiftCoefficient = 5;
  static constexpr std::array<int, 14> kDbeCoefficient = [] {
    std::array<int, 14> coefficients = dbeCoefficientsOfSlots<14>();
    coefficients[kDbeShift] = kDbeShiftCoefficient;
    return coefficients;
  }();
  using Mass = float;
  using Sum = float;
  static constexpr bool kRunningSums = true;
  // Thirteen single-precision roundings, each within 2^-24 of the partial sum.
  static constexpr double kSumRelativeError = 0x1p-20;

  explicit FourteenFieldArithmetic(const FourteenFieldQuery& q)
      : query_(q), electron_(search_detail::electronTerm(q.charge)) {
    // The target of a charged ion is |charge| * mass, a product of singles.
    const float target =
        q.charge != 0 ? static_cast<float>(search_detail::chargeMagnitude(q.charge)) * q.mass : q.mass;
    low_ = target - q.tolerance;  // single-precision bounds
    high_ = target + q.tolerance;
  }

  // Entry single(double(single(minimum)) * m); single(minimum) rounds for
  // |minimum| > 2^24, and that rounding is part of the arithmetic.
  static float entry(int32_t minimum, int slot) {
    return static_cast<float>(static_cast<double>(static_cast<float>(minimum)) * massOf(slot));
  }
  static float step(float acc, int64_t, int slot) { return static_cast<float>(static_cast<double>(acc) + massOf(slot)); }

  // Single precision, left to right, each addition rounded: C, O, N, P, S,
  // Na, D, C13, Cl, Li, N15, F, the electron term, then H.
  float massSum(const float* a) const {
    return search_detail::leftToRight(a[kC], a[kO], a[kN], a[kP], a[kS], a[kNa], a[kD], a[kC13], a[kCl], a[kLi],
                                      a[kN15], a[kF], electron_, a[kH]);
  }

  bool acceptsNothing() const { return !(query_.tolerance >= 0.0f) || !(low_ <= high_); }
  bool massBelow(float mass) const { return mass < low_; }
  bool massAbove(float mass) const { return mass > high_; }
  double windowLow() const { return low_; }
  double windowHigh() const { return high_; }
  double electronTerm() const { return electron_; }

  // dbe = single(double(single(double(single(n)) + 2.0)) * 0.5), (n + 2) / 2.
  static float dbe(int64_t n) {
    const float sum = static_cast<float>(static_cast<double>(static_cast<float>(n)) + 2.0);
    return static_cast<float>(static_cast<double>(sum) * 0.5);
  }
  bool dbeAtLeastMin(int64_t n) const { return query_.dbeMin <= dbe(n); }
  bool dbeAtMostMax(int64_t n) const { return dbe(n) <= query_.dbeMax; }

  // Parity of the truncated mass less the isotope count; not applied from
  // 128 hydrogens on.
  bool finalTest(const int32_t* counts, float mass) const {
    if (counts[kH] >= 128) return true;
    const int64_t k = std::llabs(int64_t{counts[kD]} + counts[kC13] + counts[kN15]);
    const float y = std::fabs(mass) - static_cast<float>(k);
    return search_detail::truncateToInt64(y) % 2 == search_detail::expectedParity(query_.charge, counts[kN]);
  }

 private:
  const FourteenFieldQuery& query_;
  float electron_;
  float low_, high_;
};

// ---- Twelve fields (module elcomp26, totalelcomp) -------------------------

class TwelveFieldArithmetic : public search_detail::FixedLayout<TwelveFieldArithmetic>,
                              public search_detail::SteppedInDouble,
                              public search_detail::DoubleWindow {
 public:
  static constexpr int kRows = 12;
  static constexpr std::array<int, 12> kNest = kTwelveFieldNest;
  // The module leaves Li out of the dbe numerator, where its valence would
  // give -1.
  static constexpr int kLithiumCoefficient = 0;
  static constexpr std::array<int, 12> kDbeCoefficient = [] {
    std::array<int, 12> coefficients = dbeCoefficientsOfSlots<12>();
    coefficients[kLi] = kLithiumCoefficient;
    return coefficients;
  }();
  using Sum = float;
  // Twelve double roundings and one single rounding at the end.
  static constexpr double kSumRelativeError = 0x1p-20;

  explicit TwelveFieldArithmetic(const TwelveFieldQuery& q)
      : DoubleWindow(target(q), q.tolerance), query_(q), electron_(search_detail::electronTerm(q.charge)) {}

  // The target of a charged ion: single(|charge| * mass), formed in double.
  static float target(const TwelveFieldQuery& q) {
    if (q.charge == 0) return q.mass;
    return static_cast<float>(static_cast<double>(search_detail::chargeMagnitude(q.charge)) * static_cast<double>(q.mass));
  }

  // Double precision, left to right in slot order, the electron term last,
  // rounded to single once.
  float massSum(const float* a) const {
    return static_cast<float>(search_detail::leftToRight(double{a[kC]}, a[kH], a[kO], a[kN], a[kP], a[kS], a[kNa],
                                                         a[kD], a[kC13], a[kCl], a[kLi], a[kN15], electron_));
  }
  double electronTerm() const { return electron_; }

  // dbe = single(single(n + 2) / 2).
  static float dbe(int64_t n) { return static_cast<float>(n + 2) / 2.0f; }
  bool dbeAtLeastMin(int64_t n) const { return query_.dbeMin <= dbe(n); }
  bool dbeAtMostMax(int64_t n) const { return dbe(n) <= query_.dbeMax; }

  // Parity of the truncated mass less the isotope count, in integers; not
  // applied from 128 hydrogens on.
  bool finalTest(const int32_t* counts, float mass) const {
    if (counts[kH] >= 128) return true;
    const int64_t v = search_detail::truncateToInt64(mass);
    const int64_t isotopes = std::llabs(int64_t{counts[kC13]} + counts[kD] + counts[kN15]);
    return (std::llabs(v) - isotopes) % 2 == search_detail::expectedParity(query_.charge, counts[kN]);
  }

 private:
  const TwelveFieldQuery& query_;
  float electron_;
};

// ---- Seven rules (module elcomp26, elcompSevenRules) ----------------------

class SevenRulesArithmetic : public search_detail::FixedLayout<SevenRulesArithmetic>,
                             public search_detail::SteppedInDouble,
                             public search_detail::DoubleWindow {
 public:
  static constexpr int kRows = 7;
  static constexpr std::array<int, 7> kNest = kSevenRulesNest;
  static constexpr std::array<int, 7> kDbeCoefficient = dbeCoefficientsOfSlots<7>();
  using Sum = float;
  static constexpr double kSumRelativeError = 0x1p-20;

  explicit SevenRulesArithmetic(const SevenRulesQuery& q)
      : DoubleWindow(q.mass, q.tolerance), query_(q), electron_(search_detail::electronTerm(q.charge)) {}

  // Double precision, C, H, O, N, P, S, Na, then the electron term, rounded
  // to single once.
  float massSum(const float* a) const {
    return static_cast<float>(
        search_detail::leftToRight(double{a[kC]}, a[kH], a[kO], a[kN], a[kP], a[kS], a[kNa], electron_));
  }
  double electronTerm() const { return electron_; }

  // dbe = single(2 + n / 2), formed in double: one more than (n + 2) / 2.
  static float dbe(int64_t n) { return static_cast<float>(2.0 + static_cast<double>(n) / 2.0); }
  bool dbeAtLeastMin(int64_t n) const { return query_.dbeMin <= dbe(n); }
  bool dbeAtMostMax(int64_t n) const { return dbe(n) <= query_.dbeMax; }

  bool finalTest(const int32_t* c, float) const { return passesSevenRules(c[kC], c[kH], c[kO], c[kN], c[kP], c[kS]); }

 private:
  const SevenRulesQuery& query_;
  float electron_;
};

// The seven-rules search caps each maximum by the target mass first: where
// the maximum exceeds mass / m, H takes trunc(mass / m) and the others
// trunc(trunc(mass) / m), the integer part of the mass divided. Comparisons
// with a NaN mass are false, so NaN caps nothing.
inline std::array<ElementRange, 7> capMaximaByMass(const SevenRulesQuery& q) {
  std::array<ElementRange, 7> ranges = q.ranges;
  const double mass = q.mass;
  for (int slot = 0; slot < 7; ++slot) {
    ElementRange& range = ranges[static_cast<std::size_t>(slot)];
    const double m = massOf(slot);
    if (!(static_cast<double>(range.max) > mass / m)) continue;
    range.max = slot == kH ? search_detail::truncateToInt32(mass / m)
                           : search_detail::truncateToInt32(
                                 static_cast<double>(search_detail::truncateToInt32(mass)) / m);
  }
  return ranges;
}

// ---- Entry points -----------------------------------------------------------

inline SearchStatus searchFourteenField(const FourteenFieldQuery& query, RowBuffer& out, SearchControl control = {}) {
  return enumerate(FourteenFieldArithmetic(query), query.ranges.data(), out, control);
}

inline SearchStatus searchTwelveField(const TwelveFieldQuery& query, RowBuffer& out, SearchControl control = {}) {
  return enumerate(TwelveFieldArithmetic(query), query.ranges.data(), out, control);
}

inline SearchStatus searchSevenRules(const SevenRulesQuery& query, RowBuffer& out, SearchControl control = {}) {
  const std::array<ElementRange, 7> capped = capMaximaByMass(query);
  return enumerate(SevenRulesArithmetic(query), capped.data(), out, control);
}

}  // namespace sumforms
