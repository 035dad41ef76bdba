// Candidates written as delimited text (CSV or TSV lines), straight from the
// rows of a search: mass and dbe (the alphabet's), m/z, errors and formula
// (candidate_values.hpp) as the package's candidates have them, and the
// numbers printed with fixed decimals. Runs without any interpreter, so that a batch's output can be
// made on many threads.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/alphabet.hpp"
#include "core/composition_query.hpp"
#include "core/candidate_rows.hpp"
#include "core/candidate_values.hpp"

namespace sumforms {

struct TextLayout {
  Alphabet alphabet;
  // Columns in Hill order with and without carbon, and the carbon columns.
  std::vector<int> withCarbon, withoutCarbon, carbon;
  char delimiter = ',';
  bool ionColumns = false;  // adduct and m/z columns
  CandidateSelection selection;  // its Hill columns are withCarbon
  int massDecimals = 6, errorDecimals = 6, mdaDecimals = 3, ppmDecimals = 3, dbeDecimals = 1;
};

namespace candidate_text_detail {

// Decimals beyond this are not written.
constexpr int kMaxDecimals = 20;
// The longest fixed text: a sign, the largest double's 309 integer digits, the
// point and the decimals.
constexpr std::size_t kFixedCapacity = 1 + 309 + 1 + kMaxDecimals;

// Writes `value` as Python's f"{value:.{decimals}f}" does (correctly rounded
// from the binary value; "inf", "-inf", "nan"), with a negative zero, and a
// negative value that rounds to zero, written without its minus sign. As
// printf, a NaN with its sign bit set is "-nan". Needs kFixedCapacity
// characters at `first`; returns the end of the text.
// 10^0 .. 10^15, each exact in a double.
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
constexpr int kQuickDecimals = 15;

// writeFixed for the values a candidate's cells hold, without the general
// conversion: |value| * 10^decimals is formed with one rounding, which moves
// it by at most half an ulp, y * 2^-53; when the product lies farther than
// that from every half-integer, its nearest integer is the correctly rounded
// count of units, written with the point put in. Returns nullptr where that
// cannot be decided (near a tie, too large, not finite): the caller converts.
inline char* writeFixedQuick(char* first, double value, int decimals) {
  if (decimals < 0 || decimals > kQuickDecimals) return nullptr;
  const double scaled = std::fabs(value) * kPowersOfTen[decimals];
  if (!(scaled < 0x1p52)) return nullptr;
  const double units = std::floor(scaled + 0.5);  // exact: scaled + 0.5 < 2^53
  // scaled - units is exact (the two are within one of each other).
  if (!(std::fabs(scaled - units) < 0.5 - scaled * 0x1p-52)) return nullptr;
  const auto n = static_cast<uint64_t>(units);
  // A value rounding to zero is written without its minus sign.
  if (std::signbit(value) && n != 0) *first++ = '-';
  // units < 2^52 has at most 16 digits, as has decimals + 1: the digits end
  // at `end`, and each part moves with one copy of kMostDigits, which may
  // read past the text (within `digits`) and write past it (within the
  // caller's kFixedCapacity, the rest of which it overwrites or drops).
  constexpr int kMostDigits = 16;
  char digits[3 * kMostDigits];
  char* const end = digits + 2 * kMostDigits;
  const char* const text = writeDigitsBackwards(end, n, decimals + 1);
  std::memcpy(first, text, kMostDigits);
  first += end - text - decimals;
  if (decimals == 0) return first;
  *first++ = '.';
  std::memcpy(first, end - decimals, kMostDigits);
  return first + decimals;
}

inline char* writeFixed(char* first, double value, int decimals) {
  if (char* const quick = writeFixedQuick(first, value, decimals)) return quick;
  char* const last = std::to_chars(first, first + kFixedCapacity, value, std::chars_format::fixed,
                                   std::min(decimals, kMaxDecimals)).ptr;
  if (*first == '-' && std::all_of(first + 1, last, [](char c) { return c == '0' || c == '.'; })) {
    std::memmove(first, first + 1, static_cast<std::size_t>(last - first - 1));
    return last - 1;
  }
  return last;
}

// The most number cells of a line, and room for them: each cell after a
// delimiter, then the line's end.
constexpr std::size_t kNumberCells = 6;
constexpr std::size_t kNumberCellsCapacity = kNumberCells * (1 + kFixedCapacity) + 1;

// The cells after the formula and adduct: mass, [m/z,] error in u and in mDa,
// ppm and dbe, each after a delimiter, then the line's end. Needs
// kNumberCellsCapacity characters at `first`; returns the text's end.
inline char* writeNumberCells(char* first, const TextLayout& layout, const CandidateRow& line) {
  const auto cell = [&](double value, int decimals) {
    *first++ = layout.delimiter;
    first = writeFixed(first, value, decimals);
  };
  cell(line.mass, layout.massDecimals);
  if (layout.ionColumns) {
    *first++ = layout.delimiter;
    // A neutral search has no m/z: its cell stays empty.
    if (!line.ion->name.empty()) first = writeFixed(first, line.mz, layout.massDecimals);
  }
  cell(line.error, layout.errorDecimals);
  cell(line.error * 1e3, layout.mdaDecimals);
  cell(ppmOf(line.error, line.mz), layout.ppmDecimals);
  cell(dbeOf(layout.alphabet.dbeNumerator(line.counts)), layout.dbeDecimals);
  *first++ = '\n';
  return first;
}

// A hint that `address` is read soon; no effect on what is computed.
inline void prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// Room for any line's text after its prefix: formula, [adduct,] numbers.
inline std::size_t lineCapacity(const TextLayout& layout, const std::vector<CandidateRow>& lines) {
  std::size_t capacity = std::max(hillFormulaCapacity(layout.alphabet, layout.withCarbon),
                                  hillFormulaCapacity(layout.alphabet, layout.withoutCarbon));
  if (layout.ionColumns) {
    std::size_t name = 0;
    for (const CandidateRow& line : lines) name = std::max(name, line.ion->name.size());
    capacity += 1 + name;
  }
  return capacity + kNumberCellsCapacity;
}

// The line of `line` after its prefix, into `text` (lineCapacity); returns
// the text's end.
inline char* writeLine(char* text, const TextLayout& layout, const CandidateRow& line) {
  text = writeHillFormula(text, layout.alphabet, layout.withCarbon, layout.withoutCarbon, layout.carbon, line.counts);
  if (layout.ionColumns) {
    *text++ = layout.delimiter;
    text = std::copy(line.ion->name.begin(), line.ion->name.end(), text);
  }
  return writeNumberCells(text, layout, line);
}

}  // namespace candidate_text_detail

// Appends one line per candidate of `found` to `out`: prefix, rank (1 for
// the first in the layout's order), formula, [adduct,] mass, [m/z,] error in u
// and in mDa, ppm, dbe. Throws std::bad_alloc, and SearchCancelled when the
// control's poll asks to stop.
inline void appendCandidateLines(const TextLayout& layout, const std::string& prefix, double measured,
                                 const std::vector<IonRows>& found, std::string& out, SearchControl control = {}) {
  using namespace candidate_text_detail;
  const std::vector<CandidateRow> lines = orderedCandidates(layout.alphabet, layout.selection, measured, found);
  // The most text of one line: prefix, rank (any std::size_t), delimiter, the rest.
  const std::size_t lineRoom = prefix.size() + 21 + lineCapacity(layout, lines);
  // About the length of a line, so that the text rarely grows by copies.
  constexpr std::size_t kLineLength = 64;
  // The lines are written in place: `out` holds room for a whole line past
  // `at`, and is cut to the text at the end.
  std::size_t at = out.size();
  out.resize(at + lines.size() * (prefix.size() + kLineLength) + lineRoom);
  CancelPoll poll(control);
  for (std::size_t rank = 0; rank < lines.size(); ++rank) {
    poll();
    // The rows come in the order of the lines, not of memory: their counts
    // are fetched a few lines ahead, as the text takes longer than a miss.
    constexpr std::size_t kAhead = 8;
    if (rank + kAhead < lines.size()) prefetch(lines[rank + kAhead].counts);
    if (out.size() - at < lineRoom) out.resize(std::max(2 * out.size(), at + lineRoom));
    char* const first = &out[at];
    char* text = std::copy(prefix.begin(), prefix.end(), first);
    text = std::to_chars(text, text + 21, rank + 1).ptr;
    *text++ = layout.delimiter;
    text = writeLine(text, layout, lines[rank]);
    at += static_cast<std::size_t>(text - first);
  }
  out.resize(at);
}

}  // namespace sumforms
