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
#include <type_traits>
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

// The double of orderedBits(value): value.
inline double valueOfBits(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Keys of a sort: a key's bits and its index; ties of key in index order,
// so that any sort of them is the stable one. (The index is as wide as the
// key: the padding is there anyway.)
struct KeyedIndex {
  uint64_t key;
  std::size_t index;
  bool operator<(const KeyedIndex& other) const {
    return key < other.key || (key == other.key && index < other.index);
  }
};

// `keyed` sorted by key, then index. A few: all distinct, so an unstable
// sort is the stable one; many (given in index order): a least-significant-
// digit radix sort, four passes of 16 bits, whose bucket table would
// dominate a small sort. Throws std::bad_alloc.
inline void sortKeyed(std::vector<KeyedIndex>& keyed) {
  constexpr int kDigit = 16;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
  if (keyed.size() < kBuckets) {
    std::sort(keyed.begin(), keyed.end());
    return;
  }
  std::vector<KeyedIndex> next(keyed.size());
  std::vector<std::size_t> start(kBuckets);
  for (int shift = 0; shift < 64; shift += kDigit) {
    std::fill(start.begin(), start.end(), 0);
    for (const KeyedIndex& k : keyed) ++start[(k.key >> shift) & (kBuckets - 1)];
    if (start[(keyed.front().key >> shift) & (kBuckets - 1)] == keyed.size()) continue;  // one digit: no move
    std::size_t sum = 0;
    for (std::size_t& s : start) sum += std::exchange(s, sum);
    for (const KeyedIndex& k : keyed) next[start[(k.key >> shift) & (kBuckets - 1)]++] = k;
    keyed.swap(next);
  }
}

// [first, last) sorted: a few elements (the usual fine bucket) by insertion,
// without the library's moves; many (ties of key) by std::sort.
inline void sortFew(KeyedIndex* first, KeyedIndex* last) {
  if (last - first > 16) {
    std::sort(first, last);
    return;
  }
  for (KeyedIndex* i = first + 1; i < last; ++i) {
    const KeyedIndex moved = *i;
    KeyedIndex* j = i;
    for (; j > first && moved < j[-1]; --j) *j = j[-1];
    *j = moved;
  }
}

// Rows in order: the j-th is the row the storage placed at place(j).
struct ErrorRun {
  const KeyedIndex* order;  // index: a place, less `first`
  std::size_t size;
  std::size_t first;

  std::size_t place(std::size_t j) const { return first + order[j].index; }
};

// 0 .. count - 1 by the absolute value of errorAt(i), stable (as Python's
// sort), handed to visit(run) as consecutive ErrorRuns (the runs in order)
// until visit returns false. errorAt is called once for each i, in rising
// order. The rows live in `storage`, which keeps each row's key,
// setKey(i, key) and key(i), and then a record per row at a place,
// put(place, key, i) (in rising i) and placedKey(place); a run names
// places, so that its rows are read where the storage holds them.
// Many rows: two bucket passes by value, floor(|error| * scale) (monotone
// in |error|, so that the buckets are in order and only each bucket's few
// rows are sorted, by key and place, as by key and index): a coarse one of
// a few hundred buckets, whose scatter stays within the caches, then one
// within each coarse bucket (a run) of its places only, in the caches. (A
// radix sort's four passes read the keys at random.) Absolute errors that
// do not scale (a NaN, an infinity, all zero) take the radix sort; there,
// and for a few rows, each record is placed at its row's index and the
// sort is one run. Throws std::bad_alloc.
template <class ErrorAt, class Storage, class Visit>
void visitByAbsoluteError(std::size_t count, ErrorAt errorAt, Storage& storage, Visit visit) {
  constexpr std::size_t kBucketedFrom = 4096;
  constexpr std::size_t kCoarseRows = 4096;      // rows of a coarse bucket, about
  constexpr std::size_t kMostCoarse = 512;      // coarse buckets at most
  // Rows of a fine bucket, about: one, since sorting even four costs more
  // in mispredicted branches than a histogram twice as long.
  constexpr std::size_t kFineRows = 1;
  double largest = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double magnitude = std::fabs(errorAt(i));
    storage.setKey(i, orderedBits(magnitude));
    largest = magnitude > largest || magnitude != magnitude ? magnitude : largest;  // NaN stays
  }
  std::size_t coarse = 1;
  while (coarse < count / kCoarseRows && coarse < kMostCoarse) coarse *= 2;
  const double scale = static_cast<double>(coarse) / largest;
  if (count < kBucketedFrom || !std::isfinite(largest) || !std::isfinite(scale)) {
    // Each record at the row's own place, and one run of them in order.
    std::vector<KeyedIndex> keyed(count);
    for (std::size_t i = 0; i < count; ++i) {
      keyed[i] = {storage.key(i), i};
      storage.put(i, keyed[i].key, i);
    }
    sortKeyed(keyed);
    if (count != 0) visit(ErrorRun{keyed.data(), count, 0});
    return;
  }
  // The value of a key times a scale, as a bucket below `buckets`.
  const auto scaled = [](uint64_t key, double by, std::size_t buckets) {
    return std::min(buckets - 1, static_cast<std::size_t>(valueOfBits(key) * by));
  };
  // The coarse scatter: the buckets' first places, then each row's record
  // at its bucket's next place (in index order within a bucket).
  std::vector<std::size_t> coarseStart(coarse + 1, 0);
  for (std::size_t i = 0; i < count; ++i) ++coarseStart[scaled(storage.key(i), scale, coarse) + 1];
  for (std::size_t c = 0; c < coarse; ++c) coarseStart[c + 1] += coarseStart[c];
  {
    std::vector<std::size_t> next(coarseStart.begin(), coarseStart.end() - 1);
    for (std::size_t i = 0; i < count; ++i) {
      const uint64_t key = storage.key(i);
      storage.put(next[scaled(key, scale, coarse)]++, key, i);
    }
  }
  std::vector<std::size_t> fineStart;
  std::vector<KeyedIndex> fine, byFine;
  for (std::size_t c = 0; c < coarse; ++c) {
    const std::size_t first = coarseStart[c], n = coarseStart[c + 1] - first;
    if (n == 0) continue;
    // floor(|error| * scale * buckets) less this bucket's first, clamped to
    // [0, buckets): monotone.
    std::size_t buckets = 1;
    while (buckets < n / kFineRows) buckets *= 2;
    const double by = scale * static_cast<double>(buckets);
    const std::size_t below = c * buckets, most = coarse * buckets;
    const auto fineOf = [&](uint64_t key) {
      // The truncation of a non-negative value is its floor.
      const std::size_t at = scaled(key, by, most);
      return at <= below ? std::size_t{0} : std::min(buckets - 1, at - below);
    };
    fineStart.assign(buckets + 1, 0);
    fine.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      fine[k] = {storage.placedKey(first + k), k};
      ++fineStart[fineOf(fine[k].key) + 1];
    }
    for (std::size_t b = 0; b < buckets; ++b) fineStart[b + 1] += fineStart[b];
    byFine.resize(n);
    for (std::size_t k = 0; k < n; ++k) byFine[fineStart[fineOf(fine[k].key)]++] = fine[k];
    // fineStart[b] is now bucket b's end.
    for (std::size_t b = 0, from = 0; b < buckets; from = fineStart[b++])
      if (fineStart[b] - from > 1) sortFew(byFine.data() + from, byFine.data() + fineStart[b]);
    if (!visit(ErrorRun{byFine.data(), n, first})) return;
  }
}

