#include "core/candidate_text.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/testing/text_rows.hpp"

namespace sumforms {
namespace {

using candidate_text_detail::kFixedCapacity;
using candidate_text_detail::kMaxDecimals;
using candidate_text_detail::writeFixed;

// printf's "%.*f" in the C locale, correctly rounded from the binary value,
// with the writer's sign rule: no minus sign on a text of zeros.
std::string printfFixed(double value, int decimals) {
  char text[400];
  const int length = std::snprintf(text, sizeof text, "%.*f", std::min(decimals, 20), value);
  const char* start = text;
  if (text[0] == '-' && std::strspn(text + 1, "0.") == static_cast<std::size_t>(length - 1)) ++start;
  return std::string(start, static_cast<std::size_t>(text + length - start));
}

std::string fixed(double value, int decimals) {
  char text[kFixedCapacity];
  return std::string(text, writeFixed(text, value, decimals));
}

struct FixedCase {
  const char* label;
  double value;
  int decimals;
  const char* text;  // as Python's f"{value:.{decimals}f}" writes it, but for the sign rule
};

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const FixedCase kFixedCases[] = {
    {"a mass to six decimals", 609.2812, 6, "609.281200"},
    {"below its tie in binary, 1.0005 rounds down", 1.0005, 3, "1.000"},
    {"above its tie in binary, -0.0005 rounds away from zero", -0.0005, 3, "-0.001"},
    {"above its tie in binary, 123456.0000005 rounds up", 123456.0000005, 6, "123456.000001"},
    {"an exact tie rounds to even: down", 0.125, 2, "0.12"},
    {"an exact tie rounds to even: up", 0.375, 2, "0.38"},
    {"an exact tie at no decimals: 2.5", 2.5, 0, "2"},
    {"an exact negative tie at no decimals: -1.5", -1.5, 0, "-2"},
    {"negative zero loses its sign", -0.0, 3, "0.000"},
    {"negative zero at no decimals", -0.0, 0, "0"},
    {"a negative value rounding to zero loses its sign", -0.0004, 3, "0.000"},
    {"-0.04 at one decimal", -0.04, 1, "0.0"},
    {"-0.5 rounds to an even zero, unsigned", -0.5, 0, "0"},
    {"the smallest negative subnormal", -std::numeric_limits<double>::denorm_min(), 8, "0.00000000"},
    {"an integer beyond 2^53 written exactly", 1e22, 1, "10000000000000000000000.0"},
    {"decimals capped at 20", 0.1, 25, "0.10000000000000000555"},
    {"a negative count of decimals: printf's six", 0.5, -1, "0.500000"},
    {"infinity", kInf, 3, "inf"},
    {"negative infinity keeps its sign", -kInf, 3, "-inf"},
    {"not a number", kNan, 1, "nan"},
    // 0/0 on x86 gives a NaN with the sign bit set, which printf writes with
    // its sign (Python would write "nan"); the writer keeps printf's text.
    {"a NaN with the sign bit set", -kNan, 1, "-nan"},
};

TEST(WriteFixed, TableOfCases) {
  for (const FixedCase& c : kFixedCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fixed(c.value, c.decimals), c.text);
    EXPECT_EQ(printfFixed(c.value, c.decimals), c.text);
  }
}

TEST(WriteFixed, TheLongestTextsFit) {
  for (double value : {DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN})
    for (int decimals : {0, 20, 21, 400}) {
      SCOPED_TRACE(std::to_string(value) + " to " + std::to_string(decimals) + " decimals");
      EXPECT_EQ(fixed(value, decimals), printfFixed(value, decimals));
    }
}

// Doubles of every kind the sweep draws: random bits, random magnitudes,
// values next to a decimal tie, tiny values, integers.
class SweepValues {
 public:
  explicit SweepValues(uint64_t seed) : random_(seed) {}

  // Values to test at `decimals`, in a few groups.
  std::vector<double> draw(int decimals) {
    std::vector<double> values;
    const double unit = std::pow(10.0, -decimals);
    for (int i = 0; i < kPerGroup; ++i) {
      values.push_back(randomBits());
      values.push_back(signed_(std::pow(10.0, uniform(-12.0, 300.0)) * uniform(1.0, 10.0)));
      values.push_back(signed_(uniform(0.0, 2000.0)));  // masses, errors, dbe
      nearTie(values, unit);
      values.push_back(signed_(unit * uniform(0.0, 1.0)));              // below one unit
      values.push_back(-unit * uniform(0.0, 0.5));                      // rounds to a negative zero
      values.push_back(signed_(static_cast<double>(random_() >> 11)));  // integers below 2^53
    }
    return values;
  }

