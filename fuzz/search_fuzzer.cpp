// libFuzzer target: the bytes decode into one small query for one search; the
// pruned search (with and without the pair shortcut) must return exactly the
// rows of the literal loop nest, in its order, and every accepted row must
// pass the windows and rules again when recomputed from its counts alone.
// Any difference prints the query and aborts, so libFuzzer keeps the input.
//
// Built once per search, the search chosen by SUMFORMS_FUZZ_SEARCH:
//   1 fourteen fields, 2 twelve fields, 3 seven rules, 4 exact (double, a
//   random alphabet of 1 to 12 entries per input).
//
// The decoding keeps the loop nest small (the literal reference visits every
// combination) but reaches the hard cases: negative minima, counts near the
// 32-bit limits, a maximum of INT32_MAX, charges -3..3 and the int32
// extremes, tolerances of 0, -0, negative, NaN and infinite, dbe bounds that
// are NaN, inverted or half-integers, and target masses a few ulps or exactly
// one tolerance away from the mass of a combination inside the ranges.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/alphabet.hpp"
#include "core/composition_query.hpp"
#include "core/element_table.hpp"
#include "core/exact_search.hpp"
#include "core/searches.hpp"
#include "core/testing/literal_reference.hpp"

#ifndef SUMFORMS_FUZZ_SEARCH
#error "define SUMFORMS_FUZZ_SEARCH (1 fourteen fields, 2 twelve fields, 3 seven rules, 4 exact)"
#endif