// Whether `terms` give every mass as its own m/z, bit for bit (a neutral
// search): 1 * mass + 0 - 0 is the mass, and Alphabet::mass, a sum from +0
// of products that are not negative, is never -0, which + 0 would change.
inline bool mzIsMass(const IonTerms& terms) {
  return terms.molecules == 1.0 && terms.added == 0.0 && terms.lost == 0.0 && terms.charge == 0.0;
}

// The memory of a value's order by error (ErrorRecords' keys and records,
// each row's mass and m/z), kept by a caller that orders many values (the
// columns of a batch's chunks on one thread): blocks made afresh for each
// value fault their pages in again, which costs more than the sort, and on
// many threads the faults contend for the process's memory map.
struct ErrorOrderBuffers {
  std::vector<uint64_t, LargeBlockAllocator<uint64_t>> keys;
  std::vector<KeyedIndex, LargeBlockAllocator<KeyedIndex>> records;
  std::vector<double> mass, mz;  // by row, of a value that fits the caches
};

// A storage of visitByAbsoluteError of its own: the keys, and a record per
// place of the row's index and `words` int32 that wordsOf(i, to) writes (a
// row's counts), so that a caller reading the rows in order reads them
// within the caches instead of at random places of a large buffer.
template <class WordsOf>
class ErrorRecords {
 public:
  // In memory of its own.
  ErrorRecords(std::size_t count, std::size_t words, WordsOf wordsOf)
      : ErrorRecords(count, words, wordsOf, nullptr) {}
  // In `buffers`' keys and records (valid until their next use).
  ErrorRecords(std::size_t count, std::size_t words, WordsOf wordsOf, ErrorOrderBuffers& buffers)
      : ErrorRecords(count, words, wordsOf, &buffers) {}
  ErrorRecords(const ErrorRecords&) = delete;
  ErrorRecords& operator=(const ErrorRecords&) = delete;

