// Test-only reference: each search as the plain nested loop over every
// combination of the ranges, with every rounding step written out. Nothing is
// pruned, tabulated or reordered, so it is slow and obviously right; the
// differential tests hold the fast searches to it row for row.
//
// It shares only the query types and slot numbers with the core. The element
// masses, the nest orders, the arithmetic and the seven-rules filter are
// written here again on purpose, so that a slip in the core cannot hide in
// code both use.
//
// Deviations from the plain 32-bit arithmetic, chosen so that no input has
// undefined behaviour; the core does the same:
//  * the dbe numerator, the isotope sum k, the parity sums and |charge| are
//    formed in 64 bits (equal to the 32-bit values wherever those do not
//    overflow; |INT32_MIN| has no 32-bit form);
//  * the truncation of the mass in the parity rules goes to 64 bits (every
//    mass sum is far below 2^63);
//  * the truncations of the seven-rules cap saturate at the int32 limits;
//  * a negative tolerance accepts nothing. With a tolerance smaller than half
//    a unit in the last place of the target the rounded bounds would both
//    round back onto the target and let an exact match through.
// The loop bound maximum + 1 is formed with 32-bit wrap-around, as the plain
// loops do: a maximum of INT32_MAX gives an empty range.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/composition_query.hpp"
#include "core/element_table.hpp"
#include "core/alphabet.hpp"
#include "core/exact_search.hpp"