// A named namespace: each build uses only the decoder and checks of its own
// search, and the others must not count as unused.
namespace fuzzing {

using namespace sumforms;

constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The literal nest visits every combination: this many keeps an input to a
// fraction of a millisecond.
constexpr int64_t kMaxCombinations = 20000;

// Reads the input front to back; past its end every byte is zero, so a short
// input is a plain query with everything at its first choice.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  unsigned pick(unsigned count) { return byte() % count; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  int32_t i32() {
    const uint32_t u = u32();
    int32_t v;
    std::memcpy(&v, &u, sizeof v);
    return v;
  }
  float f32() {
    const uint32_t u = u32();
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
  }
  double f64() {
    const uint64_t u = uint64_t{u32()} << 32 | u32();
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

int64_t rangeSize(const ElementRange& r) { return r.empty() ? 0 : int64_t{r.max} - r.min + 1; }

ElementRange narrow(int64_t min, int64_t width) {
  const int64_t max = std::min<int64_t>(min + width, kInt32Max);
  return {static_cast<int32_t>(min), static_cast<int32_t>(max)};
}

// One row's range; mostly fixed at 0 so that the rows that vary matter.
// `inner` rows (C and H, the two innermost loops, where the pair shortcut
// works) get wider ranges.
ElementRange decodeRange(Reader& in, bool inner) {
  static constexpr int64_t kNearLimits[] = {
      kInt32Min, int64_t{kInt32Min} + 1, -(int64_t{1} << 24) - 2, (int64_t{1} << 24) - 2,
      int64_t{1} << 24, int64_t{1} << 30, int64_t{kInt32Max} - 3, int64_t{kInt32Max} - 1};
  switch (in.pick(10)) {
    case 0: case 1: case 2:
      return {0, 0};
    case 3: {
      const int32_t v = static_cast<int32_t>(in.pick(16)) - 3;
      return {v, v};
    }
    case 4: case 5:
      return narrow(static_cast<int64_t>(in.pick(12)) - 3, in.pick(8));
    case 6:
      // Wider: the inner rows up to 66 or across H = 128, where the parity
      // rule stops applying; the others across the seven rules' count limits.
      if (!inner) return narrow(in.pick(28), in.pick(8));
      return in.pick(2) ? narrow(in.pick(4), in.pick(64)) : narrow(118 + in.pick(8), in.pick(14));
    case 7:
      return narrow(kNearLimits[in.pick(8)], in.pick(3));
    case 8: {
      // Empty: inverted, or a maximum of INT32_MAX with any minimum.
      const int32_t a = in.i32();
      if (in.pick(2) == 0) return {a, kInt32Max};
      return {static_cast<int32_t>(std::max<int64_t>(a, int64_t{kInt32Min} + 1)),
              static_cast<int32_t>(std::max<int64_t>(a, int64_t{kInt32Min} + 1) - 1 - in.pick(4))};
    }
    default: {
      // Arbitrary bounds, narrowed unless empty.
      ElementRange r{in.i32(), in.i32()};
      if (!r.empty() && rangeSize(r) > 8) r = narrow(r.min, (int64_t{r.max} - r.min) % 8);
      return r;
    }
  }
}

// Halves the widest range until the nest is small enough. An empty range
// still leaves the loops outside it to run, so it counts as one.
template <class Ranges>
void capCombinations(Ranges& ranges) {
  for (;;) {
    int64_t product = 1;
    std::size_t widest = 0;
    for (std::size_t s = 0; s < ranges.size(); ++s) {
      const int64_t n = std::max<int64_t>(rangeSize(ranges[s]), 1);
      product = product > (int64_t{1} << 40) / n ? int64_t{1} << 40 : product * n;
      if (n > rangeSize(ranges[widest])) widest = s;
    }
    if (product <= kMaxCombinations) return;
    ElementRange& r = ranges[widest];
    r.max = static_cast<int32_t>(r.min + (rangeSize(r) / 2 - 1));
  }
}

// The seven-rules search replaces the maxima above mass / m by quotients of
// the mass, and that can turn an empty range (maximum INT32_MAX) into a wide
// one, or, with a huge negative mass truncated to INT32_MIN, even raise a
// maximum. The reference visits the nest of the replaced ranges, so those are
// kept small: a lowered maximum by lowering the query's maximum to match, a
// raised one by raising the minimum.
void capCappedCombinations(SevenRulesQuery& q) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::array<ElementRange, 7> capped = literal::sevenRulesCappedRanges(q);
    std::array<ElementRange, 7> small = capped;
    capCombinations(small);
    bool same = true;
    for (std::size_t s = 0; s < 7; ++s) {
      if (small[s].max == capped[s].max) continue;
      same = false;
      if (capped[s].max > q.ranges[s].max)
        q.ranges[s].min = static_cast<int32_t>(int64_t{capped[s].max} - (int64_t{small[s].max} - small[s].min));
      else
        q.ranges[s].max = small[s].max;
    }
    if (same) return;
  }
  q.ranges[kP] = {1, 0};  // still too large: the outermost loop visits nothing
}

// A count inside each non-empty range (the minimum of an empty one).
template <class Ranges>
std::vector<int32_t> pickCounts(Reader& in, const Ranges& ranges) {
  std::vector<int32_t> counts(ranges.size());
  for (std::size_t s = 0; s < ranges.size(); ++s) {
    const int64_t n = rangeSize(ranges[s]);
    counts[s] = n == 0 ? ranges[s].min : static_cast<int32_t>(ranges[s].min + static_cast<int64_t>(in.byte()) % n);
  }
  return counts;
}

float stepUlps(float v, int steps) {
  for (; steps > 0; --steps) v = std::nextafter(v, kInff);
  for (; steps < 0; ++steps) v = std::nextafter(v, -kInff);
  return v;
}
double stepUlps(double v, int steps) {
  for (; steps > 0; --steps) v = std::nextafter(v, kInf);
  for (; steps < 0; ++steps) v = std::nextafter(v, -kInf);
  return v;
}

float decodeTolerance(Reader& in) {
  static constexpr float kTable[] = {0.0f, -0.0f, 1e-6f, 1e-4f, 0.001f, 0.005f, 0.01f, 0.1f, 0.5f, 5.0f,
                                     1000.0f, 1e30f, -1e-30f, -0.5f, kNaNf, kInff, -kInff, 1.4e-45f};
  const unsigned k = in.pick(20);
  if (k < sizeof kTable / sizeof kTable[0]) return kTable[k];
  return k == 18 ? in.f32() : static_cast<float>(in.pick(64)) * 0.0005f;
}

