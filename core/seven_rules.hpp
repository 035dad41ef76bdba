// The seven-rules filter: a pure predicate on the counts of C, H, O, N, P and
// S of one candidate. Sodium takes part in no check.
#pragma once

#include <cstdint>

namespace sumforms {

namespace seven_rules_detail {

// Sums over the six elements, formed in 64 bits so that no count a caller can
// pass overflows; wherever the 32-bit sums do not overflow the values agree.
struct ValenceSums {
  int64_t valenceElectrons, atomCount, valenceSum, maxValenceSum;
};

inline ValenceSums valenceSums(int64_t C, int64_t H, int64_t O, int64_t N, int64_t P, int64_t S) {
  return {4 * C + 1 * H + 5 * N + 6 * O + 5 * P + 6 * S,
          C + H + N + O + P + S,
          4 * C + 1 * H + 3 * N + 2 * O + 3 * P + 2 * S,
          4 * C + 1 * H + 5 * N + 2 * O + 5 * P + 6 * S};
}

// Strictly outside (lowest, highest); the quotient is real, so 1/3 stays 0.333.
inline bool ratioOutside(int64_t count, int64_t carbon, double lowest, double highest) {
  const double ratio = static_cast<double>(count) / static_cast<double>(carbon);
  return ratio < lowest || ratio > highest;
}

}  // namespace seven_rules_detail

// The filter on 64-bit counts, for callers whose counts are sums of rows
// (an element with its isotope) and may leave 32 bits.
inline bool passesSevenRulesWide(int64_t C, int64_t H, int64_t O, int64_t N, int64_t P, int64_t S) {
  using namespace seven_rules_detail;
  const ValenceSums sums = valenceSums(C, H, O, N, P, S);

  // Valence checks. V2 takes the remainder with the sign of the sum, so a
  // negative odd sum gives -1 and does not fire.
  const bool v1 = 2 * (sums.atomCount - 1) > sums.maxValenceSum;
  const bool v2 = sums.valenceSum % 2 == 1;
  const bool v3 = sums.valenceElectrons <= 8;
  const bool v4 = 2 * sums.atomCount > sums.valenceSum;
  if (v1 || v2 || v3 || v4) return false;

  // Ratio checks apply only with carbon; the oxygen ratio only with oxygen too.
  if (C > 0) {
    if (ratioOutside(H, C, 0.2, 3.1)) return false;
    if (ratioOutside(N, C, 0.0, 1.3)) return false;
    if (O > 0 && ratioOutside(O, C, 0.0, 1.2)) return false;
    if (ratioOutside(P, C, 0.0, 0.3)) return false;
    if (ratioOutside(S, C, 0.0, 0.8)) return false;
  }

  // Element-count checks: a precondition (all strict) and limits (any).
  const bool e1 = N > 1 && O > 1 && P > 1 && S > 1 && (N > 9 || O > 19 || P > 3 || S > 2);
  const bool e2 = N > 3 && O > 3 && P > 3 && (N > 10 || O > 21 || P > 5);
  const bool e3 = O > 1 && P > 1 && S > 1 && (O > 13 || P > 2 || S > 2);
  const bool e4 = N > 1 && P > 1 && S > 1 && (N > 3 || P > 2 || S > 2);
  const bool e5 = N > 6 && O > 6 && S > 6 && (N > 18 || O > 13 || S > 7);
  return !(e1 || e2 || e3 || e4 || e5);
}

inline bool passesSevenRules(int32_t C, int32_t H, int32_t O, int32_t N, int32_t P, int32_t S) {
  return passesSevenRulesWide(C, H, O, N, P, S);
}

}  // namespace sumforms