  void setKey(std::size_t i, uint64_t key) { keys_[i] = key; }
  uint64_t key(std::size_t i) const { return keys_[i]; }
  void put(std::size_t place, uint64_t key, std::size_t i) {
    records_[place * stride_] = {key, i};
    wordsOf_(i, reinterpret_cast<int32_t*>(&records_[place * stride_ + 1]));
  }
  uint64_t placedKey(std::size_t place) const { return records_[place * stride_].key; }
  std::size_t placedIndex(std::size_t place) const { return records_[place * stride_].index; }
  const int32_t* words(std::size_t place) const {
    return reinterpret_cast<const int32_t*>(&records_[place * stride_ + 1]);
  }

 private:
  ErrorRecords(std::size_t count, std::size_t words, WordsOf wordsOf, ErrorOrderBuffers* kept)
      : buffers_(kept != nullptr ? *kept : own_),
        stride_((sizeof(KeyedIndex) + words * sizeof(int32_t) + sizeof(KeyedIndex) - 1) / sizeof(KeyedIndex)),
        wordsOf_(wordsOf) {
    // Every key and record is written before it is read: resized, not filled.
    buffers_.keys.resize(count);
    buffers_.records.resize(count * stride_);
    keys_ = buffers_.keys.data();
    records_ = buffers_.records.data();
  }

  ErrorOrderBuffers own_;
  ErrorOrderBuffers& buffers_;
  std::size_t stride_;  // in KeyedIndex: the record's, then room for the words
  WordsOf wordsOf_;
  uint64_t* keys_ = nullptr;
  KeyedIndex* records_ = nullptr;
};

// visitByAbsoluteError's order, as indices into `order`; ordered in `kept`'s
// keys and records where given (a caller that orders many). Throws
// std::bad_alloc.
template <class ErrorAt>
void orderByAbsoluteError(std::size_t count, ErrorAt errorAt, std::vector<std::size_t>& order,
                          ErrorOrderBuffers* kept = nullptr) {
  ErrorOrderBuffers own;
  ErrorRecords records(count, 0, [](std::size_t, int32_t*) {}, kept != nullptr ? *kept : own);
  order.resize(count);
  std::size_t* to = order.data();
  visitByAbsoluteError(count, errorAt, records, [&](const ErrorRun& run) {
    for (std::size_t j = 0; j < run.size; ++j) *to++ = records.placedIndex(run.place(j));
    return true;
  });
}

struct CandidateRow {
  const int32_t* counts;
  const CandidateIon* ion;
  double mass, mz, error;  // error: measured minus the m/z
};

// The memory orderedCandidates orders in, kept by a caller that orders many
// values' candidates (the lines of a batch's chunks on one thread): blocks
// made afresh for each value fault their pages in again, which costs more
// than the ordering.
struct CandidateOrderBuffers {
  std::vector<CandidateRow> rows, ordered;
  std::vector<uint64_t> keys;
  std::vector<KeyedIndex> records;  // visitByAbsoluteError's records: (key, index) per place

  // Frees the memory beyond `most` rows' worth (a value's huge result), so
  // that buffers kept for long hold no more than the usual values need.
  void keepAtMost(std::size_t most) {
    if (rows.capacity() > most || ordered.capacity() > most) *this = CandidateOrderBuffers();
  }
};

// How many of `found`'s rows a value keeps under `selection`'s limit.
inline std::size_t keptRows(const CandidateSelection& selection, const std::vector<IonRows>& found) {
  std::size_t total = 0;
  for (const IonRows& part : found) total += part.rows->rows();
  return selection.limit >= 0 ? std::min(total, static_cast<std::size_t>(selection.limit)) : total;
}

