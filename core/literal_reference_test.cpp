// Pins the literal reference searches to worked examples, so that agreeing
// with them (searches_test.cpp) means agreeing with the intended arithmetic.
#include "core/testing/literal_reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/alphabet.hpp"
#include "core/element_table.hpp"
#include "core/exact_search.hpp"

namespace sumforms {
namespace {

using namespace literal;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Count {
  int slot;
  int32_t count;
};
struct Span {
  int slot;
  int32_t min, max;
};

// Rows not named are 0 .. 0.
template <int Rows>
CompositionQuery<Rows> query(std::initializer_list<Span> spans, float mass, float tolerance, float dbeMin,
                             float dbeMax, int32_t charge) {
  CompositionQuery<Rows> q;
  for (const Span& s : spans) q.ranges[static_cast<std::size_t>(s.slot)] = {s.min, s.max};
  q.mass = mass;
  q.tolerance = tolerance;
  q.dbeMin = dbeMin;
  q.dbeMax = dbeMax;
  q.charge = charge;
  return q;
}

template <int Width>
std::array<int32_t, Width> row(std::initializer_list<Count> counts) {
  std::array<int32_t, Width> r{};
  for (const Count& c : counts) r[static_cast<std::size_t>(c.slot)] = c.count;
  return r;
}

template <int Rows>
struct Case {
  const char* label;
  CompositionQuery<Rows> q;
  std::vector<std::array<int32_t, Rows>> expected;
};

// ---- Fourteen fields ----------------------------------------------------------

using Q14 = CompositionQuery<14>;
Q14 q14(std::initializer_list<Span> spans, float mass, float tolerance, float dbeMin = -10, float dbeMax = 10,
        int32_t charge = 0) {
  return query<14>(spans, mass, tolerance, dbeMin, dbeMax, charge);
}
auto r14 = row<14>;

TEST(LiteralFourteenField, WorkedExamples) {
  const Case<14> cases[] = {
      {"methane", q14({{kC, 1, 1}, {kH, 4, 4}}, 16.0313f, 0.001f), {r14({{kC, 1}, {kH, 4}})}},
      {"methane's mass with too few H", q14({{kC, 1, 1}, {kH, 0, 3}}, 16.0313f, 0.001f), {}},
      {"CH5+ with the electron term", q14({{kC, 1, 1}, {kH, 5, 5}}, 17.0385f, 0.001f, -10, 10, 1),
       {r14({{kC, 1}, {kH, 5}})}},
      {"CH5 neutral: odd truncated mass", q14({{kC, 1, 1}, {kH, 5, 5}}, 17.0391f, 0.001f), {}},
      {"CH3-: the electron term adds", q14({{kC, 1, 1}, {kH, 3, 3}}, 15.0240f, 0.001f, -10, 10, -1),
       {r14({{kC, 1}, {kH, 3}})}},
      {"CH3 with charge 1 misses", q14({{kC, 1, 1}, {kH, 3, 3}}, 15.0240f, 0.001f, -10, 10, 1), {}},
      {"charge 2: the target is twice the mass", q14({{kC, 2, 2}, {kH, 8, 8}}, 16.03075f, 0.001f, -10, 10, 2),
       {r14({{kC, 2}, {kH, 8}})}},
      {"CO2: truncated mass 43 is odd", q14({{kC, 1, 1}, {kO, 2, 2}}, 43.98983f, 0.001f), {}},
      {"NH3", q14({{kN, 1, 1}, {kH, 3, 3}}, 17.02655f, 0.001f), {r14({{kN, 1}, {kH, 3}})}},
      {"15NH3: N15 is taken off the mass but not counted in q", q14({{kN15, 1, 1}, {kH, 3, 3}}, 18.02358f, 0.001f),
       {}},
      {"Li lowers the dbe here: C6H5Li has dbe 4", q14({{kC, 6, 6}, {kH, 5, 5}, {kLi, 1, 1}}, 84.05513f, 0.001f, 4, 4),
       {r14({{kC, 6}, {kH, 5}, {kLi, 1}})}},
      {"CD4", q14({{kC, 1, 1}, {kD, 4, 4}}, 20.05641f, 0.001f), {r14({{kC, 1}, {kD, 4}})}},
      {"128 H: the parity rule is not applied", q14({{kC, 60, 60}, {kH, 128, 128}}, 849.0016f, 0.01f, -100, 100),
       {r14({{kC, 60}, {kH, 128}})}},
      {"127 H: the parity rule rejects", q14({{kC, 60, 60}, {kH, 127, 127}}, 847.99378f, 0.01f, -100, 100), {}},
      {"dbeShift adds 2.5 per unit", q14({{kC, 1, 1}, {kH, 4, 4}, {kDbeShift, 0, 2}}, 16.0313f, 0.001f, 0, 10),
       {r14({{kC, 1}, {kH, 4}}), r14({{kC, 1}, {kH, 4}, {kDbeShift, 1}}), r14({{kC, 1}, {kH, 4}, {kDbeShift, 2}})}},
      {"dbeShift: window 2 .. 3", q14({{kC, 1, 1}, {kH, 4, 4}, {kDbeShift, 0, 2}}, 16.0313f, 0.001f, 2, 3),
       {r14({{kC, 1}, {kH, 4}, {kDbeShift, 1}})}},
      {"half-integer dbe 1.5 on the window", q14({{kC, 2, 2}, {kH, 3, 3}}, 27.0235f, 0.001f, 1.5f, 1.5f, 1),
       {r14({{kC, 2}, {kH, 3}})}},
      {"half-integer dbe 1.5 outside 1 .. 1", q14({{kC, 2, 2}, {kH, 3, 3}}, 27.0235f, 0.001f, 1, 1, 1), {}},
      {"enumeration order: H fastest, odd H fail parity", q14({{kC, 1, 2}, {kH, 0, 4}}, 20, 20),
       {r14({{kC, 1}}), r14({{kC, 1}, {kH, 2}}), r14({{kC, 1}, {kH, 4}}), r14({{kC, 2}}), r14({{kC, 2}, {kH, 2}}),
        r14({{kC, 2}, {kH, 4}})}},
      {"order: O slower than C", q14({{kC, 1, 2}, {kH, 4, 4}, {kO, 0, 1}}, 30, 20),
       {r14({{kC, 1}, {kH, 4}}), r14({{kC, 2}, {kH, 4}}), r14({{kC, 1}, {kH, 4}, {kO, 1}}),
        r14({{kC, 2}, {kH, 4}, {kO, 1}})}},
      {"tolerance 0: exact match", q14({{kC, 1, 1}, {kH, 4, 4}}, 16.0313f, 0), {r14({{kC, 1}, {kH, 4}})}},
      {"tolerance 0: one digit off", q14({{kC, 1, 1}, {kH, 4, 4}}, 16.0314f, 0), {}},
      {"tolerance 0: HNO summed H last", q14({{kH, 1, 1}, {kN, 1, 1}, {kO, 1, 1}}, 31.0058155f, 0),
       {r14({{kH, 1}, {kN, 1}, {kO, 1}})}},
      {"tolerance 0: HNO summed in slot order misses", q14({{kH, 1, 1}, {kN, 1, 1}, {kO, 1, 1}}, 31.0058136f, 0), {}},
      {"running mass of H after six steps", q14({{kH, 0, 6}}, 6.04694986f, 0), {r14({{kH, 6}})}},
      {"H 6 entered at 6 takes single(6 m) instead", q14({{kH, 6, 6}}, 6.04694986f, 0), {}},
      {"single(6 m) only when entered at 6", q14({{kH, 6, 6}}, 6.04695034f, 0), {r14({{kH, 6}})}},
      {"running mass of H after 1000 steps", q14({{kH, 0, 1000}}, 1007.81622f, 0, -1000, 0), {r14({{kH, 1000}})}},
      {"single(1000 m) is not reached by stepping", q14({{kH, 0, 1000}}, 1007.82501f, 0, -1000, 0), {}},
      {"inverted range", q14({{kC, 1, 0}, {kH, 4, 4}}, 16.0313f, 0.001f), {}},
      {"negative tolerance", q14({{kC, 1, 1}, {kH, 4, 4}}, 16.0313f, -0.001f), {}},
      {"negative tolerance below half an ulp of an exact match", q14({{kC, 1, 1}, {kH, 4, 4}}, 16.0313f, -1e-7f), {}},
      {"inverted dbe window", q14({{kC, 1, 1}, {kH, 4, 4}}, 16.0313f, 0.001f, 1, 0), {}},
      {"NaN mass", q14({{kC, 1, 1}, {kH, 4, 4}}, kNaN, 0.001f), {}},
      {"NaN dbe bound", q14({{kC, 1, 1}, {kH, 4, 4}}, 16.0313f, 0.001f, kNaN, 10), {}},
      {"maximum INT32_MAX wraps the loop bound", q14({{kC, 1, 1}, {kH, 4, INT32_MAX}}, 16.0313f, 0.001f), {}},
      {"maximum INT32_MAX - 1 still runs", q14({{kC, 1, 1}, {kH, 4, 4}, {kF, INT32_MAX - 1, INT32_MAX - 1}},
                                               1e12f, 1e12f, -1e10f, 1e10f),
       {r14({{kC, 1}, {kH, 4}, {kF, INT32_MAX - 1}})}},
  };
  for (const Case<14>& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fourteenField(c.q), c.expected);
  }
}

// |INT32_MIN| is 2^31, formed in 64 bits: its electron term is about
// +1.18e6, and M = single(16.03 + 1181116) truncates to an even 1181132 for
// CH4 (q is 0) and to an odd 1181133 for CH5.
TEST(LiteralFourteenField, ChargeInt32Min) {
  EXPECT_EQ(electronTerm(INT32_MIN), static_cast<float>(2147483648.0 * 0.00055));
  const Q14 q = q14({{kC, 1, 1}, {kH, 4, 5}}, 1, 1e30f, -10, 10, INT32_MIN);
  EXPECT_EQ(fourteenField(q), std::vector<Row14>{r14({{kC, 1}, {kH, 4}})});
}

// ---- Twelve fields --------------------------------------------------------------

using Q12 = CompositionQuery<12>;
Q12 q12(std::initializer_list<Span> spans, float mass, float tolerance, float dbeMin = -10, float dbeMax = 10,
        int32_t charge = 0) {
  return query<12>(spans, mass, tolerance, dbeMin, dbeMax, charge);
}
auto r12 = row<12>;

TEST(LiteralTwelveField, WorkedExamples) {
  const std::initializer_list<Span> cho = {{kC, 0, 10}, {kH, 0, 20}, {kO, 0, 10}};
  const Case<12> cases[] = {
      {"C12 at exactly 144, dbe 13", q12({{kC, 12, 12}}, 144, 0, 0, 13), {r12({{kC, 12}})}},
      {"C12 with dbeMax 12.5", q12({{kC, 12, 12}}, 144, 0, 0, 12.5f), {}},
      {"glucose", q12(cho, 180.0634f, 0.001f, 0, 10), {r12({{kC, 6}, {kH, 12}, {kO, 6}})}},
      {"glucose + H, charge 1", q12(cho, 181.0707f, 0.001f, 0, 10, 1), {r12({{kC, 6}, {kH, 13}, {kO, 6}})}},
      {"parity rejects C6H12O6 at charge 1", q12(cho, 180.0628f, 0.001f, 0, 10, 1), {}},
      {"glucose - H, charge -1", q12(cho, 179.0561f, 0.001f, 0, 10, -1), {r12({{kC, 6}, {kH, 11}, {kO, 6}})}},
      {"charge 2 doubles the target", q12(cho, 90.03115f, 0.001f, 0, 10, 2), {r12({{kC, 6}, {kH, 12}, {kO, 6}})}},
      {"dbe 0.5 inside 0 .. 1", q12(cho, 181.0707f, 0.001f, 0, 1, 1), {r12({{kC, 6}, {kH, 13}, {kO, 6}})}},
      {"dbe 0.5 outside 0 .. 0", q12(cho, 181.0707f, 0.001f, 0, 0, 1), {}},
      {"six rows near 58.04, in nest order",
       q12({{kC, 0, 6}, {kH, 0, 14}, {kO, 0, 3}, {kN, 0, 2}}, 58.04f, 0.05f, -1, 10),
       {r12({{kC, 4}, {kH, 10}}), r12({{kC, 3}, {kH, 6}, {kO, 1}}), r12({{kC, 2}, {kH, 2}, {kO, 2}}),
        r12({{kC, 1}, {kO, 2}, {kN, 1}}), r12({{kC, 2}, {kH, 6}, {kN, 2}}), r12({{kC, 1}, {kH, 2}, {kO, 1}, {kN, 2}})}},
      {"127 H fail parity", q12({{kC, 60, 60}, {kH, 126, 129}}, 847.9938f, 0.01f, -5, 5), {}},
      {"128 H are exempt", q12({{kC, 60, 60}, {kH, 126, 129}}, 849.0016f, 0.01f, -5, 5), {r12({{kC, 60}, {kH, 128}})}},
      {"stepped running mass of 12 H", q12({{kH, 0, 12}}, 12.093899726867676f, 0), {r12({{kH, 12}})}},
      {"single(12 m) is not reached by stepping", q12({{kH, 0, 12}}, 12.093900680541992f, 0), {}},
      {"H entered at 12 takes single(12 m)", q12({{kH, 12, 12}}, 12.093900680541992f, 0), {r12({{kH, 12}})}},
      {"entered at 12, the stepped value misses", q12({{kH, 12, 12}}, 12.093899726867676f, 0), {}},
      {"15NH3: b is 1, q is 0", q12({{kN15, 1, 1}, {kH, 3, 3}}, 18.0236f, 0.001f, -1, 5), {}},
      {"NH3", q12({{kN, 1, 1}, {kH, 3, 3}}, 17.0265f, 0.001f, -1, 5), {r12({{kN, 1}, {kH, 3}})}},
      {"negative minima enter with their sign", q12({{kC, -1, 1}, {kH, 4, 4}, {kO, 1, 1}}, 8.02621f, 0.001f),
       {r12({{kC, -1}, {kH, 4}, {kO, 1}})}},
      {"negative tolerance", q12(cho, 180.0634f, -0.001f, 0, 10), {}},
      {"negative tolerance below half an ulp of an exact match", q12({{kC, 12, 12}}, 144, -1e-6f, 0, 13), {}},
      {"inverted dbe window", q12(cho, 180.0634f, 0.001f, 10, 0), {}},
      {"inverted range", q12({{kC, 6, 6}, {kH, 12, 12}, {kO, 6, 6}, {kLi, 1, 0}}, 180.0634f, 0.001f, 0, 10), {}},
      {"NaN tolerance", q12(cho, 180.0634f, kNaN, 0, 10), {}},
      {"maximum INT32_MAX wraps the loop bound", q12({{kC, 12, 12}, {kN15, 0, INT32_MAX}}, 144, 0, 0, 13), {}},
  };
  for (const Case<12>& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(twelveField(c.q), c.expected);
  }
}

// Li enters the mass but not the dbe numerator; Cl lowers it like H.
TEST(LiteralTwelveField, DbeCoefficientsOfLiAndCl) {
  // C6H5Li: n = 12 - 5 = 7, dbe 4.5; the truncated mass 84 is even.
  const Q12 withLi = q12({{kC, 6, 6}, {kH, 5, 5}, {kLi, 1, 1}}, 84.05513f, 0.001f, 4.5f, 4.5f);
  EXPECT_EQ(twelveField(withLi).size(), 1u);
  // C6H5Cl: n = 12 - 5 - 1 = 6, dbe 4; the truncated mass 112 is even.
  const Q12 withCl = q12({{kC, 6, 6}, {kH, 5, 5}, {kCl, 1, 1}}, 112.00798f, 0.001f, 4, 4);
  EXPECT_EQ(twelveField(withCl).size(), 1u);
}

// ---- Seven rules ----------------------------------------------------------------

using Q7 = CompositionQuery<7>;
Q7 q7(std::initializer_list<Span> spans, float mass, float tolerance, float dbeMin = 0, float dbeMax = 10,
      int32_t charge = 0) {
  return query<7>(spans, mass, tolerance, dbeMin, dbeMax, charge);
}
auto r7 = row<7>;

TEST(LiteralSevenRules, WorkedExamples) {
  const std::initializer_list<Span> benzeneRanges = {{kC, 0, 10}, {kH, 0, 20}, {kO, 0, 5}, {kN, 0, 2}};
  const std::initializer_list<Span> glucoseRanges = {{kC, 0, 10}, {kH, 0, 20}, {kO, 0, 6}, {kN, 0, 2}};
  const Case<7> cases[] = {
      {"benzene", q7(benzeneRanges, 78.04695f, 0.001f), {r7({{kC, 6}, {kH, 6}})}},
      {"benzene's dbe is 5 (2 + n / 2)", q7(benzeneRanges, 78.04695f, 0.001f, 0, 4), {}},
      {"benzene's dbe 5 on the window", q7(benzeneRanges, 78.04695f, 0.001f, 5, 5), {r7({{kC, 6}, {kH, 6}})}},
      {"glucose", q7(glucoseRanges, 180.06339f, 0.001f), {r7({{kC, 6}, {kH, 12}, {kO, 6}})}},
      {"charge 1: the electron term only", q7(benzeneRanges, 78.0464f, 0.0002f, 0, 10, 1), {r7({{kC, 6}, {kH, 6}})}},
      {"charge 2: the target is not doubled", q7(benzeneRanges, 78.04585f, 0.0002f, 0, 10, 2),
       {r7({{kC, 6}, {kH, 6}})}},
      {"charge -1 raises the mass", q7(benzeneRanges, 78.0475f, 0.0002f, 0, 10, -1), {r7({{kC, 6}, {kH, 6}})}},
      {"Na lowers the dbe like H: C6H4Na2 has dbe 5", q7({{kC, 6, 6}, {kH, 4, 4}, {kNa, 2, 2}}, 122.01084f, 0.001f, 5, 5),
       {r7({{kC, 6}, {kH, 4}, {kNa, 2}})}},
      {"C6H4Na2 is not at dbe 6", q7({{kC, 6, 6}, {kH, 4, 4}, {kNa, 2, 2}}, 122.01084f, 0.001f, 6, 6), {}},
      {"O2 passes the filter", q7({{kO, 0, 3}}, 32.0f, 0.011f), {r7({{kO, 2}})}},
      {"mass 31.99 caps O at 1, so O2 is not searched", q7({{kO, 0, 3}}, 31.99f, 0.011f), {}},
      {"a cap below the minimum empties the range", q7({{kO, 2, 3}}, 31.99f, 0.011f), {}},
      {"the cap rescues a maximum of INT32_MAX", q7({{kC, 0, INT32_MAX}, {kH, 0, 20}}, 78.04695f, 0.001f),
       {r7({{kC, 6}, {kH, 6}})}},
      {"ethanol fails V4", q7({{kC, 2, 2}, {kH, 6, 6}, {kO, 1, 1}}, 46.04186f, 0.001f, -10, 10), {}},
      {"negative tolerance", q7(benzeneRanges, 78.04695f, -0.001f), {}},
      {"NaN mass caps nothing and accepts nothing", q7(benzeneRanges, kNaN, 0.001f), {}},
      {"inverted dbe window", q7(benzeneRanges, 78.04695f, 0.001f, 10, 0), {}},
      {"inverted range", q7({{kC, 6, 6}, {kH, 6, 6}, {kNa, 1, 0}}, 78.04695f, 0.001f), {}},
  };
  for (const Case<7>& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sevenRules(c.q), c.expected);
  }
}

