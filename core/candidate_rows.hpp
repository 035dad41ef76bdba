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
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/alphabet.hpp"
#include "core/candidate_values.hpp"
#include "core/composition_query.hpp"
#include "core/large_block.hpp"
#include "core/read_ahead.hpp"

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

// The bits of a non-negative double, which order as the values do.
inline uint64_t orderedBits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// `order` (indices into keys) sorted by key, equal keys in their order. A
// few rows: (key, index) pairs, all distinct, so an unstable sort is the
// stable one; many: a least-significant-digit radix sort, four passes of 16
// bits, whose bucket table would dominate a small sort. Throws std::bad_alloc.
template <class Keys>
void stableSortByKey(const Keys& keys, std::vector<std::size_t>& order) {
  constexpr int kDigit = 16;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
  if (order.size() < kBuckets) {
    std::vector<std::pair<uint64_t, std::size_t>> keyed(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) keyed[i] = {keys[order[i]], order[i]};
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = keyed[i].second;
    return;
  }
  std::vector<std::size_t> next(order.size()), start(kBuckets);
  for (int shift = 0; shift < 64; shift += kDigit) {
    std::fill(start.begin(), start.end(), 0);
    for (std::size_t i : order) ++start[(keys[i] >> shift) & (kBuckets - 1)];
    if (start[(keys[order.front()] >> shift) & (kBuckets - 1)] == order.size()) continue;  // one digit: no move
    std::size_t sum = 0;
    for (std::size_t& s : start) sum += std::exchange(s, sum);
    for (std::size_t i : order) next[start[(keys[i] >> shift) & (kBuckets - 1)]++] = i;
    order.swap(next);
  }
}

// Keys of a bucket pass: a key's bits and its index; ties of key in index
// order, so that any sort of them is the stable one.
struct KeyedIndex {
  uint64_t key;
  uint32_t index;
  bool operator<(const KeyedIndex& other) const {
    return key < other.key || (key == other.key && index < other.index);
  }
};