// The candidates of `found` (ion after ion, each in search order), ordered
// and cut as `selection` says; sorts are stable. The rows live in `buffers`
// (valid until its next use). Throws std::bad_alloc.
inline const std::vector<CandidateRow>& orderedCandidates(const Alphabet& alphabet,
                                                          const CandidateSelection& selection, double measured,
                                                          const std::vector<IonRows>& found,
                                                          CandidateOrderBuffers& buffers) {
  std::size_t total = 0;
  for (const IonRows& part : found) total += part.rows->rows();
  const std::size_t kept = keptRows(selection, found);
  std::vector<CandidateRow>& rows = buffers.rows;
  rows.clear();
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
    // visitByAbsoluteError's storage, in the buffers; the rows are copied
    // out in order, run by run, until `kept` are.
    struct KeptRecords {
      std::vector<uint64_t>& keys;
      std::vector<KeyedIndex>& records;
      void setKey(std::size_t i, uint64_t key) { keys[i] = key; }
      uint64_t key(std::size_t i) const { return keys[i]; }
      void put(std::size_t place, uint64_t key, std::size_t i) { records[place] = {key, i}; }
      uint64_t placedKey(std::size_t place) const { return records[place].key; }
    } records{buffers.keys, buffers.records};
    records.keys.resize(total);
    records.records.resize(total);
    std::vector<CandidateRow>& ordered = buffers.ordered;
    ordered.clear();
    ordered.reserve(kept);
    visitByAbsoluteError(total, [&rows](std::size_t i) { return rows[i].error; }, records, [&](const ErrorRun& run) {
      const std::size_t n = std::min(run.size, kept - ordered.size());
      for (std::size_t j = 0; j < n; ++j) ordered.push_back(rows[records.records[run.place(j)].index]);
      return ordered.size() < kept;
    });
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

// orderedCandidates in memory of its own.
inline std::vector<CandidateRow> orderedCandidates(const Alphabet& alphabet, const CandidateSelection& selection,
                                                   double measured, const std::vector<IonRows>& found) {
  CandidateOrderBuffers buffers;
  const std::vector<CandidateRow>& rows = orderedCandidates(alphabet, selection, measured, found, buffers);
  return &rows == &buffers.rows ? std::move(buffers.rows) : std::move(buffers.ordered);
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

// Room in every column for `more` rows beyond those held, in one block
// each: a chunk that knows its row count before it writes grows none of
// them value by value (each growth a copy into fresh pages). Throws
// std::bad_alloc.
inline void reserveCandidateColumns(CandidateColumns& out, std::size_t more) {
  out.counts.reserveMore(more);
  out.mass.reserve(out.mass.size() + more);
  out.mz.reserve(out.mz.size() + more);
  out.ion.reserve(out.ion.size() + more);
}

// A value of at most this many rows is ordered by error as the candidates
// are: each row's mass and m/z kept, its columns gathered in order, all
// within the caches. A larger one carries its counts through the bucket
// passes, each of which stays within the caches where a gather would not.
constexpr std::size_t kGatheredRows = std::size_t{1} << 16;

// body(width), the width of a row given as a constant where it is one of
// the usual (up to 16 counts): a loop over rows then copies each row with
// a few moves of a known size, where a copy of a width known only when run
// is a library call per row, and a dispatch on the width inside the loop a
// call and a chain of compares per row, each costing more than the copy.
template <std::size_t Fixed = 1, class Body>
inline void withRowWidth(std::size_t width, Body&& body) {
  if constexpr (Fixed > 16) {
    body(width);
  } else {
    if (width == Fixed) return body(std::integral_constant<std::size_t, Fixed>());
    withRowWidth<Fixed + 1>(width, body);
  }
}

// `count` rows of a value (its parts' rows one after the other, part p's
// from partStart[p]) as rows 0 .. count - 1 of the columns: rowAt(k) gives
// the k-th one's index r and counts. Each row's mass and m/z computed as
// orderedCandidates computes them (the same function of its counts, so the
// same bits). A loop of its own, on plain pointers: within the writer's
// lambdas every store to a column reloads what they capture.
template <class RowAt>
void writeColumns(const Alphabet& alphabet, const std::vector<IonRows>& found,
                  const std::vector<std::size_t>& partStart, std::size_t count, RowAt rowAt, std::size_t width,
                  int32_t* __restrict to, double* __restrict mass, double* __restrict mz, int32_t* __restrict ion) {
  withRowWidth(width, [&](auto fixed) {
    std::size_t part = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const std::pair<std::size_t, const int32_t*> row = rowAt(k);
      if (row.first < partStart[part] || row.first >= partStart[part + 1])
        part = static_cast<std::size_t>(std::upper_bound(partStart.begin(), partStart.end(), row.first) -
                                        partStart.begin()) - 1;
      std::memcpy(to + k * fixed, row.second, fixed * sizeof(int32_t));
      mass[k] = alphabet.mass(row.second);
      mz[k] = found[part].ion->terms.mz(mass[k]);
      ion[k] = found[part].ion->index;
    }
  });
}

// `count` rows of a value, rowAt(k) the k-th one's index r, as rows 0 ..
// count - 1 of the columns, as writeColumns writes them, but each row's mass
// and m/z read from rowMass[r] and rowMz[r] (computed by the same functions
// where the order by error was made), its counts where the parts hold them.
template <class RowAt>
void gatherColumns(const std::vector<IonRows>& found, const std::vector<std::size_t>& partStart, std::size_t count,
                   RowAt rowAt, const double* rowMass, const double* rowMz, std::size_t width,
                   int32_t* __restrict to, double* __restrict mass, double* __restrict mz, int32_t* __restrict ion) {
  // The mass, m/z and (with one part, whose row of an index is known
  // without a search) counts of the row this far ahead are asked for early,
  // so that the misses of the gather's random reads overlap.
  constexpr std::size_t kAhead = 16;
  const int32_t* single = found.size() == 1 ? found[0].rows->row(0) : nullptr;
  // The part of the row before, in locals: read through `found` on every
  // row, they would be reloaded after each store to a column.
  std::size_t low = partStart[0], high = partStart[1];
  const int32_t* partRows = found[0].rows->row(0);
  int32_t partIon = found[0].ion->index;
  withRowWidth(width, [&](auto fixed) {
    for (std::size_t k = 0; k < count; ++k) {
      if (k + kAhead < count) {
        const std::size_t ahead = rowAt(k + kAhead);
        if (single != nullptr) readAhead(single + ahead * fixed);
        readAhead(rowMass + ahead);
        readAhead(rowMz + ahead);
      }
      const std::size_t r = rowAt(k);
      if (r < low || r >= high) {
        const std::size_t part =
            static_cast<std::size_t>(std::upper_bound(partStart.begin(), partStart.end(), r) - partStart.begin()) - 1;
        low = partStart[part];
        high = partStart[part + 1];
        partRows = found[part].rows->row(0);
        partIon = found[part].ion->index;
      }
      std::memcpy(to + k * fixed, partRows + (r - low) * fixed, fixed * sizeof(int32_t));
      mass[k] = rowMass[r];
      mz[k] = rowMz[r];
      ion[k] = partIon;
    }
  });
}

// Appends the candidates of one value; a value of at most kGatheredRows
// rows is ordered in `buffers`, so that they hold at most that many rows'
// worth between calls. Throws std::bad_alloc.
inline void appendCandidateColumns(const Alphabet& alphabet, const CandidateSelection& selection, double measured,
                                   const std::vector<IonRows>& found, CandidateColumns& out,
                                   ErrorOrderBuffers& buffers) {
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
  // function of its counts, so the same bits): a value that fits the
  // caches keeps them by row for the gather; a larger one computes them for
  // its error and again where writeColumns writes it, which costs less than
  // columns of their own read back at random places.
  std::vector<std::size_t> partStart{0};
  for (const IonRows& part : found) partStart.push_back(partStart.back() + part.rows->rows());
  const std::size_t total = partStart.back();
  const std::size_t kept = keptRows(selection, found);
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
  std::size_t part = 0;
  const auto countsOf = [&](std::size_t r, std::size_t& at) {
    partOf(r, at);
    return found[at].rows->row(r - partStart[at]);
  };
  if (selection.order == CandidateOrder::Search) {
    const auto rowAt = [&](std::size_t k) { return std::pair<std::size_t, const int32_t*>(k, countsOf(k, part)); };
    writeColumns(alphabet, found, partStart, kept, rowAt, width, to, mass, mz, ion);
  } else if (kept != 0) {
    std::size_t errorPart = 0, countsPart = 0;
    const auto errorAt = [&](std::size_t r) {
      while (r >= partStart[errorPart + 1]) ++errorPart;  // r rises by one a call
      const IonRows& from = found[errorPart];
      return measured - from.ion->terms.mz(alphabet.mass(from.rows->row(r - partStart[errorPart])));
    };
    const auto countsInto = [&](std::size_t r, int32_t* into) {
      const int32_t* counts = countsOf(r, countsPart);
      for (std::size_t c = 0; c < width; ++c) into[c] = counts[c];
    };
    if (total <= kGatheredRows) {
      // Rows that fit the caches: each row's mass and m/z kept where its
      // error is computed, then the columns gathered run by run in the
      // order by error. Beyond the caches the gather would wait on a miss
      // per row.
      // Neutral ions' m/z are the masses, kept once (no column of their
      // own written, none read at random in the gather).
      const bool mzOfMass = std::all_of(found.begin(), found.end(),
                                        [](const IonRows& part) { return mzIsMass(part.ion->terms); });
      buffers.mass.resize(total);
      if (!mzOfMass) buffers.mz.resize(total);
      double *rowMass = buffers.mass.data(), *rowMz = mzOfMass ? rowMass : buffers.mz.data();
      const auto keptErrorAt = [&](std::size_t r) {
        while (r >= partStart[errorPart + 1]) ++errorPart;  // r rises by one a call
        const IonRows& from = found[errorPart];
        rowMass[r] = alphabet.mass(from.rows->row(r - partStart[errorPart]));
        if (!mzOfMass) rowMz[r] = from.ion->terms.mz(rowMass[r]);
        return measured - rowMz[r];
      };
      ErrorRecords records(total, 0, [](std::size_t, int32_t*) {}, buffers);
      std::size_t written = 0;
      visitByAbsoluteError(total, keptErrorAt, records, [&](const ErrorRun& run) {
        const std::size_t n = std::min(run.size, kept - written);
        const auto rowAt = [&](std::size_t j) { return records.placedIndex(run.place(j)); };
        gatherColumns(found, partStart, n, rowAt, rowMass, rowMz, width, to + written * width, mass + written,
                      mz + written, ion + written);
        written += n;
        return written < kept;
      });
    } else if (kept < total || total > UINT32_MAX) {
      // A few of many rows: records of their own, written from in order.
      ErrorRecords records(total, width, countsInto);
      std::size_t written = 0;
      visitByAbsoluteError(total, errorAt, records, [&](const ErrorRun& run) {
        const std::size_t n = std::min(run.size, kept - written);
        const auto rowAt = [&](std::size_t j) {
          const std::size_t place = run.place(j);
          return std::pair<std::size_t, const int32_t*>(records.placedIndex(place), records.words(place));
        };
        writeColumns(alphabet, found, partStart, n, rowAt, width, to + written * width, mass + written, mz + written,
                     ion + written);
        written += n;
        return written < kept;
      });
    } else {
      // Every row: the columns themselves hold the sort, so that it writes
      // no memory of its own. The keys in row order in the m/z column, each
      // placed row's key in the mass column, its index in the ion column and
      // its counts where they go; each run then is a bucket of places,
      // rewritten in order from a copy in the caches.
      struct InColumns {
        double *mass, *mz;
        int32_t* ion;
        int32_t* to;
        std::size_t width;
        const decltype(countsInto)& copyCounts;

        // Typed stores: a memcpy into the columns could alias these pointers.
        void setKey(std::size_t i, uint64_t key) { mz[i] = valueOfBits(key); }
        uint64_t key(std::size_t i) const { return orderedBits(mz[i]); }
        void put(std::size_t place, uint64_t key, std::size_t i) {
          mass[place] = valueOfBits(key);
          ion[place] = static_cast<int32_t>(static_cast<uint32_t>(i));
          copyCounts(i, to + place * width);
        }
        uint64_t placedKey(std::size_t place) const { return orderedBits(mass[place]); }
      } columns{mass, mz, ion, to, width, countsInto};
      std::vector<int32_t> placedCounts, placedIndex;
      visitByAbsoluteError(total, errorAt, columns, [&](const ErrorRun& run) {
        placedCounts.assign(to + run.first * width, to + (run.first + run.size) * width);
        placedIndex.assign(ion + run.first, ion + run.first + run.size);
        const auto rowAt = [&](std::size_t j) {
          const std::size_t at = run.order[j].index;
          return std::pair<std::size_t, const int32_t*>(static_cast<uint32_t>(placedIndex[at]),
                                                        placedCounts.data() + at * width);
        };
        writeColumns(alphabet, found, partStart, run.size, rowAt, width, to + run.first * width, mass + run.first,
                     mz + run.first, ion + run.first);
        return true;
      });
    }
  }
  out.offsets.push_back(static_cast<int64_t>(out.mass.size()));
}

// appendCandidateColumns in memory of its own.
inline void appendCandidateColumns(const Alphabet& alphabet, const CandidateSelection& selection, double measured,
                                   const std::vector<IonRows>& found, CandidateColumns& out) {
  ErrorOrderBuffers buffers;
  appendCandidateColumns(alphabet, selection, measured, found, out, buffers);
}

}  // namespace sumforms