TEST(LiteralSevenRules, ToleranceZeroAcceptsTheExactSum) {
  Q7 q = q7({{kC, 6, 6}, {kH, 0, 6}}, 0, 0);
  const Row7 benzene = r7({{kC, 6}, {kH, 6}});
  q.mass = sevenRulesMass(q, benzene.data());
  EXPECT_EQ(sevenRules(q), std::vector<Row7>{benzene});
  q.mass = std::nextafter(q.mass, 100.0f);
  EXPECT_TRUE(sevenRules(q).empty());
}

TEST(LiteralSevenRules, CapByMass) {
  struct CapCase {
    const char* label;
    int slot;
    int32_t max;
    float mass;
    int32_t effectiveMax;
  };
  const CapCase cases[] = {
      {"O: 31.99 / m just above 2, trunc(31 / m) = 1", kO, 3, 31.99f, 1},
      {"H: trunc(100.9 / m) = 100, the mass itself divided", kH, 200, 100.9f, 100},
      {"C: a maximum below the quotient stays", kC, 1, 300, 1},
      {"C: a maximum equal to the quotient stays", kC, 2, 24, 2},
      {"C: INT32_MAX is capped", kC, INT32_MAX, 100, 8},
      {"Na: trunc(trunc(100.9) / m)", kNa, 50, 100.9f, 4},
      {"NaN caps nothing", kC, 50, kNaN, 50},
      {"a huge mass caps nothing", kS, INT32_MAX, 1e30f, INT32_MAX},
      {"a negative mass caps to trunc toward zero", kC, 5, -30, -2},
      {"H at -infinity saturates", kH, 0, -std::numeric_limits<float>::infinity(), INT32_MIN},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.label);
    Q7 q = q7({}, c.mass, 0.001f);
    q.ranges[static_cast<std::size_t>(c.slot)] = {0, c.max};
    const auto capped = sevenRulesCappedRanges(q);
    EXPECT_EQ(capped[static_cast<std::size_t>(c.slot)].max, c.effectiveMax);
    EXPECT_EQ(capped[static_cast<std::size_t>(c.slot)].min, 0);
  }
}