int32_t decodeCharge(Reader& in) {
  static constexpr int32_t kTable[] = {0, 0, 0, 0, 1, -1, 2, -2, 3, -3, kInt32Min, kInt32Max, kInt32Min + 1};
  return kTable[in.pick(sizeof kTable / sizeof kTable[0])];
}

// A dbe window around `dbe` (the dbe of the picked combination) or one of
// the awkward windows.
template <class Real>
void decodeDbe(Reader& in, Real dbe, Real& lo, Real& hi) {
  const Real inf = std::numeric_limits<Real>::infinity();
  const Real nan = std::numeric_limits<Real>::quiet_NaN();
  const Real halves[] = {0, Real(0.5), 1, Real(1.5), 3};
  switch (in.pick(8)) {
    case 0: lo = Real(-1e30); hi = Real(1e30); return;
    case 1: lo = -inf; hi = inf; return;
    case 2: case 3:
      lo = dbe - halves[in.pick(5)];
      hi = dbe + halves[in.pick(5)];
      return;
    case 4:  // inverted or NaN
      lo = in.pick(2) ? nan : dbe + 1;
      hi = in.pick(2) ? nan : dbe;
      return;
    case 5:
      lo = Real(static_cast<int>(in.pick(40)) - 10) / 2;
      hi = lo + Real(in.pick(30)) / 2;
      return;
    case 6:
      lo = dbe;
      hi = dbe;
      return;
    default:
      lo = sizeof(Real) == 4 ? Real(in.f32()) : Real(in.f64());
      hi = sizeof(Real) == 4 ? Real(in.f32()) : Real(in.f64());
      return;
  }
}

// ---- Reports --------------------------------------------------------------

template <class Query>
void printRanges(const Query& q) {
  for (std::size_t s = 0; s < q.ranges.size(); ++s)
    std::fprintf(stderr, "  %-8s %d .. %d\n", ElementTable[s].key, q.ranges[s].min, q.ranges[s].max);
}

template <int Rows>
void printQuery(const CompositionQuery<Rows>& q) {
  printRanges(q);
  std::fprintf(stderr, "  mass %a (%.9g), tolerance %a (%.9g), dbe %a .. %a (%.9g .. %.9g), charge %d\n",
               static_cast<double>(q.mass), static_cast<double>(q.mass), static_cast<double>(q.tolerance),
               static_cast<double>(q.tolerance), static_cast<double>(q.dbeMin), static_cast<double>(q.dbeMax),
               static_cast<double>(q.dbeMin), static_cast<double>(q.dbeMax), q.charge);
}

void printRow(const char* what, const int32_t* row, std::size_t width) {
  std::fprintf(stderr, "  %s:", what);
  for (std::size_t s = 0; s < width; ++s) std::fprintf(stderr, " %d", row[s]);
  std::fprintf(stderr, "\n");
}

template <class Query>
[[noreturn]] void fail(const char* what, const Query& q) {
  std::fprintf(stderr, "\nMISMATCH: %s\nquery:\n", what);
  printQuery(q);
  std::abort();
}

