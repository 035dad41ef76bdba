// The rows of a measured value's searches (one per ion) as its candidates, in
// order: each row's mass, m/z and error computed once (candidate_values.hpp),
// ordered as asked, the first `limit` kept; and written as columns (counts,
// mass, m/z, ion), the package's array results. Runs without any interpreter,
// so that a batch's results can be made on many threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/alphabet.hpp"
#include "core/candidate_values.hpp"
#include "core/composition_query.hpp"

namespace sumforms {

// An ion of a value's search: its m/z terms, its name (empty for a neutral
// search) and its index among the ions of the query.
struct CandidateIon {
  IonTerms terms;
  std::string name;
  int32_t index = 0;
};

// The rows one ion gave for a measured value.
struct IonRows {
  const RowBuffer* rows = nullptr;
  const CandidateIon* ion = nullptr;
};

enum class CandidateOrder { Search, Error, Hill };

// How a value's candidates are ordered and cut. hillColumns: every column in
// Hill order with carbon, for CandidateOrder::Hill.
struct CandidateSelection {
  CandidateOrder order = CandidateOrder::Error;
  int64_t limit = -1;  // -1: all
  std::vector<int> hillColumns;
};

struct CandidateRow {
  const int32_t* counts;
  const CandidateIon* ion;
  double mass, mz, error;  // error: measured minus the m/z
};

// The candidates of `found` (ion after ion, each in search order), ordered
// and cut as `selection` says; sorts are stable. Throws std::bad_alloc.
inline std::vector<CandidateRow> orderedCandidates(const Alphabet& alphabet, const CandidateSelection& selection,
                                                   double measured, const std::vector<IonRows>& found) {
  std::vector<CandidateRow> rows;
  for (const IonRows& part : found) {
    for (std::size_t i = 0; i < part.rows->rows(); ++i) {
      const int32_t* counts = part.rows->row(i);
      const double mass = alphabet.mass(counts);
      const double mz = part.ion->terms.mz(mass);
      rows.push_back({counts, part.ion, mass, mz, measured - mz});
    }
  }
  if (selection.order == CandidateOrder::Error) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const CandidateRow& a, const CandidateRow& b) { return std::fabs(a.error) < std::fabs(b.error); });
  } else if (selection.order == CandidateOrder::Hill) {
    std::stable_sort(rows.begin(), rows.end(), [&selection](const CandidateRow& a, const CandidateRow& b) {
      for (int column : selection.hillColumns)
        if (a.counts[column] != b.counts[column]) return a.counts[column] < b.counts[column];
      return false;
    });
  }
  if (selection.limit >= 0 && static_cast<std::size_t>(selection.limit) < rows.size())
    rows.resize(static_cast<std::size_t>(selection.limit));
  return rows;
}

// The candidates of many values, one after the other: value v's are rows
// [offsets[v], offsets[v + 1]) of every column.
struct CandidateColumns {
  explicit CandidateColumns(int width) : counts(width) {}

  RowBuffer counts;
  std::vector<double> mass, mz;
  std::vector<int32_t> ion;  // CandidateIon::index
  std::vector<int64_t> offsets{0};
};

// Appends the candidates of one value. Throws std::bad_alloc.
inline void appendCandidateColumns(const Alphabet& alphabet, const CandidateSelection& selection, double measured,
                                   const std::vector<IonRows>& found, CandidateColumns& out) {
  for (const CandidateRow& row : orderedCandidates(alphabet, selection, measured, found)) {
    out.counts.append(row.counts);
    out.mass.push_back(row.mass);
    out.mz.push_back(row.mz);
    out.ion.push_back(row.ion->index);
  }
  out.offsets.push_back(static_cast<int64_t>(out.mass.size()));
}

}  // namespace sumforms
