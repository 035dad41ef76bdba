// Test-only: seeded random queries for the differential tests (and for a
// fuzzer). Each query is small enough for the literal reference, and its mass
// is taken from a combination inside its ranges, so that most results are
// not empty and many rows lie on or near a window edge.
//
// The generator uses its own bit generator and integer mapping, not the
// standard distributions, so a seed gives the same queries with every
// standard library.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "core/composition_query.hpp"
#include "core/element_table.hpp"
#include "core/testing/literal_reference.hpp"

namespace sumforms {
namespace testing {

// SplitMix64: small, fast and fully specified.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi], both inclusive (lo <= hi).
  int64_t between(int64_t lo, int64_t hi) {
    const uint64_t span = static_cast<uint64_t>(hi - lo) + 1u;
    return lo + static_cast<int64_t>(span == 0 ? next() : next() % span);
  }
  int32_t between32(int32_t lo, int32_t hi) { return static_cast<int32_t>(between(lo, hi)); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }  // [0, 1)
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
  bool chance(double p) { return unit() < p; }

 private:
  uint64_t state_;
};

namespace detail {

inline constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInff = std::numeric_limits<float>::infinity();

// Widest count span a row may get, by slot (C, H, O, N, P, S, Na, D, C13, Cl,
// Li, N15, F, dbeShift).
inline constexpr int32_t kSpan[14] = {10, 24, 6, 3, 2, 2, 2, 3, 2, 3, 2, 2, 4, 2};
// Chance that a row is given a range other than 0 .. 0.
inline constexpr double kActive[14] = {0.9, 0.95, 0.7, 0.45, 0.2, 0.2, 0.2,
                                       0.25, 0.25, 0.25, 0.2, 0.25, 0.25, 0.3};

inline uint64_t combinations(const ElementRange* ranges, int rows) {
  uint64_t product = 1;
  for (int s = 0; s < rows; ++s) {
    const ElementRange& r = ranges[s];
    if (r.min > r.max) return 0;
    product *= static_cast<uint64_t>(int64_t{r.max} - r.min + 1);
  }
  return product;
}

// Lowers the widest maximum until the nest visits at most `budget` combinations.
inline void shrinkToBudget(ElementRange* ranges, int rows, uint64_t budget) {
  while (combinations(ranges, rows) > budget) {
    int widest = 0;
    for (int s = 1; s < rows; ++s)
      if (ranges[s].max - ranges[s].min > ranges[widest].max - ranges[widest].min) widest = s;
    --ranges[widest].max;
  }
}

// Random ranges, shrunk until the product of their sizes is at most `budget`.
inline void randomRanges(Rng& rng, ElementRange* ranges, int rows, uint64_t budget) {
  for (int s = 0; s < rows; ++s) {
    ElementRange& r = ranges[s];
    r = {0, 0};
    if (!rng.chance(kActive[s])) continue;
    const double u = rng.unit();
    if (u < 0.11) {
      r.min = rng.between32(-3, -1);  // negative counts are enumerated too
    } else if (u < 0.33) {
      r.min = rng.between32(1, s == kC ? 8 : s == kH ? 12 : 3);
    } else if (u < 0.36) {
      r.min = rng.between32(1000, 100000);  // running masses stepped from far up
    } else if (u < 0.38) {
      r.min = rng.between32(16777200, INT32_MAX - 40);  // where single(count) rounds
    } else if (s == kH && u < 0.46) {
      r.min = rng.between32(110, 135);  // around the 128-hydrogen exemption
    }
    r.max = r.min + rng.between32(0, kSpan[s]);
  }
  if (rng.chance(0.03)) {  // an inverted range somewhere
    ElementRange& r = ranges[rng.between(0, rows - 1)];
    r.min = r.max + rng.between32(1, 3);
  }
  shrinkToBudget(ranges, rows, budget);
}

// A combination inside the ranges (the minimum of an inverted range).
template <std::size_t N>
std::array<int32_t, N> pickCombination(Rng& rng, const std::array<ElementRange, N>& ranges) {
  std::array<int32_t, N> counts{};
  for (std::size_t s = 0; s < N; ++s)
    counts[s] = ranges[s].min > ranges[s].max ? ranges[s].min : rng.between32(ranges[s].min, ranges[s].max);
  return counts;
}

inline float ulpOf(float x) {
  const float a = std::fabs(x);
  return std::nextafter(a, kInff) - a;
}

inline float randomTolerance(Rng& rng) {
  const double u = rng.unit();
  if (u < 0.15) return 0.0f;
  if (u < 0.60) return static_cast<float>(std::pow(10.0, rng.uniform(-4.0, -1.5)));
  if (u < 0.70) return static_cast<float>(std::pow(10.0, rng.uniform(-7.5, -5.0)));
  if (u < 0.82) return static_cast<float>(rng.uniform(0.5, 30.0));
  if (u < 0.90) return rng.chance(0.5) ? -1e-7f : -static_cast<float>(rng.uniform(1e-4, 1e-2));
  if (u < 0.93) return kNaNf;
  if (u < 0.95) return kInff;
  return static_cast<float>(rng.uniform(0.005, 0.5));
}

// dbe bounds; `dbe` is the dbe of the picked combination.
inline void randomDbeWindow(Rng& rng, float dbe, float& dbeMin, float& dbeMax) {
  const double u = rng.unit();
  if (u < 0.30) {
    dbeMin = -10.0f;
    dbeMax = 30.0f;
  } else if (u < 0.40) {
    dbeMin = -kInff;
    dbeMax = kInff;
  } else if (u < 0.65) {  // half-integers
    dbeMin = static_cast<float>(rng.between(-10, 20)) * 0.5f;
    dbeMax = dbeMin + static_cast<float>(rng.between(0, 12)) * 0.5f;
  } else if (u < 0.80) {  // the combination's dbe on one bound or both
    const int64_t which = rng.between(0, 2);
    dbeMin = which == 1 ? dbe - static_cast<float>(rng.between(0, 4)) * 0.5f : dbe;
    dbeMax = which == 0 ? dbe + static_cast<float>(rng.between(0, 4)) * 0.5f : dbe;
  } else if (u < 0.87) {  // off the half-integer grid
    dbeMin = static_cast<float>(rng.uniform(-6.0, 6.0));
    dbeMax = dbeMin + static_cast<float>(rng.uniform(0.0, 6.0));
  } else if (u < 0.93) {  // inverted
    dbeMax = static_cast<float>(rng.between(-6, 10)) * 0.5f;
    dbeMin = dbeMax + static_cast<float>(rng.between(1, 4)) * 0.5f;
  } else {  // a NaN bound
    dbeMin = rng.chance(0.5) ? kNaNf : -10.0f;
    dbeMax = dbeMin == dbeMin ? kNaNf : 30.0f;
  }
}

inline int32_t randomCharge(Rng& rng) {
  const double u = rng.unit();
  if (u < 0.45) return 0;
  if (u < 0.98) return rng.between32(-3, 3);
  // Beyond 2^24 single(|charge|) rounds.
  return static_cast<int32_t>(rng.chance(0.5) ? -1 : 1) * rng.between32(16777215, 16777219);
}

// The mass field for a combination whose mass sum in the search is M: M
// itself or just beside it, placed on a window edge, or somewhere near it.
// `perCharge` divides by |charge| for the searches whose target is
// |charge| * mass.
template <class Query>
void randomMass(Rng& rng, Query& q, float M, bool perCharge) {
  const float divisor = perCharge && q.charge != 0 ? static_cast<float>(std::abs(q.charge)) : 1.0f;
  const double u = rng.unit();
  if (u < 0.30) {
    q.mass = M / divisor;
  } else if (u < 0.45) {
    q.mass = M / divisor;
    for (int64_t k = rng.between(-3, 3); k != 0; k += k > 0 ? -1 : 1)
      q.mass = std::nextafter(q.mass, k > 0 ? kInff : -kInff);
  } else if (u < 0.65) {
    // M on the lower or the upper window edge: a tolerance of whole ulps of M
    // keeps M +- tolerance exact in single precision.
    q.tolerance = static_cast<float>(rng.between(0, 200)) * ulpOf(M);
    q.mass = (rng.chance(0.5) ? M + q.tolerance : M - q.tolerance) / divisor;
  } else if (u < 0.95) {
    const double spread = std::isfinite(q.tolerance) && q.tolerance > 0 ? 1.5 * q.tolerance : 0.01;
    q.mass = static_cast<float>((static_cast<double>(M) + rng.uniform(-spread, spread)) / divisor);
  } else if (u < 0.97) {
    q.mass = detail::kNaNf;
  } else {
    q.mass = rng.chance(0.5) ? -static_cast<float>(rng.uniform(0.0, 100.0)) : static_cast<float>(rng.uniform(0.0, 300.0));
  }
}

inline std::string formatFloat(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.9g (%a)", v, v);
  return buffer;
}

}  // namespace detail

// Queries whose literal nest visits at most `budget` combinations.
class QueryGenerator {
 public:
  explicit QueryGenerator(uint64_t seed, uint64_t budget = 20000) : rng_(seed), budget_(budget) {}