template <class Query, std::size_t Width>
void compareRows(const char* path, const Query& q, SearchStatus status, const RowBuffer& got,
                 const std::vector<std::array<int32_t, Width>>& expected) {
  if (status != SearchStatus::Complete) {
    std::fprintf(stderr, "\n%s: status %d instead of Complete\n", path, static_cast<int>(status));
    fail("search did not complete", q);
  }
  const std::size_t common = std::min(got.rows(), expected.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (std::memcmp(got.row(i), expected[i].data(), Width * sizeof(int32_t)) != 0) {
      std::fprintf(stderr, "\n%s: row %zu of %zu (reference %zu) differs\n", path, i, got.rows(), expected.size());
      printRow("search   ", got.row(i), Width);
      printRow("reference", expected[i].data(), Width);
      fail("rows differ from the literal reference", q);
    }
  }
  if (got.rows() != expected.size()) {
    std::fprintf(stderr, "\n%s: %zu rows, reference %zu\n", path, got.rows(), expected.size());
    if (got.rows() > common) printRow("first extra row of the search", got.row(common), Width);
    if (expected.size() > common) printRow("first missing row", expected[common].data(), Width);
    fail("row count differs from the literal reference", q);
  }
}

// Runs the search both ways and holds both to the reference; returns the rows.
template <class Query, class Search, std::size_t Width>
RowBuffer checkAgainstReference(const Query& q, Search search, const std::vector<std::array<int32_t, Width>>& expected) {
  RowBuffer fast(static_cast<int>(Width));
  compareRows("pruned search", q, search(q, fast, SearchControl{}), fast, expected);
  SearchControl plain;
  plain.withoutPairShortcut = true;
  RowBuffer slow(static_cast<int>(Width));
  compareRows("pruned search without the pair shortcut", q, search(q, slow, plain), slow, expected);
  return fast;
}

// `loopRanges`: the ranges the nest runs over, where a maximum of INT32_MAX
// empties the range.
template <class Query, std::size_t Rows>
void requireInside(const Query& q, const std::array<ElementRange, Rows>& ranges, const int32_t* row,
                   bool loopRanges = true) {
  for (std::size_t s = 0; s < ranges.size(); ++s) {
    if ((loopRanges && ranges[s].empty()) || row[s] < ranges[s].min || row[s] > ranges[s].max) {
      printRow("row", row, ranges.size());
      fail("accepted row outside its ranges", q);
    }
  }
}

// ---- Recomputing one accepted row -------------------------------------------
// From the counts alone, with the window formed as each search defines it.

int64_t absCharge(int32_t charge) { return charge < 0 ? -int64_t{charge} : int64_t{charge}; }

void recheck(const FourteenFieldQuery& q, const int32_t* c) {
  requireInside(q, q.ranges, c);
  const float dbe = literal::fourteenFieldDbe(c);
  if (!(q.dbeMin <= dbe && dbe <= q.dbeMax)) fail("accepted row outside the dbe window", q);
  const float target = q.charge != 0 ? static_cast<float>(absCharge(q.charge)) * q.mass : q.mass;
  const float M = literal::fourteenFieldMass(q, c);
  if (!(target - q.tolerance <= M && M <= target + q.tolerance)) fail("accepted row outside the mass window", q);
  if (c[kH] < 128) {
    const int64_t k = std::llabs(int64_t{c[kD]} + c[kC13] + c[kN15]);
    const auto t = static_cast<int64_t>(std::fabs(M) - static_cast<float>(k));
    if (t % 2 != (absCharge(q.charge) % 2 + c[kN] % 2) % 2) fail("accepted row fails the parity rule", q);
  }
}

void recheck(const TwelveFieldQuery& q, const int32_t* c) {
  requireInside(q, q.ranges, c);
  const float dbe = literal::twelveFieldDbe(c);
  if (!(q.dbeMin <= dbe && dbe <= q.dbeMax)) fail("accepted row outside the dbe window", q);
  const float target =
      q.charge != 0 ? static_cast<float>(static_cast<double>(absCharge(q.charge)) * static_cast<double>(q.mass)) : q.mass;
  const float M = literal::twelveFieldMass(q, c);
  const double lo = static_cast<double>(target) - static_cast<double>(q.tolerance);
  const double hi = static_cast<double>(target) + static_cast<double>(q.tolerance);
  if (!(lo <= M && M <= hi)) fail("accepted row outside the mass window", q);
  if (c[kH] < 128) {
    const auto v = static_cast<int64_t>(M);
    const int64_t b = (std::llabs(v) - std::llabs(int64_t{c[kC13]} + c[kD] + c[kN15])) % 2;
    if (b != (absCharge(q.charge) % 2 + c[kN] % 2) % 2) fail("accepted row fails the parity rule", q);
  }
}

