// Candidates written as delimited text (CSV or TSV lines), straight from the
// rows of a search: mass, m/z, errors and dbe computed with the same double
// operations, in the same order, as the Python package computes a
// candidate's, and the numbers printed with fixed decimals. Runs without any
// interpreter, so that a batch's output can be made on many threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "core/composition_query.hpp"

namespace sumforms {

// How an ion's m/z follows from M's mass: (molecules * M + added - lost -
// charge * electron) / |charge|; without a charge, no electron term and no
// division. `name` is empty for a neutral search.
struct IonTerms {
  double molecules = 1.0;
  double added = 0.0;
  double lost = 0.0;
  double charge = 0.0;
  double electron = 0.0;
  std::string name;

  double mz(double mass) const {
    double value = molecules * mass;
    value += added;
    value -= lost;
    if (charge == 0.0) return value;
    value -= charge * electron;
    return value / std::fabs(charge);
  }
};

enum class CandidateOrder { Search, Error, Hill };

struct TextLayout {
  std::vector<std::string> names;  // alphabet order
  std::vector<double> masses;
  std::vector<int32_t> valences;
  // Columns in Hill order with and without carbon, and the carbon columns.
  std::vector<int> withCarbon, withoutCarbon, carbon;
  char delimiter = ',';
  bool ionColumns = false;  // adduct and m/z columns
  CandidateOrder order = CandidateOrder::Error;
  int64_t limit = -1;  // -1: all
  int massDecimals = 6, ppmDecimals = 3, mdaDecimals = 3, dbeDecimals = 1;
};

// The rows one ion gave for a measured value.
struct IonRows {
  const RowBuffer* rows = nullptr;
  const IonTerms* ion = nullptr;
};

namespace candidate_text_detail {

// Lines written between two polls: a few hundred microseconds.
constexpr std::size_t kLinesPerPoll = 4096;

struct Cancelled {};

struct Line {
  const int32_t* counts;
  const IonTerms* ion;
  double mass, mz, error;
};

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

inline void appendFormula(std::string& out, const TextLayout& layout, const int32_t* counts) {
  const bool withCarbon = std::any_of(layout.carbon.begin(), layout.carbon.end(),
                                      [counts](int column) { return counts[column] != 0; });
  for (int column : withCarbon ? layout.withCarbon : layout.withoutCarbon) {
    const int32_t count = counts[column];
    if (count == 0) continue;
    out += layout.names[static_cast<std::size_t>(column)];
    if (count != 1) out += std::to_string(count);
  }
}

// The sum in alphabet order from 0.0, as the search and the package form it.
inline double massOf(const TextLayout& layout, const int32_t* counts) {
  double mass = 0.0;
  for (std::size_t i = 0; i < layout.masses.size(); ++i) mass += static_cast<double>(counts[i]) * layout.masses[i];
  return mass;
}

inline double dbeOf(const TextLayout& layout, const int32_t* counts) {
  int64_t numerator = 0;
  for (std::size_t i = 0; i < layout.valences.size(); ++i) numerator += int64_t{counts[i]} * (layout.valences[i] - 2);
  return static_cast<double>(numerator + 2) / 2.0;
}

inline void order(const TextLayout& layout, std::vector<Line>& lines) {
  if (layout.order == CandidateOrder::Error) {
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line& a, const Line& b) { return std::fabs(a.error) < std::fabs(b.error); });
  } else if (layout.order == CandidateOrder::Hill) {
    std::stable_sort(lines.begin(), lines.end(), [&layout](const Line& a, const Line& b) {
      for (int column : layout.withCarbon)
        if (a.counts[column] != b.counts[column]) return a.counts[column] < b.counts[column];
      return false;
    });
  }
  if (layout.limit >= 0 && static_cast<std::size_t>(layout.limit) < lines.size())
    lines.resize(static_cast<std::size_t>(layout.limit));
}

}  // namespace candidate_text_detail

// Appends one line per candidate of `found` to `out`: prefix, formula,
// [adduct,] mass, [m/z,] ppm, error in mDa, dbe. Throws std::bad_alloc, and
// candidate_text_detail::Cancelled when the control's poll asks to stop.
inline void appendCandidateLines(const TextLayout& layout, const std::string& prefix, double measured,
                                 const std::vector<IonRows>& found, std::string& out, SearchControl control = {}) {
  using namespace candidate_text_detail;
  std::vector<Line> lines;
  for (const IonRows& part : found) {
    for (std::size_t i = 0; i < part.rows->rows(); ++i) {
      const int32_t* counts = part.rows->row(i);
      const double mass = massOf(layout, counts);
      const double mz = part.ion->mz(mass);
      lines.push_back({counts, part.ion, mass, mz, measured - mz});
    }
  }
  order(layout, lines);
  // About the length of a line, so that the text does not grow by copies.
  constexpr std::size_t kLineLength = 64;
  out.reserve(out.size() + lines.size() * (prefix.size() + kLineLength));
  const char d = layout.delimiter;
  std::size_t written = 0;
  for (const Line& line : lines) {
    if (++written % kLinesPerPoll == 0 && control.poll != nullptr && control.poll(control.context)) {
      throw candidate_text_detail::Cancelled{};
    }
    const bool neutral = line.ion->name.empty();
    out += prefix;
    appendFormula(out, layout, line.counts);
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
    appendFixed(out, line.error / line.mz * 1e6, layout.ppmDecimals);
    out += d;
    appendFixed(out, line.error * 1e3, layout.mdaDecimals);
    out += d;
    appendFixed(out, dbeOf(layout, line.counts), layout.dbeDecimals);
    out += '\n';
  }
}

}  // namespace sumforms