std::string checkNames(uint32_t fired) {
  static const char* const kNames[] = {"V1", "V2", "V3", "V4", "R1", "R2", "R3",
                                       "R4", "R5", "E1", "E2", "E3", "E4", "E5"};
  std::string names;
  for (int i = 0; i < 14; ++i)
    if (fired & (1u << i)) names += (names.empty() ? "" : " ") + std::string(kNames[i]);
  return names;
}

TEST(LiteralSevenRulesFilter, ChecksThatFire) {
  struct FilterCase {
    const char* label;
    int64_t C, H, O, N, P, S;
    const char* fired;
  };
  const FilterCase cases[] = {
      {"benzene", 6, 6, 0, 0, 0, 0, ""},
      {"glucose: V4 at equality 48 > 48", 6, 12, 6, 0, 0, 0, ""},
      {"ethanol", 2, 6, 1, 0, 0, 0, "V4"},
      {"methane", 1, 4, 0, 0, 0, 0, "V3 V4 R1"},
      {"carbon dioxide", 1, 0, 2, 0, 0, 0, "R1 R3"},
      {"odd valence sum", 6, 7, 0, 0, 0, 0, "V2"},
      {"negative odd valence sum gives -1", 0, -13, 5, 0, 0, 0, ""},
      {"V1: too many atoms for the highest valences", 0, 10, 1, 0, 0, 0, "V1 V4"},
      {"R1 at 3.1 (N keeps V2 and V4 quiet)", 10, 31, 0, 11, 0, 0, ""},
      {"R1 above 3.1", 10, 32, 0, 12, 0, 0, "R1"},
      {"R1 at 0.2", 10, 2, 0, 0, 0, 0, ""},
      {"R1 below 0.2", 10, 1, 0, 0, 0, 0, "V2 R1"},
      {"R3 at 1.2", 10, 14, 12, 0, 0, 0, ""},
      {"R3 above 1.2", 10, 14, 13, 0, 0, 0, "R3"},
      {"R3 needs oxygen", 10, 14, 0, 0, 0, 0, ""},
      {"R4 at 0.3", 10, 15, 0, 0, 3, 0, ""},
      {"R4: 1/3 is real, above 0.3", 3, 3, 0, 0, 1, 0, "R4"},
      {"R2 above 1.3", 10, 4, 0, 14, 0, 0, "R2"},
      {"R2: negative nitrogen is below 0", 5, 5, 0, -1, 0, 0, "R2"},
      {"R5 at 0.8", 5, 4, 0, 0, 0, 4, ""},
      {"R5 above 0.8", 5, 4, 0, 0, 0, 5, "R5"},
      {"no carbon: no ratio check, not even R1 without H", 0, 0, 2, 0, 0, 0, ""},
      {"E1 at its limits (E3, E4 fire beside it)", 30, 20, 19, 9, 3, 2, "E3 E4"},
      {"E1 with N 10", 30, 21, 19, 10, 3, 2, "E1 E3 E4"},
      {"E2 fires with N 11", 40, 21, 22, 11, 4, 0, "E2"},
      {"E2 silent while P is 3", 40, 21, 30, 20, 3, 0, ""},
      {"E3 at its limits", 30, 21, 13, 3, 2, 2, ""},
      {"E3 with O 14", 30, 20, 14, 2, 2, 2, "E3"},
      {"E4 with N 4", 20, 20, 12, 4, 2, 2, "E4"},
      {"E5 needs O above 6", 20, 20, 4, 20, 0, 8, ""},
      {"E5 fires with N 20, O 8, S 8", 20, 20, 8, 20, 0, 8, "E5"},
      {"sums beyond 32 bits", INT32_MAX, INT32_MAX, 0, 0, 0, 0, "V2"},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.label);
    const uint32_t fired = firedSevenRulesChecks(c.C, c.H, c.O, c.N, c.P, c.S);
    EXPECT_EQ(checkNames(fired), c.fired);
    EXPECT_EQ(sevenRulesFilter(c.C, c.H, c.O, c.N, c.P, c.S), fired == 0);
  }
}