namespace sumforms {
namespace literal {

using Row14 = std::array<int32_t, 14>;
using Row12 = std::array<int32_t, 12>;
using Row7 = std::array<int32_t, 7>;

// Monoisotopic masses by slot (C .. F), typed in afresh.
inline constexpr double kMass[13] = {
    12.0,           // C
    1.0078250321,   // H
    15.9949146221,  // O
    14.0030740052,  // N
    30.97376151,    // P
    31.97207069,    // S
    22.98976967,    // Na
    2.014101778,    // D
    13.0033548378,  // C13
    34.968852,      // Cl
    7.016003,       // Li
    15.0001088984,  // N15
    18.9984032,     // F
};

inline constexpr double kMinusElectronMass = -0.00055;

// The exclusive loop bound maximum + 1 in 32-bit two's complement: INT32_MAX
// wraps to INT32_MIN, and no count is below that.
inline int32_t loopBound(const ElementRange& r) {
  return static_cast<int32_t>(static_cast<uint32_t>(r.max) + 1u);
}

inline int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// Truncation toward zero into int32, saturating outside its range.
inline int32_t truncSaturated(double v) {
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// The electron term of every search: single(double(charge) * -0.00055).
inline float electronTerm(int32_t charge) {
  return static_cast<float>(static_cast<double>(charge) * kMinusElectronMass);
}

// ---- Running masses -----------------------------------------------------
// Set when the loop is entered, stepped by one addition per pass, never
// recomputed from the count.

// Fourteen fields: entry single(double(single(min)) * m).
inline float enterFourteen(const ElementRange& r, int slot) {
  return static_cast<float>(static_cast<double>(static_cast<float>(r.min)) * kMass[slot]);
}
// Twelve fields and seven rules: entry single(double(min) * m).
inline float enterTwelve(const ElementRange& r, int slot) {
  return static_cast<float>(static_cast<double>(r.min) * kMass[slot]);
}
// Every search: step single(double(acc) + m).
inline float step(float acc, int slot) { return static_cast<float>(static_cast<double>(acc) + kMass[slot]); }

// ---- Seven-rules filter ---------------------------------------------------
// Every check is evaluated on its own and reported as one bit, so that tests
// can name the checks that fire. Sums in 64 bits; the counts may be anything
// a caller can pass.

enum SevenRulesCheck : uint32_t {
  V1 = 1u << 0, V2 = 1u << 1, V3 = 1u << 2, V4 = 1u << 3,
  R1 = 1u << 4, R2 = 1u << 5, R3 = 1u << 6, R4 = 1u << 7, R5 = 1u << 8,
  E1 = 1u << 9, E2 = 1u << 10, E3 = 1u << 11, E4 = 1u << 12, E5 = 1u << 13,
};

inline uint32_t firedSevenRulesChecks(int64_t C, int64_t H, int64_t O, int64_t N, int64_t P, int64_t S) {
  const int64_t valenceElectrons = 4 * C + 1 * H + 5 * N + 6 * O + 5 * P + 6 * S;
  const int64_t atomCount = C + H + N + O + P + S;
  const int64_t valenceSum = 4 * C + 1 * H + 3 * N + 2 * O + 3 * P + 2 * S;
  const int64_t maxValenceSum = 4 * C + 1 * H + 5 * N + 2 * O + 5 * P + 6 * S;

  uint32_t fired = 0;
  if (2 * (atomCount - 1) > maxValenceSum) fired |= V1;
  if (valenceSum % 2 == 1) fired |= V2;  // the sign of the dividend: -3 % 2 is -1
  if (valenceElectrons <= 8) fired |= V3;
  if (2 * atomCount > valenceSum) fired |= V4;

  // Ratios only with carbon, the oxygen ratio only with oxygen as well.
  const auto outside = [C](int64_t count, double lowest, double highest) {
    const double ratio = static_cast<double>(count) / static_cast<double>(C);
    return ratio < lowest || ratio > highest;
  };
  if (C > 0 && outside(H, 0.2, 3.1)) fired |= R1;
  if (C > 0 && outside(N, 0.0, 1.3)) fired |= R2;
  if (C > 0 && O > 0 && outside(O, 0.0, 1.2)) fired |= R3;
  if (C > 0 && outside(P, 0.0, 0.3)) fired |= R4;
  if (C > 0 && outside(S, 0.0, 0.8)) fired |= R5;

  if ((N > 1 && O > 1 && P > 1 && S > 1) && (N > 9 || O > 19 || P > 3 || S > 2)) fired |= E1;
  if ((N > 3 && O > 3 && P > 3) && (N > 10 || O > 21 || P > 5)) fired |= E2;
  if ((O > 1 && P > 1 && S > 1) && (O > 13 || P > 2 || S > 2)) fired |= E3;
  if ((N > 1 && P > 1 && S > 1) && (N > 3 || P > 2 || S > 2)) fired |= E4;
  if ((N > 6 && O > 6 && S > 6) && (N > 18 || O > 13 || S > 7)) fired |= E5;
  return fired;
}

inline bool sevenRulesFilter(int64_t C, int64_t H, int64_t O, int64_t N, int64_t P, int64_t S) {
  return firedSevenRulesChecks(C, H, O, N, P, S) == 0;
}

// ---- Fourteen fields --------------------------------------------------------

inline std::vector<Row14> fourteenField(const FourteenFieldQuery& q) {
  std::vector<Row14> rows;
  if (q.tolerance < 0.0f) return rows;  // deviation: see the header comment

  const auto& r = q.ranges;
  const float e = electronTerm(q.charge);
  const int64_t absCharge = abs64(q.charge);
  const float T = q.charge != 0 ? static_cast<float>(absCharge) * q.mass : q.mass;  // single * single
  const float lo = T - q.tolerance;  // single-precision bounds
  const float hi = T + q.tolerance;

  int32_t c[14];  // counts by slot
  float a[13];    // running masses by slot; dbeShift has none
  // clang-format off
  for (c[kDbeShift] = r[kDbeShift].min; c[kDbeShift] < loopBound(r[kDbeShift]); ++c[kDbeShift])
  for (c[kF] = r[kF].min, a[kF] = enterFourteen(r[kF], kF); c[kF] < loopBound(r[kF]); ++c[kF], a[kF] = step(a[kF], kF))
  for (c[kCl] = r[kCl].min, a[kCl] = enterFourteen(r[kCl], kCl); c[kCl] < loopBound(r[kCl]); ++c[kCl], a[kCl] = step(a[kCl], kCl))
  for (c[kLi] = r[kLi].min, a[kLi] = enterFourteen(r[kLi], kLi); c[kLi] < loopBound(r[kLi]); ++c[kLi], a[kLi] = step(a[kLi], kLi))
  for (c[kN15] = r[kN15].min, a[kN15] = enterFourteen(r[kN15], kN15); c[kN15] < loopBound(r[kN15]); ++c[kN15], a[kN15] = step(a[kN15], kN15))
  for (c[kC13] = r[kC13].min, a[kC13] = enterFourteen(r[kC13], kC13); c[kC13] < loopBound(r[kC13]); ++c[kC13], a[kC13] = step(a[kC13], kC13))
  for (c[kD] = r[kD].min, a[kD] = enterFourteen(r[kD], kD); c[kD] < loopBound(r[kD]); ++c[kD], a[kD] = step(a[kD], kD))
  for (c[kP] = r[kP].min, a[kP] = enterFourteen(r[kP], kP); c[kP] < loopBound(r[kP]); ++c[kP], a[kP] = step(a[kP], kP))
  for (c[kS] = r[kS].min, a[kS] = enterFourteen(r[kS], kS); c[kS] < loopBound(r[kS]); ++c[kS], a[kS] = step(a[kS], kS))
  for (c[kNa] = r[kNa].min, a[kNa] = enterFourteen(r[kNa], kNa); c[kNa] < loopBound(r[kNa]); ++c[kNa], a[kNa] = step(a[kNa], kNa))
  for (c[kN] = r[kN].min, a[kN] = enterFourteen(r[kN], kN); c[kN] < loopBound(r[kN]); ++c[kN], a[kN] = step(a[kN], kN))
  for (c[kO] = r[kO].min, a[kO] = enterFourteen(r[kO], kO); c[kO] < loopBound(r[kO]); ++c[kO], a[kO] = step(a[kO], kO))
  for (c[kC] = r[kC].min, a[kC] = enterFourteen(r[kC], kC); c[kC] < loopBound(r[kC]); ++c[kC], a[kC] = step(a[kC], kC))
  for (c[kH] = r[kH].min, a[kH] = enterFourteen(r[kH], kH); c[kH] < loopBound(r[kH]); ++c[kH], a[kH] = step(a[kH], kH)) {
    // clang-format on
    const int64_t n = 2 * (int64_t{c[kC]} + c[kC13]) + (int64_t{c[kN]} + c[kN15] + c[kP]) + 5 * int64_t{c[kDbeShift]} -
                      (int64_t{c[kH]} + c[kD] + c[kNa] + c[kLi] + c[kCl] + c[kF]);
    const float dbe = static_cast<float>(
        static_cast<double>(static_cast<float>(static_cast<double>(static_cast<float>(n)) + 2.0)) * 0.5);
    if (!(q.dbeMin <= dbe && dbe <= q.dbeMax)) continue;

    // Single precision, each addition rounded, H last.
    float M = a[kC];
    M = M + a[kO];
    M = M + a[kN];
    M = M + a[kP];
    M = M + a[kS];
    M = M + a[kNa];
    M = M + a[kD];
    M = M + a[kC13];
    M = M + a[kCl];
    M = M + a[kLi];
    M = M + a[kN15];
    M = M + a[kF];
    M = M + e;
    M = M + a[kH];
    if (!(lo <= M && M <= hi)) continue;

    if (c[kH] < 128) {
      const int64_t k = abs64(int64_t{c[kD]} + c[kC13] + c[kN15]);
      const float y = std::fabs(M) - static_cast<float>(k);
      const int64_t t = static_cast<int64_t>(y);  // toward zero
      const int64_t parity = t % 2;
      const int64_t expected = (absCharge % 2 + c[kN] % 2) % 2;
      if (parity != expected) continue;
    }
    Row14 row;
    for (int s = 0; s < 14; ++s) row[static_cast<std::size_t>(s)] = c[s];
    rows.push_back(row);
  }
  return rows;
}

// ---- Twelve fields ----------------------------------------------------------

inline std::vector<Row12> twelveField(const TwelveFieldQuery& q) {
  std::vector<Row12> rows;
  if (q.tolerance < 0.0f) return rows;  // deviation: see the header comment

  const auto& r = q.ranges;
  const float e = electronTerm(q.charge);
  const int64_t absCharge = abs64(q.charge);
  const float T = q.charge != 0 ? static_cast<float>(static_cast<double>(absCharge) * static_cast<double>(q.mass))
                                : q.mass;
  const double lo = static_cast<double>(T) - static_cast<double>(q.tolerance);  // never rounded to single
  const double hi = static_cast<double>(T) + static_cast<double>(q.tolerance);

  int32_t c[12];
  float a[12];
  // clang-format off
  for (c[kCl] = r[kCl].min, a[kCl] = enterTwelve(r[kCl], kCl); c[kCl] < loopBound(r[kCl]); ++c[kCl], a[kCl] = step(a[kCl], kCl))
  for (c[kLi] = r[kLi].min, a[kLi] = enterTwelve(r[kLi], kLi); c[kLi] < loopBound(r[kLi]); ++c[kLi], a[kLi] = step(a[kLi], kLi))
  for (c[kN15] = r[kN15].min, a[kN15] = enterTwelve(r[kN15], kN15); c[kN15] < loopBound(r[kN15]); ++c[kN15], a[kN15] = step(a[kN15], kN15))
  for (c[kC13] = r[kC13].min, a[kC13] = enterTwelve(r[kC13], kC13); c[kC13] < loopBound(r[kC13]); ++c[kC13], a[kC13] = step(a[kC13], kC13))
  for (c[kD] = r[kD].min, a[kD] = enterTwelve(r[kD], kD); c[kD] < loopBound(r[kD]); ++c[kD], a[kD] = step(a[kD], kD))
  for (c[kP] = r[kP].min, a[kP] = enterTwelve(r[kP], kP); c[kP] < loopBound(r[kP]); ++c[kP], a[kP] = step(a[kP], kP))
  for (c[kS] = r[kS].min, a[kS] = enterTwelve(r[kS], kS); c[kS] < loopBound(r[kS]); ++c[kS], a[kS] = step(a[kS], kS))
  for (c[kNa] = r[kNa].min, a[kNa] = enterTwelve(r[kNa], kNa); c[kNa] < loopBound(r[kNa]); ++c[kNa], a[kNa] = step(a[kNa], kNa))
  for (c[kN] = r[kN].min, a[kN] = enterTwelve(r[kN], kN); c[kN] < loopBound(r[kN]); ++c[kN], a[kN] = step(a[kN], kN))
  for (c[kO] = r[kO].min, a[kO] = enterTwelve(r[kO], kO); c[kO] < loopBound(r[kO]); ++c[kO], a[kO] = step(a[kO], kO))
  for (c[kC] = r[kC].min, a[kC] = enterTwelve(r[kC], kC); c[kC] < loopBound(r[kC]); ++c[kC], a[kC] = step(a[kC], kC))
  for (c[kH] = r[kH].min, a[kH] = enterTwelve(r[kH], kH); c[kH] < loopBound(r[kH]); ++c[kH], a[kH] = step(a[kH], kH)) {
    // clang-format on
    const int64_t n = 2 * int64_t{c[kC]} - c[kH] - c[kCl] + c[kN] - c[kNa] + c[kP] - c[kD] + 2 * int64_t{c[kC13]} +
                      c[kN15];
    const float dbe = static_cast<float>(n + 2) / 2.0f;
    if (!(q.dbeMin <= dbe && dbe <= q.dbeMax)) continue;

    // Double precision, slot order, the electron term last, rounded once.
    double sum = a[kC];
    sum = sum + a[kH];
    sum = sum + a[kO];
    sum = sum + a[kN];
    sum = sum + a[kP];
    sum = sum + a[kS];
    sum = sum + a[kNa];
    sum = sum + a[kD];
    sum = sum + a[kC13];
    sum = sum + a[kCl];
    sum = sum + a[kLi];
    sum = sum + a[kN15];
    sum = sum + e;
    const float M = static_cast<float>(sum);
    if (!(lo <= M && M <= hi)) continue;

    if (c[kH] <= 127) {
      const int64_t v = static_cast<int64_t>(M);  // toward zero
      const int64_t b = (abs64(v) - abs64(int64_t{c[kC13]} + c[kD] + c[kN15])) % 2;
      const int64_t expected = (absCharge % 2 + c[kN] % 2) % 2;
      if (b != expected) continue;
    }
    Row12 row;
    for (int s = 0; s < 12; ++s) row[static_cast<std::size_t>(s)] = c[s];
    rows.push_back(row);
  }
  return rows;
}

// ---- Seven rules --------------------------------------------------------------

// Each maximum above mass / m is lowered: H to trunc(mass / m), the others to
// trunc(trunc(mass) / m). A NaN mass compares false and caps nothing.
inline std::array<ElementRange, 7> sevenRulesCappedRanges(const SevenRulesQuery& q) {
  std::array<ElementRange, 7> r = q.ranges;
  const double mass = q.mass;
  for (int s = 0; s < 7; ++s) {
    ElementRange& range = r[static_cast<std::size_t>(s)];
    if (!(static_cast<double>(range.max) > mass / kMass[s])) continue;
    if (s == kH) {
      range.max = truncSaturated(mass / kMass[kH]);
    } else {
      range.max = truncSaturated(static_cast<double>(truncSaturated(mass)) / kMass[s]);
    }
  }
  return r;
}

inline std::vector<Row7> sevenRules(const SevenRulesQuery& q) {
  std::vector<Row7> rows;
  if (q.tolerance < 0.0f) return rows;  // deviation: see the header comment

  const std::array<ElementRange, 7> r = sevenRulesCappedRanges(q);
  const float e = electronTerm(q.charge);
  const double lo = static_cast<double>(q.mass) - static_cast<double>(q.tolerance);
  const double hi = static_cast<double>(q.mass) + static_cast<double>(q.tolerance);

  int32_t c[7];
  float a[7];
  // clang-format off
  for (c[kP] = r[kP].min, a[kP] = enterTwelve(r[kP], kP); c[kP] < loopBound(r[kP]); ++c[kP], a[kP] = step(a[kP], kP))
  for (c[kS] = r[kS].min, a[kS] = enterTwelve(r[kS], kS); c[kS] < loopBound(r[kS]); ++c[kS], a[kS] = step(a[kS], kS))
  for (c[kNa] = r[kNa].min, a[kNa] = enterTwelve(r[kNa], kNa); c[kNa] < loopBound(r[kNa]); ++c[kNa], a[kNa] = step(a[kNa], kNa))
  for (c[kN] = r[kN].min, a[kN] = enterTwelve(r[kN], kN); c[kN] < loopBound(r[kN]); ++c[kN], a[kN] = step(a[kN], kN))
  for (c[kO] = r[kO].min, a[kO] = enterTwelve(r[kO], kO); c[kO] < loopBound(r[kO]); ++c[kO], a[kO] = step(a[kO], kO))
  for (c[kC] = r[kC].min, a[kC] = enterTwelve(r[kC], kC); c[kC] < loopBound(r[kC]); ++c[kC], a[kC] = step(a[kC], kC))
  for (c[kH] = r[kH].min, a[kH] = enterTwelve(r[kH], kH); c[kH] < loopBound(r[kH]); ++c[kH], a[kH] = step(a[kH], kH)) {
    // clang-format on
    if (!sevenRulesFilter(c[kC], c[kH], c[kO], c[kN], c[kP], c[kS])) continue;

    const int64_t n = 2 * int64_t{c[kC]} - c[kH] + c[kN] + c[kP] - c[kNa];
    const float dbe = static_cast<float>(2.0 + static_cast<double>(n) / 2.0);
    if (!(q.dbeMin <= dbe && dbe <= q.dbeMax)) continue;

    double sum = a[kC];
    sum = sum + a[kH];
    sum = sum + a[kO];
    sum = sum + a[kN];
    sum = sum + a[kP];
    sum = sum + a[kS];
    sum = sum + a[kNa];
    sum = sum + e;
    const float M = static_cast<float>(sum);
    if (!(M >= lo && M <= hi)) continue;

    Row7 row;
    for (int s = 0; s < 7; ++s) row[static_cast<std::size_t>(s)] = c[s];
    rows.push_back(row);
  }
  return rows;
}

// ---- Exact (double precision, any alphabet) ------------------------------------

using ExactRow = std::vector<int32_t>;

// An odometer over every combination of the ranges, the digits in `nest`
// order (outermost first): the last digit turns fastest. Mass, dbe and the
// valence sum are written out again here rather than taken from Alphabet.
inline std::vector<ExactRow> exact(const Alphabet& alphabet, const ExactQuery& q, const std::vector<int>& nest) {
  std::vector<ExactRow> rows;
  const std::size_t n = alphabet.size();
  if (n == 0) return rows;
  for (const ElementRange& r : q.ranges)
    if (r.min >= loopBound(r)) return rows;  // an empty loop: no combination at all
  ExactRow c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = q.ranges[i].min;
  for (;;) {
    double M = 0.0;
    int64_t numerator = 0, valences = 0;
    for (std::size_t i = 0; i < n; ++i) {
      M = M + static_cast<double>(c[i]) * alphabet[i].mass;
      numerator += int64_t{c[i]} * (alphabet[i].valence - 2);
      valences += int64_t{c[i]} * alphabet[i].valence;
    }
    const double dbe = (static_cast<double>(numerator) + 2.0) / 2.0;
    const bool parity = q.parity == ValenceParity::Any || (q.parity == ValenceParity::Even) == (valences % 2 == 0);
    if (q.massLow <= M && M <= q.massHigh && q.dbeMin <= dbe && dbe <= q.dbeMax && parity &&
        (q.filter == nullptr || q.filter->accepts(c.data())))
      rows.push_back(c);
    // The next combination: the innermost digit up, carrying outwards.
    std::size_t level = n;
    while (level > 0) {
      const auto slot = static_cast<std::size_t>(nest[level - 1]);
      if (c[slot] < q.ranges[slot].max) {
        ++c[slot];
        break;
      }
      c[slot] = q.ranges[slot].min;
      --level;
    }
    if (level == 0) return rows;
  }
}

// ---- One combination's values, for building edge queries ----------------------
// What the nest computes for the given counts (each at or above its range's
// minimum): the running masses stepped up from the minimum, then the search's
// own mass sum and dbe.

inline float fourteenFieldMass(const FourteenFieldQuery& q, const int32_t* counts) {
  float a[13];
  for (int s = 0; s < 13; ++s) {
    const ElementRange& r = q.ranges[static_cast<std::size_t>(s)];
    a[s] = enterFourteen(r, s);
    for (int64_t k = r.min; k < counts[s]; ++k) a[s] = step(a[s], s);
  }
  float M = a[kC];
  for (int s : {kO, kN, kP, kS, kNa, kD, kC13, kCl, kLi, kN15, kF}) M = M + a[s];
  M = M + electronTerm(q.charge);
  return M + a[kH];
}

inline float fourteenFieldDbe(const int32_t* c) {
  const int64_t n = 2 * (int64_t{c[kC]} + c[kC13]) + (int64_t{c[kN]} + c[kN15] + c[kP]) + 5 * int64_t{c[kDbeShift]} -
                    (int64_t{c[kH]} + c[kD] + c[kNa] + c[kLi] + c[kCl] + c[kF]);
  return static_cast<float>(
      static_cast<double>(static_cast<float>(static_cast<double>(static_cast<float>(n)) + 2.0)) * 0.5);
}

template <int Rows>
float steppedDoubleSum(const CompositionQuery<Rows>& q, const int32_t* counts) {
  double sum = 0.0;
  for (int s = 0; s < Rows; ++s) {
    const ElementRange& r = q.ranges[static_cast<std::size_t>(s)];
    float a = enterTwelve(r, s);
    for (int64_t k = r.min; k < counts[s]; ++k) a = step(a, s);
    sum = s == 0 ? static_cast<double>(a) : sum + a;
  }
  return static_cast<float>(sum + electronTerm(q.charge));
}

inline float twelveFieldMass(const TwelveFieldQuery& q, const int32_t* counts) { return steppedDoubleSum(q, counts); }

inline float twelveFieldDbe(const int32_t* c) {
  const int64_t n = 2 * int64_t{c[kC]} - c[kH] - c[kCl] + c[kN] - c[kNa] + c[kP] - c[kD] + 2 * int64_t{c[kC13]} + c[kN15];
  return static_cast<float>(n + 2) / 2.0f;
}

// The seven-rules mass starts each loop at the query's own minimum (the cap
// changes only maxima).
inline float sevenRulesMass(const SevenRulesQuery& q, const int32_t* counts) { return steppedDoubleSum(q, counts); }

inline float sevenRulesDbe(const int32_t* c) {
  const int64_t n = 2 * int64_t{c[kC]} - c[kH] + c[kN] + c[kP] - c[kNa];
  return static_cast<float>(2.0 + static_cast<double>(n) / 2.0);
}

}  // namespace literal
}  // namespace sumforms
