// Candidates written as delimited text (CSV or TSV lines), straight from the
// rows of a search: mass and dbe (the alphabet's), m/z, errors and formula
// (candidate_values.hpp) as the package's candidates have them, and the
// numbers printed with fixed decimals. Runs without any interpreter, so that a batch's output can be
// made on many threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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
  int massDecimals = 6, ppmDecimals = 3, mdaDecimals = 3, dbeDecimals = 1;
};

namespace candidate_text_detail {

// As Python's f"{value:.{decimals}f}", with a negative zero written as zero.
inline void appendFixed(std::string& out, double value, int decimals) {
  // The largest double has 309 integer digits.
  char text[400];
  const int length = std::snprintf(text, sizeof text, "%.*f", std::min(decimals, 20), value);
  if (length <= 0 || length >= static_cast<int>(sizeof text)) return;
  const char* start = text;
  if (text[0] == '-' && std::all_of(text + 1, text + length, [](char c) { return c == '0' || c == '.'; })) ++start;
  out.append(start, static_cast<std::size_t>(text + length - start));
}

}  // namespace candidate_text_detail

// Appends one line per candidate of `found` to `out`: prefix, formula,
// [adduct,] mass, [m/z,] ppm, error in mDa, dbe. Throws std::bad_alloc, and
// SearchCancelled when the control's poll asks to stop.
inline void appendCandidateLines(const TextLayout& layout, const std::string& prefix, double measured,
                                 const std::vector<IonRows>& found, std::string& out, SearchControl control = {}) {
  using namespace candidate_text_detail;
  const std::vector<CandidateRow> lines = orderedCandidates(layout.alphabet, layout.selection, measured, found);
  // About the length of a line, so that the text does not grow by copies.
  constexpr std::size_t kLineLength = 64;
  out.reserve(out.size() + lines.size() * (prefix.size() + kLineLength));
  const char d = layout.delimiter;
  CancelPoll poll(control);
  for (const CandidateRow& line : lines) {
    poll();
    const bool neutral = line.ion->name.empty();
    out += prefix;
    appendHillFormula(out, layout.alphabet, layout.withCarbon, layout.withoutCarbon, layout.carbon, line.counts);
    out += d;
    if (layout.ionColumns) {
      out += line.ion->name;
      out += d;
    }
    appendFixed(out, line.mass, layout.massDecimals);
    out += d;
    if (layout.ionColumns) {
      if (!neutral) appendFixed(out, line.mz, layout.massDecimals);
      out += d;
    }
    appendFixed(out, ppmOf(line.error, line.mz), layout.ppmDecimals);
    out += d;
    appendFixed(out, line.error * 1e3, layout.mdaDecimals);
    out += d;
    appendFixed(out, dbeOf(layout.alphabet.dbeNumerator(line.counts)), layout.dbeDecimals);
    out += '\n';
  }
}

}  // namespace sumforms