// from[0, n) into to[0, n) by bucketOf(key) (monotone in the key, below
// `buckets`), in index order within a bucket; start: the buckets' first
// places, buckets + 1 of them.
template <class BucketOf>
void scatterByBucket(const KeyedIndex* from, std::size_t n, std::size_t buckets, BucketOf bucketOf,
                     std::vector<uint32_t>& start, KeyedIndex* to) {
  start.assign(buckets + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++start[bucketOf(from[i].key) + 1];
  for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  std::vector<uint32_t> next(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < n; ++i) to[next[bucketOf(from[i].key)]++] = from[i];
}

// 0 .. count - 1 by the absolute value of errorAt(i), stable (as Python's
// sort), into `order`; errorAt is called once for each i, in rising order.
// Many rows: two bucket passes by value, floor(|error| * scale) (monotone
// in |error|, so that the buckets are in order and only each bucket's few
// rows are sorted, by key and index): a coarse one of a few hundred
// buckets, whose scatter stays within the caches, then one within each
// coarse bucket. (A radix sort's four passes read the keys at random.)
// Absolute errors that do not scale (a NaN, an infinity, all zero) take the
// radix sort. Throws std::bad_alloc.
template <class ErrorAt>
void orderByAbsoluteError(std::size_t count, ErrorAt errorAt, std::vector<std::size_t>& order) {
  constexpr std::size_t kBucketedFrom = 4096;
  constexpr std::size_t kCoarseRows = 4096;      // rows of a coarse bucket, about
  constexpr std::size_t kMostCoarse = 512;      // coarse buckets at most
  constexpr std::size_t kFineRows = 4;           // rows of a fine bucket, about
  std::vector<KeyedIndex, LargeBlockAllocator<KeyedIndex>> keyed(count);
  double largest = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double magnitude = std::fabs(errorAt(i));
    keyed[i] = {orderedBits(magnitude), static_cast<uint32_t>(i)};
    largest = magnitude > largest || magnitude != magnitude ? magnitude : largest;  // NaN stays
  }
  order.resize(count);
  std::size_t coarse = 1;
  while (coarse < count / kCoarseRows && coarse < kMostCoarse) coarse *= 2;
  const double scale = static_cast<double>(coarse) / largest;
  if (count < kBucketedFrom || count > UINT32_MAX || !std::isfinite(largest) || !std::isfinite(scale)) {
    std::vector<uint64_t> keys(count);
    for (std::size_t i = 0; i < count; ++i) {
      keys[i] = keyed[i].key;
      order[i] = i;
    }
    stableSortByKey(keys, order);
    return;
  }
  // The value of a key times a scale, as a bucket below `buckets`.
  const auto scaled = [](uint64_t key, double by, std::size_t buckets) {
    double magnitude;
    std::memcpy(&magnitude, &key, sizeof magnitude);
    return std::min(buckets - 1, static_cast<std::size_t>(magnitude * by));
  };
  std::vector<KeyedIndex, LargeBlockAllocator<KeyedIndex>> byCoarse(count);
  std::vector<uint32_t> coarseStart, fineStart;
  scatterByBucket(keyed.data(), count, coarse, [&](uint64_t key) { return scaled(key, scale, coarse); }, coarseStart,
                  byCoarse.data());
  std::vector<KeyedIndex> fine;
  for (std::size_t c = 0; c < coarse; ++c) {
    KeyedIndex* first = byCoarse.data() + coarseStart[c];
    const std::size_t n = coarseStart[c + 1] - coarseStart[c];
    const KeyedIndex* sorted = first;
    if (n > 2 * kFineRows) {
      // floor(|error| * scale * buckets) less this bucket's first, clamped
      // to [0, buckets): monotone.
      std::size_t buckets = 1;
      while (buckets < n / kFineRows) buckets *= 2;
      const double by = scale * static_cast<double>(buckets);
      const std::size_t below = c * buckets, most = coarse * buckets;
      const auto fineOf = [&](uint64_t key) {
        // The truncation of a non-negative value is its floor.
        const std::size_t at = scaled(key, by, most);
        return at <= below ? std::size_t{0} : std::min(buckets - 1, at - below);
      };
      fine.resize(n);
      scatterByBucket(first, n, buckets, fineOf, fineStart, fine.data());
      for (std::size_t b = 0; b < buckets; ++b)
        if (fineStart[b + 1] - fineStart[b] > 1) std::sort(fine.data() + fineStart[b], fine.data() + fineStart[b + 1]);
      sorted = fine.data();
    } else {
      std::sort(first, first + n);
    }
    for (std::size_t k = 0; k < n; ++k) order[coarseStart[c] + k] = sorted[k].index;
  }
}

struct CandidateRow {
  const int32_t* counts;
  const CandidateIon* ion;
  double mass, mz, error;  // error: measured minus the m/z
};

// The candidates of `found` (ion after ion, each in search order), ordered
// and cut as `selection` says; sorts are stable. Throws std::bad_alloc.
inline std::vector<CandidateRow> orderedCandidates(const Alphabet& alphabet, const CandidateSelection& selection,
                                                   double measured, const std::vector<IonRows>& found) {
  std::size_t total = 0;
  for (const IonRows& part : found) total += part.rows->rows();
  const std::size_t kept =
      selection.limit >= 0 ? std::min(total, static_cast<std::size_t>(selection.limit)) : total;
  std::vector<CandidateRow> rows;
  rows.reserve(total);
  for (const IonRows& part : found) {
    for (std::size_t i = 0; i < part.rows->rows(); ++i) {
      const int32_t* counts = part.rows->row(i);
      const double mass = alphabet.mass(counts);
      const double mz = part.ion->terms.mz(mass);
      rows.push_back({counts, part.ion, mass, mz, measured - mz});
    }
  }
  if (selection.order == CandidateOrder::Error) {
    std::vector<std::size_t> order;
    orderByAbsoluteError(rows.size(), [&rows](std::size_t i) { return rows[i].error; }, order);
    std::vector<CandidateRow> ordered(kept);
    for (std::size_t i = 0; i < kept; ++i) ordered[i] = rows[order[i]];
    return ordered;
  }
  if (selection.order == CandidateOrder::Hill) {
    std::stable_sort(rows.begin(), rows.end(), [&selection](const CandidateRow& a, const CandidateRow& b) {
      for (int column : selection.hillColumns)
        if (a.counts[column] != b.counts[column]) return a.counts[column] < b.counts[column];
      return false;
    });
  }
  rows.resize(kept);
  return rows;
}

// A column of a result, in blocks advised for huge pages.
template <class T>
using ResultColumn = std::vector<T, LargeBlockAllocator<T>>;