void recheck(const SevenRulesQuery& q, const int32_t* c) {
  // Lowering a maximum of INT32_MAX makes its range non-empty: the rows lie
  // inside the query's bounds, and inside the lowered ranges the nest ran.
  requireInside(q, q.ranges, c, false);
  requireInside(q, literal::sevenRulesCappedRanges(q), c);
  const float dbe = literal::sevenRulesDbe(c);
  if (!(q.dbeMin <= dbe && dbe <= q.dbeMax)) fail("accepted row outside the dbe window", q);
  const double M = literal::sevenRulesMass(q, c);  // a single, compared in double
  if (!(static_cast<double>(q.mass) - static_cast<double>(q.tolerance) <= M &&
        M <= static_cast<double>(q.mass) + static_cast<double>(q.tolerance)))
    fail("accepted row outside the mass window", q);
  if (!literal::sevenRulesFilter(c[kC], c[kH], c[kO], c[kN], c[kP], c[kS])) fail("accepted row fails the seven rules", q);
}

// ---- Decoding one query per search ------------------------------------------

// The parity searches take the mass per charge; the seven-rules search the
// mass itself (and lowers its maxima by it).
enum class TargetForm { PerCharge, Mass };

template <int Rows>
CompositionQuery<Rows> decodeSinglePrecisionQuery(Reader& in, float (*massOfRow)(const CompositionQuery<Rows>&, const int32_t*),
                                                  float (*dbeOfRow)(const int32_t*), TargetForm form) {
  CompositionQuery<Rows> q;
  for (int s = 0; s < Rows; ++s) q.ranges[static_cast<std::size_t>(s)] = decodeRange(in, s == kC || s == kH);
  capCombinations(q.ranges);
  q.charge = decodeCharge(in);
  q.tolerance = decodeTolerance(in);
  const std::vector<int32_t> counts = pickCounts(in, q.ranges);
  // The picked combination's own mass sum (electron term included) and dbe;
  // meaningful only when every range is non-empty, harmless otherwise.
  const float M = massOfRow(q, counts.data());
  const float dbe = dbeOfRow(counts.data());
  switch (in.pick(8)) {
    case 0: case 1: case 2:
      q.mass = stepUlps(M, static_cast<int>(in.pick(7)) - 3);
      break;
    case 3:  // the combination on a bound of the window
      q.mass = in.pick(2) ? M - q.tolerance : M + q.tolerance;
      q.mass = stepUlps(q.mass, static_cast<int>(in.pick(3)) - 1);
      break;
    case 4:
      q.mass = in.f32();
      break;
    case 5: {
      static constexpr float kTable[] = {0.0f, -0.0f, 1e-30f, 3e38f, -3e38f, kInff, -kInff, kNaNf, 16777216.0f, 1e10f};
      q.mass = kTable[in.pick(10)];
      break;
    }
    default:
      q.mass = static_cast<float>(in.pick(250)) + static_cast<float>(in.byte()) / 256.0f;
      break;
  }
  // A charged target of the parity searches is |charge| times the mass given.
  if (form == TargetForm::PerCharge && q.charge != 0 && in.pick(4) != 0)
    q.mass = stepUlps(q.mass / static_cast<float>(absCharge(q.charge)), static_cast<int>(in.pick(3)) - 1);
  decodeDbe(in, dbe, q.dbeMin, q.dbeMax);
  if constexpr (Rows == 7) capCappedCombinations(q);
  return q;
}