// ---- Exact (double precision) -------------------------------------------------

// The thirteen massive rows of the table, isotopes spelled as the alphabet does.
Alphabet thirteenRows() {
  std::vector<Element> elements;
  for (int slot = 0; slot < 13; ++slot) {
    const std::string key = ElementTable[static_cast<std::size_t>(slot)].key;
    const std::string symbol = key == "C13" ? "[13C]" : key == "N15" ? "[15N]" : key;
    elements.push_back({symbol, ElementTable[static_cast<std::size_t>(slot)].mass,
                        ElementTable[static_cast<std::size_t>(slot)].valence});
  }
  return Alphabet(std::move(elements));
}

enum class Rule { Nitrogen, Seven, None };

ExactQuery qx(std::initializer_list<Span> spans, double mass, double tolerance, Rule rule,
              double dbeMin = -std::numeric_limits<double>::infinity(),
              double dbeMax = std::numeric_limits<double>::infinity()) {
  static const Alphabet alphabet = thirteenRows();
  static const LegacySevenRulesFilter seven(alphabet);
  ExactQuery q;
  q.ranges.assign(13, ElementRange{});
  for (const Span& s : spans) q.ranges[static_cast<std::size_t>(s.slot)] = {s.min, s.max};
  q.massLow = mass - tolerance;
  q.massHigh = mass + tolerance;
  q.parity = rule == Rule::Nitrogen ? ValenceParity::Even : ValenceParity::Any;
  q.filter = rule == Rule::Seven ? &seven : nullptr;
  q.dbeMin = dbeMin;
  q.dbeMax = dbeMax;
  return q;
}
ExactRow r13(std::initializer_list<Count> counts) {
  const auto r = row<13>(counts);
  return ExactRow(r.begin(), r.end());
}