 private:
  static constexpr int kPerGroup = 4000;

  double randomBits() {
    const uint64_t bits = random_();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }
  double signed_(double value) { return random_() & 1 ? -value : value; }

  // A tie between two texts n and n + 1 units, and the doubles either side.
  void nearTie(std::vector<double>& values, double unit) {
    const double n = std::floor(uniform(0.0, 1e6));
    const double tie = signed_((n + 0.5) * unit);
    values.push_back(tie);
    values.push_back(std::nextafter(tie, kInf));
    values.push_back(std::nextafter(tie, -kInf));
  }

  std::mt19937_64 random_;
};

TEST(WriteFixed, SweepEqualsPrintf) {
  SweepValues sweep(20261223);
  // Up to one past the most decimals the quick path takes.
  for (int decimals = 0; decimals <= candidate_text_detail::kQuickDecimals + 1; ++decimals) {
    int failures = 0;
    for (double value : sweep.draw(decimals)) {
      const std::string got = fixed(value, decimals), want = printfFixed(value, decimals);
      if (got == want) continue;
      char hex[64];
      std::snprintf(hex, sizeof hex, "%a", value);
      ADD_FAILURE() << hex << " to " << decimals << " decimals: " << got << ", printf " << want;
      if (++failures == 10) return;
    }
  }
}

TEST(WriteDbe, EqualsTheFixedTextOfTheDouble) {
  using candidate_text_detail::writeDbe;
  constexpr int64_t kExact = int64_t{1} << 52;
  std::vector<int64_t> numerators = {kExact - 1, kExact, -kExact, -kExact + 1, int64_t{1} << 60, -(int64_t{1} << 60)};
  for (int64_t n = -60; n <= 60; ++n) numerators.push_back(n);
  for (int64_t n : numerators) {
    for (int decimals = -1; decimals <= kMaxDecimals + 2; ++decimals) {
      SCOPED_TRACE(std::to_string(n) + " at " + std::to_string(decimals) + " decimals");
      char text[kFixedCapacity];
      EXPECT_EQ(std::string(text, writeDbe(text, n, decimals)), fixed(dbeOf(n), decimals));
    }
  }
}

// ---- Whole lines ---------------------------------------------------------------

// The lines as the writer made them with printf and std::to_string, one
// append at a time; search order.
std::string referenceLines(const TextLayout& layout, const std::string& prefix, double measured,
                           const std::vector<IonRows>& found) {
  std::string out;
  const char d = layout.delimiter;
  int rank = 0;
  for (const IonRows& part : found) {
    for (std::size_t i = 0; i < part.rows->rows(); ++i) {
      const int32_t* counts = part.rows->row(i);
      bool hasCarbon = false;
      for (int column : layout.carbon) hasCarbon = hasCarbon || counts[column] != 0;
      out += prefix + std::to_string(++rank) + d;
      for (int column : hasCarbon ? layout.withCarbon : layout.withoutCarbon) {
        if (counts[column] == 0) continue;
        out += layout.alphabet[static_cast<std::size_t>(column)].symbol;
        if (counts[column] != 1) out += std::to_string(counts[column]);
      }
      out += d;
      if (layout.ionColumns) out += part.ion->name + d;
      const double mass = layout.alphabet.mass(counts), mz = part.ion->terms.mz(mass), error = measured - mz;
      out += printfFixed(mass, layout.massDecimals) + d;
      if (layout.ionColumns) out += (part.ion->name.empty() ? "" : printfFixed(mz, layout.massDecimals)) + d;
      out += printfFixed(error, layout.errorDecimals) + d;
      out += printfFixed(error * 1e3, layout.mdaDecimals) + d;
      out += printfFixed(error / mz * 1e6, layout.ppmDecimals) + d;
      out += printfFixed((static_cast<double>(layout.alphabet.dbeNumerator(counts)) + 2.0) / 2.0,
                         layout.dbeDecimals) + '\n';
    }
  }
  return out;
}

// The formulas near 609.28 u, and rows that test the formula's edges: no
// atoms at all, counts of one, the longest counts.
RowBuffer lineRows(const Alphabet& alphabet) {
  RowBuffer rows = testing::chnopsRowsNear(alphabet, 609.2812, 0.05);
  constexpr int32_t kMost = std::numeric_limits<int32_t>::max(), kLeast = std::numeric_limits<int32_t>::min();
  const int32_t edges[][testing::kTextColumns] = {
      {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {0, 1, 0, 0, 0, 1}, {0, 2, 0, 1, 0, 0},
      {kMost, kMost, 0, 10, 0, 0}, {kLeast, kLeast, 0, 0, 0, 0}};
  for (const int32_t* row : edges) rows.append(row);
  return rows;
}

// The CHNOPS layout with other symbols: the formula writer packs symbols of
// up to eight characters, and writes longer ones as they come.
TextLayout renamedLayout(const char* phosphorus, const char* sulfur) {
  TextLayout layout = testing::chnopsTextLayout();
  std::vector<Element> elements;
  for (std::size_t i = 0; i < layout.alphabet.size(); ++i) elements.push_back(layout.alphabet[i]);
  elements[testing::kTextP].symbol = phosphorus;
  elements[testing::kTextS].symbol = sulfur;
  layout.alphabet = Alphabet(elements);
  return layout;
}

TEST(AppendCandidateLines, LongSymbolsAreWrittenWhole) {
  for (const TextLayout& renamed : {renamedLayout("[31P]", "[34S]"), renamedLayout("P", "Sulfur-34")}) {
    TextLayout layout = renamed;
    layout.selection.order = CandidateOrder::Search;
    SCOPED_TRACE(layout.alphabet[testing::kTextS].symbol);
    const RowBuffer rows = lineRows(layout.alphabet);
    const CandidateIon neutral{};
    const std::vector<IonRows> found = {{&rows, &neutral}};
    TextBuffer out;
    appendCandidateLines(layout, "", 609.2812, found, out);
    EXPECT_EQ(out.str(), referenceLines(layout, "", 609.2812, found));
  }
}

TEST(AppendCandidateLines, EqualsTheLinesWrittenByPrintf) {
  TextLayout layout = testing::chnopsTextLayout();
  layout.selection.order = CandidateOrder::Search;
  const RowBuffer rows = lineRows(layout.alphabet);
  ASSERT_GT(rows.rows(), 1000u);
  const CandidateIon neutral{}, protonated{{1.0, massOf(kH), 0.0, 1.0}, "[M+H]+"},
      dimer{{2.0, massOf(kH), 0.0, 1.0}, "[2M+H]+"}, doubly{{1.0, 0.0, 0.0, -2.0}, "[M-2e]2-"},
      // Adducts and prefixes longer than the writer's fixed moves are copied as they come.
      longName{{1.0, massOf(kH), 0.0, 1.0}, "[M+H]+ written with a long name, 45 characters"};
  const std::vector<IonRows> neutralOnly = {{&rows, &neutral}};
  const std::vector<IonRows> ions = {{&rows, &protonated}, {&rows, &neutral}, {&rows, &dimer}, {&rows, &doubly},
                                     {&rows, &longName}};
  for (bool ionColumns : {false, true}) {
    SCOPED_TRACE(ionColumns ? "ion columns, tabs" : "neutral, commas");
    layout.ionColumns = ionColumns;
    layout.delimiter = ionColumns ? '\t' : ',';
    if (ionColumns) {
      layout.massDecimals = 8, layout.errorDecimals = 9, layout.mdaDecimals = 5, layout.ppmDecimals = 0;
      layout.dbeDecimals = 2;
    }
    const std::vector<IonRows>& found = ionColumns ? ions : neutralOnly;
    const std::string prefix = ionColumns ? "F1\t609.2812\t" : "";
    // Text before the lines is kept; a block handed in, too small, grows.
    TextBuffer out(static_cast<char*>(std::malloc(8)), 8);
    out.append("kept\n", 5);
    const std::string longPrefix = "F2,a cell of forty characters, or so,,";
    appendCandidateLines(layout, prefix, 609.2812, found, out);
    appendCandidateLines(layout, "", 609.2812, {}, out);
    appendCandidateLines(layout, longPrefix, 609.2812, found, out);
    EXPECT_EQ(out.str(), "kept\n" + referenceLines(layout, prefix, 609.2812, found) +
                             referenceLines(layout, longPrefix, 609.2812, found));
  }
}

}  // namespace
}  // namespace sumforms