template <class Query, class Search, class Reference>
void run(const Query& q, Search search, Reference reference) {
  // SUMFORMS_FUZZ_SHOW=1 prints every decoded query (for replaying a file).
  static const bool show = std::getenv("SUMFORMS_FUZZ_SHOW") != nullptr;
  if (show) {
    std::fprintf(stderr, "query:\n");
    printQuery(q);
  }
  const auto expected = reference(q);
  if (show) std::fprintf(stderr, "  %zu rows\n", expected.size());
  const RowBuffer rows = checkAgainstReference(q, search, expected);
  for (std::size_t i = 0; i < rows.rows(); ++i) recheck(q, rows.row(i));
}

// ---- The exact search: a random alphabet per input ---------------------------

// A filter no search knows, so that the caller's predicate is exercised.
class OddChecksumFilter : public RowFilter {
 public:
  explicit OddChecksumFilter(std::size_t width) : width_(width) {}
  bool accepts(const int32_t* counts) const override {
    int64_t total = 0;
    for (std::size_t i = 0; i < width_; ++i) total += static_cast<int64_t>(2 * i + 1) * counts[i];
    return total % 2 != 0;
  }

 private:
  std::size_t width_;
};

struct ExactCase {
  Alphabet alphabet;
  ExactQuery query;
  LegacySevenRulesFilter seven;
  OddChecksumFilter odd;
  explicit ExactCase(Alphabet a) : alphabet(std::move(a)), seven(alphabet), odd(alphabet.size()) {}
  ExactCase(const ExactCase&) = delete;
};

// A positive, finite mass: an exact one, a legacy one, a tiny one, one next
// to the previous mass, or any the bytes give.
double decodeMass(Reader& in, const std::vector<Element>& sofar) {
  static constexpr double kTable[] = {12.0, 1.0, 0.5, 2.0, 16.0, 1.0078250321, 15.9949146221, 14.0030740052,
                                      30.97376151, 1e-3, 4.9e-6, 1e4};
  switch (in.pick(5)) {
    case 0: case 1:
      return kTable[in.pick(sizeof kTable / sizeof kTable[0])];
    case 2:
      if (!sofar.empty()) return stepUlps(sofar.back().mass, static_cast<int>(in.pick(7)) - 3);
      return 12.0;
    case 3: {
      const double v = std::fabs(in.f64());
      return std::isfinite(v) && v > 1e-6 && v < 1e5 ? v : 1.0 + in.pick(200) * 0.37;
    }
    default:
      return 0.25 + in.pick(1024) * 0.125 + in.pick(256) * 1e-6;
  }
}

void decodeAlphabet(Reader& in, std::vector<Element>& elements) {
  static const char* const kSymbols[] = {"C", "H", "O", "N", "P", "S", "D", "[13C]", "[15N]", "X", "Y", "Z"};
  const unsigned n = 1 + in.pick(12);
  for (unsigned i = 0; i < n; ++i) {
    const char* symbol = kSymbols[in.pick(12)];
    const double mass = decodeMass(in, elements);
    elements.push_back({symbol, mass, static_cast<int>(1 + in.pick(6))});
  }
}

void decodeExactWindow(Reader& in, double M, ExactQuery& q) {
  static constexpr double kTolerances[] = {0.0, 1e-12, 1e-9, 1e-6, 1e-4, 0.001, 0.005, 0.5, 5.0, 1e30};
  const double tolerance = kTolerances[in.pick(10)];
  switch (in.pick(7)) {
    case 0: case 1:  // M inside, possibly on a bound
      q.massLow = stepUlps(M - tolerance, static_cast<int>(in.pick(5)) - 2);
      q.massHigh = stepUlps(M + tolerance, static_cast<int>(in.pick(5)) - 2);
      break;
    case 2:
      q.massLow = q.massHigh = stepUlps(M, static_cast<int>(in.pick(3)) - 1);
      break;
    case 3:  // M on one bound
      q.massLow = in.pick(2) ? M : M - tolerance;
      q.massHigh = q.massLow == M ? M + tolerance : M;
      break;
    case 4:
      q.massLow = in.f64();
      q.massHigh = in.f64();
      break;
    case 5: {
      static constexpr double kTable[] = {0.0, -0.0, -kInf, kInf, kNaN, 1e300, -1e300};
      q.massLow = kTable[in.pick(7)];
      q.massHigh = kTable[in.pick(7)];
      break;
    }
    default:
      q.massLow = M - tolerance - static_cast<double>(in.pick(100)) * 0.01;
      q.massHigh = q.massLow + static_cast<double>(in.pick(100)) * 0.01;
      break;
  }
}

