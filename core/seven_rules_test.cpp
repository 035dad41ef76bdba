#include "core/seven_rules.hpp"

#include <gtest/gtest.h>

namespace sumforms {
namespace {

struct FilterCase {
  const char* label;
  int32_t C, H, O, N, P, S;
  bool passes;
};

// Each case names the one check that decides it: for a failing case no other
// check fires, for a passing case the named check sits exactly at its limit.
constexpr FilterCase kCases[] = {
    {"benzene passes every check", 6, 6, 0, 0, 0, 0, true},
    {"glucose: V4 at equality does not fire", 6, 12, 6, 0, 0, 0, true},
    {"ethanol: V4 fires on a saturated acyclic formula", 2, 6, 1, 0, 0, 0, false},
    {"methane: V3, V4 and R1 fire", 1, 4, 0, 0, 0, 0, false},
    {"carbon dioxide: R1 (no H) and R3 fire", 1, 0, 2, 0, 0, 0, false},
    {"V2: an odd valence sum fires", 6, 7, 0, 0, 0, 0, false},
    {"R1 at its lower limit 0.2 does not fire", 10, 2, 0, 0, 0, 0, true},
    {"R3 at 1.2 does not fire", 10, 14, 12, 0, 0, 0, true},
    {"R3 above 1.2 fires", 10, 14, 13, 0, 0, 0, false},
    {"R4 at 0.3 does not fire", 10, 15, 0, 0, 3, 0, true},
    {"R4 above 0.3 fires", 10, 16, 0, 0, 4, 0, false},
    {"R4: the quotient is real, 1/3 is above 0.3", 3, 3, 0, 0, 1, 0, false},
    {"R2: a negative nitrogen count is below 0", 5, 5, 0, -1, 0, 0, false},
    {"R5 at 0.8 does not fire", 5, 4, 0, 0, 0, 4, true},
    {"R5 above 0.8 fires", 5, 4, 0, 0, 0, 5, false},
    {"E3 below its limits does not fire", 30, 21, 13, 3, 2, 2, true},
    {"E3 fires with O 14", 30, 20, 14, 2, 2, 2, false},
    {"E4 below its limits does not fire", 20, 21, 12, 3, 2, 2, true},
    {"E4 fires with N 4", 20, 20, 12, 4, 2, 2, false},
    {"E5 needs O above 6", 20, 20, 4, 20, 0, 8, true},
    {"E5 fires with N 20, O 8, S 8", 20, 20, 8, 20, 0, 8, false},
};

TEST(PassesSevenRules, TableOfCases) {
  for (const FilterCase& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(passesSevenRules(c.C, c.H, c.O, c.N, c.P, c.S), c.passes);
  }
}

// V2 takes the remainder with the sign of the sum: a negative odd sum gives
// -1 and must not fire, which a test on `sum & 1` would get wrong.
TEST(PassesSevenRules, NegativeOddValenceSumDoesNotFireV2) {
  // C 0, H -13, O 5: valenceElectrons 17, atomCount -8, valenceSum -3 and
  // maxValenceSum -3, so V1, V3 and V4 stay quiet and only V2 could fire.
  EXPECT_TRUE(passesSevenRules(0, -13, 5, 0, 0, 0));
}

TEST(PassesSevenRules, ExtremeCountsDoNotOverflow) {
  // 32-bit sums of these counts would overflow; in 64 bits V3 and the
  // ratios decide as the arithmetic says.
  EXPECT_FALSE(passesSevenRules(INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX));
  EXPECT_FALSE(passesSevenRules(INT32_MIN, INT32_MIN, 0, 0, 0, 0));
}

}  // namespace
}  // namespace sumforms