TEST(LiteralExact, WorkedExamples) {
  const std::initializer_list<Span> cho = {{kC, 0, 10}, {kH, 0, 20}, {kO, 0, 10}};
  struct ExactCase {
    const char* label;
    ExactQuery q;
    std::vector<ExactRow> expected;
  };
  const ExactCase cases[] = {
      {"glucose", qx(cho, 180.0633881178, 1e-6, Rule::Nitrogen), {r13({{kC, 6}, {kH, 12}, {kO, 6}})}},
      {"glucose exactly, tolerance 0", qx(cho, 180.0633881178, 0, Rule::None), {r13({{kC, 6}, {kH, 12}, {kO, 6}})}},
      {"methyl: odd electron count", qx({{kC, 1, 1}, {kH, 3, 3}}, 15.0234750963, 1e-6, Rule::Nitrogen), {}},
      {"methyl without a rule", qx({{kC, 1, 1}, {kH, 3, 3}}, 15.0234750963, 1e-6, Rule::None),
       {r13({{kC, 1}, {kH, 3}})}},
      {"ethanol passes the nitrogen rule",
       qx({{kC, 2, 2}, {kH, 6, 6}, {kO, 1, 1}}, 46.0418648147, 1e-6, Rule::Nitrogen),
       {r13({{kC, 2}, {kH, 6}, {kO, 1}})}},
      {"ethanol fails the seven rules", qx({{kC, 2, 2}, {kH, 6, 6}, {kO, 1, 1}}, 46.0418648147, 1e-6, Rule::Seven),
       {}},
      {"13C benzene: isotopes count with their element",
       qx({{kC, 5, 5}, {kC13, 1, 1}, {kH, 6, 6}}, 79.0503050304, 1e-6, Rule::Seven),
       {r13({{kC, 5}, {kC13, 1}, {kH, 6}})}},
      {"benzene's dbe 4 on the window", qx({{kC, 6, 6}, {kH, 6, 6}}, 78.0469501926, 1e-6, Rule::None, 4, 4),
       {r13({{kC, 6}, {kH, 6}})}},
      {"benzene outside dbe 3.5", qx({{kC, 6, 6}, {kH, 6, 6}}, 78.0469501926, 1e-6, Rule::None, 0, 3.5), {}},
      {"NH3 in the nitrogen rule", qx({{kN, 0, 1}, {kH, 0, 4}}, 17.0265491015, 1e-6, Rule::Nitrogen),
       {r13({{kH, 3}, {kN, 1}})}},
      {"inverted window", qx(cho, 180.0633881178, -1e-9, Rule::None), {}},
      {"NaN mass", qx(cho, std::nan(""), 1, Rule::None), {}},
      {"maximum INT32_MAX", qx({{kC, 6, 6}, {kH, 6, 6}, {kF, 0, INT32_MAX}}, 78.0469501926, 1e-6, Rule::None), {}},
  };
  std::vector<int> slotOrder(13);
  for (int i = 0; i < 13; ++i) slotOrder[static_cast<std::size_t>(i)] = i;
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(exact(thirteenRows(), c.q, slotOrder), c.expected);
  }
}

// The odometer turns the last digit of the nest fastest.
TEST(LiteralExact, RowsComeInNestOrder) {
  const Alphabet alphabet({{"A", 1.0, 1}, {"B", 2.0, 1}});
  ExactQuery q;
  q.ranges = {{0, 1}, {0, 1}};
  q.massLow = 0;
  q.massHigh = 10;
  const std::vector<ExactRow> bFastest = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  const std::vector<ExactRow> aFastest = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  EXPECT_EQ(exact(alphabet, q, {0, 1}), bFastest);
  EXPECT_EQ(exact(alphabet, q, {1, 0}), aFastest);
}

}  // namespace
}  // namespace sumforms