  FourteenFieldQuery fourteenField() {
    FourteenFieldQuery q;
    detail::randomRanges(rng_, q.ranges.data(), 14, budget_);
    q.charge = detail::randomCharge(rng_);
    q.tolerance = detail::randomTolerance(rng_);
    const auto c = detail::pickCombination(rng_, q.ranges);
    detail::randomMass(rng_, q, literal::fourteenFieldMass(q, c.data()), true);
    detail::randomDbeWindow(rng_, literal::fourteenFieldDbe(c.data()), q.dbeMin, q.dbeMax);
    return q;
  }

  TwelveFieldQuery twelveField() {
    TwelveFieldQuery q;
    detail::randomRanges(rng_, q.ranges.data(), 12, budget_);
    q.charge = detail::randomCharge(rng_);
    q.tolerance = detail::randomTolerance(rng_);
    const auto c = detail::pickCombination(rng_, q.ranges);
    detail::randomMass(rng_, q, literal::twelveFieldMass(q, c.data()), true);
    detail::randomDbeWindow(rng_, literal::twelveFieldDbe(c.data()), q.dbeMin, q.dbeMax);
    return q;
  }

  // Ranges of plausible molecules, so that the filter passes some.
  SevenRulesQuery sevenRules() {
    SevenRulesQuery q;
    detail::randomRanges(rng_, q.ranges.data(), 7, budget_);
    if (rng_.chance(0.7)) {
      const int32_t c = rng_.between32(1, 14);
      q.ranges[kC] = {c, c + rng_.between32(0, 6)};
      const int32_t h = rng_.between32(0, 2 * c);
      q.ranges[kH] = {h, h + rng_.between32(0, 16)};
      detail::shrinkToBudget(q.ranges.data(), 7, budget_);
    }
    q.charge = detail::randomCharge(rng_);
    q.tolerance = detail::randomTolerance(rng_);
    const auto c = detail::pickCombination(rng_, q.ranges);
    detail::randomMass(rng_, q, literal::sevenRulesMass(q, c.data()), false);
    detail::randomDbeWindow(rng_, literal::sevenRulesDbe(c.data()), q.dbeMin, q.dbeMax);
    return q;
  }