void decodeNest(Reader& in, std::size_t n, std::vector<int>& nest) {
  if (in.pick(3) != 0) return;  // the default nest
  nest.resize(n);
  for (std::size_t i = 0; i < n; ++i) nest[i] = static_cast<int>(i);
  for (std::size_t i = n; i > 1; --i) std::swap(nest[i - 1], nest[in.pick(static_cast<unsigned>(i))]);
}

void decodeExactQuery(Reader& in, ExactCase& c) {
  ExactQuery& q = c.query;
  const std::size_t n = c.alphabet.size();
  q.ranges.resize(n);
  for (std::size_t s = 0; s < n; ++s) q.ranges[s] = decodeRange(in, in.pick(3) == 0);
  capCombinations(q.ranges);
  const std::vector<int32_t> counts = pickCounts(in, q.ranges);
  decodeExactWindow(in, c.alphabet.mass(counts.data()), q);
  decodeDbe(in, dbeOf(c.alphabet.dbeNumerator(counts.data())), q.dbeMin, q.dbeMax);
  q.parity = static_cast<ValenceParity>(in.pick(3));
  const unsigned filter = in.pick(4);
  q.filter = filter == 1 ? static_cast<const RowFilter*>(&c.seven) : filter == 2 ? &c.odd : nullptr;
  decodeNest(in, n, q.nest);
}

void printExactCase(const ExactCase& c) {
  const ExactQuery& q = c.query;
  for (std::size_t s = 0; s < c.alphabet.size(); ++s)
    std::fprintf(stderr, "  %-6s mass %a (%.17g) valence %d  %d .. %d\n", c.alphabet[s].symbol.c_str(),
                 c.alphabet[s].mass, c.alphabet[s].mass, c.alphabet[s].valence, q.ranges[s].min, q.ranges[s].max);
  std::fprintf(stderr, "  mass %a .. %a (%.17g .. %.17g), dbe %a .. %a, parity %d, filter %s, nest", q.massLow,
               q.massHigh, q.massLow, q.massHigh, q.dbeMin, q.dbeMax, static_cast<int>(q.parity),
               q.filter == &c.seven ? "seven rules" : q.filter == &c.odd ? "odd checksum" : "none");
  for (int slot : q.nest) std::fprintf(stderr, " %d", slot);
  std::fprintf(stderr, "\n");
}

[[noreturn]] void failExact(const char* what, const ExactCase& c) {
  std::fprintf(stderr, "\nMISMATCH: %s\nquery:\n", what);
  printExactCase(c);
  std::abort();
}

void compareExactRows(const char* path, const ExactCase& c, SearchStatus status, const RowBuffer& got,
                      const std::vector<literal::ExactRow>& expected) {
  if (status != SearchStatus::Complete) {
    std::fprintf(stderr, "\n%s: status %d instead of Complete\n", path, static_cast<int>(status));
    failExact("search did not complete", c);
  }
  const std::size_t width = c.alphabet.size();
  for (std::size_t i = 0; i < std::min(got.rows(), expected.size()); ++i) {
    if (std::memcmp(got.row(i), expected[i].data(), width * sizeof(int32_t)) == 0) continue;
    std::fprintf(stderr, "\n%s: row %zu of %zu (reference %zu) differs\n", path, i, got.rows(), expected.size());
    printRow("search   ", got.row(i), width);
    printRow("reference", expected[i].data(), width);
    failExact("rows differ from the literal reference", c);
  }
  if (got.rows() != expected.size()) {
    std::fprintf(stderr, "\n%s: %zu rows, reference %zu\n", path, got.rows(), expected.size());
    failExact("row count differs from the literal reference", c);
  }
}

