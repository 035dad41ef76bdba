// The search behind the sumform package: the same rows of the element table
// (without the massless dbeShift), but exact in double precision. Each mass is
// count * element mass, so a candidate's mass does not depend on the loop
// order or on how far a count is from its minimum.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/composition_query.hpp"
#include "core/element_table.hpp"
#include "core/enumeration.hpp"
#include "core/seven_rules.hpp"

namespace sumforms {

inline constexpr int kExactRows = 13;  // slots C .. F

// The fourteen-field nest without dbeShift.
inline constexpr std::array<int, kExactRows> kExactNest = [] {
  std::array<int, kExactRows> nest{};
  int level = 0;
  for (int slot : kFourteenFieldNest)
    if (slot != kDbeShift) nest[static_cast<std::size_t>(level++)] = slot;
  return nest;
}();

enum class ExactRule {
  Nitrogen,    // even sum of lowest valences: an even-electron neutral molecule
  SevenRules,  // the seven-rules filter, isotopes counted with their element
  None,
};

struct ExactQuery {
  std::array<ElementRange, kExactRows> ranges{};
  double mass = 0.0;       // neutral target mass
  double tolerance = 0.0;  // absolute half-width of the window, in u
  double dbeMin = -std::numeric_limits<double>::infinity();
  double dbeMax = std::numeric_limits<double>::infinity();
  ExactRule rule = ExactRule::Nitrogen;
};

// Sum over the slots in slot order of count * mass.
inline double exactMass(const int32_t* countsBySlot) {
  double mass = 0.0;
  for (int slot = 0; slot < kExactRows; ++slot) mass += static_cast<double>(countsBySlot[slot]) * massOf(slot);
  return mass;
}

class ExactArithmetic {
 public:
  static constexpr int kRows = kExactRows;
  static constexpr std::array<int, kExactRows> kNest = kExactNest;
  // Lowest valence - 2 per atom: C 4, N and P 3, O and S 2, the rest 1.
  //                                                     C   H  O  N  P  S  Na  D C13 Cl  Li N15  F
  static constexpr std::array<int, kExactRows> kDbeCoefficient = {2, -1, 0, 1, 1, 0, -1, -1, 2, -1, -1, 1, -1};
  using Mass = double;
  using Sum = double;
  static constexpr bool kRunningSums = false;
  static constexpr double kSumRelativeError = 0x1p-48;  // thirteen double roundings

  explicit ExactArithmetic(const ExactQuery& q)
      : query_(q), low_(q.mass - q.tolerance), high_(q.mass + q.tolerance) {}

  static double entry(int32_t count, int slot) { return static_cast<double>(count) * massOf(slot); }
  static double step(double, int64_t nextCount, int slot) { return static_cast<double>(nextCount) * massOf(slot); }

  double massSum(const double* acc) const {
    double mass = 0.0;
    for (int slot = 0; slot < kExactRows; ++slot) mass += acc[slot];
    return mass;
  }

  bool acceptsNothing() const { return !(query_.tolerance >= 0.0) || !(low_ <= high_); }
  bool massBelow(double mass) const { return mass < low_; }
  bool massAbove(double mass) const { return mass > high_; }
  double windowLow() const { return low_; }
  double windowHigh() const { return high_; }
  double electronTerm() const { return 0.0; }

  static double dbe(int64_t n) { return (static_cast<double>(n) + 2.0) / 2.0; }
  bool dbeAtLeastMin(int64_t n) const { return query_.dbeMin <= dbe(n); }
  bool dbeAtMostMax(int64_t n) const { return dbe(n) <= query_.dbeMax; }

  bool finalTest(const int32_t* c, double) const {
    switch (query_.rule) {
      case ExactRule::Nitrogen: {
        const int64_t odd = int64_t{c[kH]} + c[kD] + c[kNa] + c[kLi] + c[kCl] + c[kF] + c[kN] + c[kN15] + c[kP];
        return odd % 2 == 0;
      }
      case ExactRule::SevenRules:
        return passesSevenRulesWide(int64_t{c[kC]} + c[kC13], int64_t{c[kH]} + c[kD], c[kO], int64_t{c[kN]} + c[kN15],
                                    c[kP], c[kS]);
      case ExactRule::None:
        break;
    }
    return true;
  }

 private:
  const ExactQuery& query_;
  double low_, high_;
};

inline SearchStatus searchExact(const ExactQuery& query, RowBuffer& out, SearchControl control = {}) {
  return enumerate(ExactArithmetic(query), query.ranges, out, control);
}

}  // namespace sumforms