// The candidates of many values, one after the other: value v's are rows
// [offsets[v], offsets[v + 1]) of every column.
struct CandidateColumns {
  explicit CandidateColumns(int width) : counts(width) {}

  RowBuffer counts;
  ResultColumn<double> mass, mz;
  ResultColumn<int32_t> ion;  // CandidateIon::index
  std::vector<int64_t> offsets{0};
};

// Room for `more` elements, growing at least twofold: the columns of a chunk
// grow value by value, and an exact reserve each time would copy them anew.
template <class Column>
void reserveMore(Column& column, std::size_t more) {
  if (column.capacity() - column.size() < more) column.reserve(std::max(2 * column.capacity(), column.size() + more));
}

// Appends the candidates of one value. Throws std::bad_alloc.
inline void appendCandidateColumns(const Alphabet& alphabet, const CandidateSelection& selection, double measured,
                                   const std::vector<IonRows>& found, CandidateColumns& out) {
  if (selection.order == CandidateOrder::Hill) {
    const std::vector<CandidateRow> rows = orderedCandidates(alphabet, selection, measured, found);
    for (const CandidateRow& row : rows) {
      out.counts.append(row.counts);
      out.mass.push_back(row.mass);
      out.mz.push_back(row.mz);
      out.ion.push_back(row.ion->index);
    }
    out.offsets.push_back(static_cast<int64_t>(out.mass.size()));
    return;
  }
  // Row r of the value is row r - partStart[p] of part p; each row's mass
  // and m/z are computed as orderedCandidates computes them (the same
  // function of its counts, so the same bits), once for its error and
  // again where it is written, which costs less than gathering them.
  std::vector<std::size_t> partStart{0};
  for (const IonRows& part : found) partStart.push_back(partStart.back() + part.rows->rows());
  const std::size_t total = partStart.back();
  const std::size_t kept =
      selection.limit >= 0 ? std::min(total, static_cast<std::size_t>(selection.limit)) : total;
  std::vector<std::size_t> order;
  if (selection.order == CandidateOrder::Error) {
    std::size_t part = 0;
    orderByAbsoluteError(total, [&](std::size_t r) {
      while (r >= partStart[part + 1]) ++part;  // r rises by one a call
      const IonRows& from = found[part];
      return measured - from.ion->terms.mz(alphabet.mass(from.rows->row(r - partStart[part])));
    }, order);
  }
  const std::size_t first = out.mass.size();
  for (auto* column : {&out.mass, &out.mz}) {
    reserveMore(*column, kept);
    column->resize(first + kept);
  }
  reserveMore(out.ion, kept);
  out.ion.resize(first + kept);
  const std::size_t width = static_cast<std::size_t>(out.counts.width());
  int32_t* to = out.counts.extend(kept);
  double *mass = out.mass.data() + first, *mz = out.mz.data() + first;
  int32_t* ion = out.ion.data() + first;
  const auto partOf = [&partStart](std::size_t r, std::size_t& part) {
    if (r < partStart[part] || r >= partStart[part + 1])
      part = static_cast<std::size_t>(std::upper_bound(partStart.begin(), partStart.end(), r) - partStart.begin()) - 1;
  };
  // By error the rows are read at random places: each is asked for a few
  // rows ahead, so that the reads overlap instead of waiting one by one.
  constexpr std::size_t kAhead = 16;
  std::size_t part = 0, aheadPart = 0;
  for (std::size_t k = 0; k < kept; ++k) {
    if (!order.empty() && k + kAhead < kept) {
      const std::size_t ahead = order[k + kAhead];
      partOf(ahead, aheadPart);
      readAhead(found[aheadPart].rows->row(ahead - partStart[aheadPart]));
    }
    const std::size_t r = order.empty() ? k : order[k];
    partOf(r, part);
    const IonRows& from = found[part];
    const int32_t* counts = from.rows->row(r - partStart[part]);
    for (std::size_t c = 0; c < width; ++c) to[k * width + c] = counts[c];  // a few counts: no library call
    mass[k] = alphabet.mass(counts);
    mz[k] = from.ion->terms.mz(mass[k]);
    ion[k] = from.ion->index;
  }
  out.offsets.push_back(static_cast<int64_t>(out.mass.size()));
}

}  // namespace sumforms