  Rng& rng() { return rng_; }

 private:
  Rng rng_;
  uint64_t budget_;
};

// ---- Describing and shrinking -------------------------------------------------

inline std::string describeRanges(const ElementRange* ranges, int rows) {
  std::string text;
  for (int s = 0; s < rows; ++s) {
    const ElementRange& r = ranges[s];
    if (r.min == 0 && r.max == 0) continue;
    text += std::string(ElementTable[static_cast<std::size_t>(s)].key) + " " + std::to_string(r.min) + ".." +
            std::to_string(r.max) + ", ";
  }
  return text.empty() ? "all rows 0..0, " : text;
}

template <int Rows>
std::string describe(const CompositionQuery<Rows>& q) {
  return describeRanges(q.ranges.data(), Rows) + "mass " + detail::formatFloat(q.mass) + ", tolerance " +
         detail::formatFloat(q.tolerance) + ", dbe " + detail::formatFloat(q.dbeMin) + " .. " +
         detail::formatFloat(q.dbeMax) + ", charge " + std::to_string(q.charge);
}

// Narrows the ranges of a failing query while `fails(query)` stays true, so
// that a report shows a small case. Only ranges change; at most `budget`
// calls of `fails`, each range halved where it can be.
template <class Query, class Fails>
Query shrinkRanges(Query q, Fails fails, int budget = 300) {
  bool changed = true;
  while (changed && budget > 0) {
    changed = false;
    for (auto& r : q.ranges) {
      if (r.min >= r.max) continue;
      const ElementRange saved = r;
      const int32_t mid = static_cast<int32_t>(saved.min + (int64_t{saved.max} - saved.min) / 2);
      const ElementRange tries[] = {{saved.min, saved.min}, {saved.max, saved.max}, {saved.min, mid},
                                    {mid + 1, saved.max},   {saved.min, saved.max - 1}, {saved.min + 1, saved.max}};
      for (const ElementRange& t : tries) {
        if (budget-- <= 0) break;
        r = t;
        if (fails(q)) {
          changed = true;
          break;
        }
        r = saved;
      }
    }
  }
  return q;
}

}  // namespace testing
}  // namespace sumforms