// One accepted row again, from its counts alone.
void recheckExact(const ExactCase& c, const int32_t* row) {
  const ExactQuery& q = c.query;
  for (std::size_t s = 0; s < c.alphabet.size(); ++s)
    if (q.ranges[s].empty() || row[s] < q.ranges[s].min || row[s] > q.ranges[s].max)
      failExact("accepted row outside its ranges", c);
  double M = 0.0;
  for (std::size_t s = 0; s < c.alphabet.size(); ++s) M += static_cast<double>(row[s]) * c.alphabet[s].mass;
  if (M != c.alphabet.mass(row)) failExact("Alphabet::mass differs from the recomputed mass", c);
  if (!(q.massLow <= M && M <= q.massHigh)) failExact("accepted row outside the mass window", c);
  const double dbe = dbeOf(c.alphabet.dbeNumerator(row));
  if (!(q.dbeMin <= dbe && dbe <= q.dbeMax)) failExact("accepted row outside the dbe window", c);
  const bool even = c.alphabet.valenceSum(row) % 2 == 0;
  if ((q.parity == ValenceParity::Even && !even) || (q.parity == ValenceParity::Odd && even))
    failExact("accepted row of the wrong parity", c);
  if (q.filter != nullptr && !q.filter->accepts(row)) failExact("accepted row the filter refuses", c);
}

void runExact(Reader& in) {
  std::vector<Element> elements;
  decodeAlphabet(in, elements);
  ExactCase c{Alphabet(std::move(elements))};
  decodeExactQuery(in, c);
  static const bool show = std::getenv("SUMFORMS_FUZZ_SHOW") != nullptr;
  if (show) {
    std::fprintf(stderr, "query:\n");
    printExactCase(c);
  }
  const ExactQuery& q = c.query;
  const auto expected = literal::exact(c.alphabet, q, q.nest.empty() ? defaultNest(c.alphabet, q) : q.nest);
  if (show) std::fprintf(stderr, "  %zu rows\n", expected.size());
  const int width = static_cast<int>(c.alphabet.size());
  RowBuffer fast(width), slow(width);
  compareExactRows("pruned search", c, searchExact(c.alphabet, q, fast), fast, expected);
  SearchControl plain;
  plain.withoutPairShortcut = true;
  compareExactRows("pruned search without the pair shortcut", c, searchExact(c.alphabet, q, slow, plain), slow,
                   expected);
  for (std::size_t i = 0; i < fast.rows(); ++i) recheckExact(c, fast.row(i));
}

}  // namespace fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace fuzzing;
  Reader in(data, size);
#if SUMFORMS_FUZZ_SEARCH == 1
  const FourteenFieldQuery q =
      decodeSinglePrecisionQuery<14>(in, literal::fourteenFieldMass, literal::fourteenFieldDbe, TargetForm::PerCharge);
  run(q, searchFourteenField, literal::fourteenField);
#elif SUMFORMS_FUZZ_SEARCH == 2
  const TwelveFieldQuery q = decodeSinglePrecisionQuery<12>(in, literal::twelveFieldMass, literal::twelveFieldDbe, TargetForm::PerCharge);
  run(q, searchTwelveField, literal::twelveField);
#elif SUMFORMS_FUZZ_SEARCH == 3
  const SevenRulesQuery q = decodeSinglePrecisionQuery<7>(in, literal::sevenRulesMass, literal::sevenRulesDbe, TargetForm::Mass);
  run(q, searchSevenRules, literal::sevenRules);
#elif SUMFORMS_FUZZ_SEARCH == 4
  runExact(in);
#else
#error "unknown SUMFORMS_FUZZ_SEARCH"
#endif
  return 0;
}
