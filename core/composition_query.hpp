// What one search call takes and gives: the parsed query, the buffer of
// accepted rows, and the hooks through which a caller can stop a search.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "core/large_block.hpp"

namespace sumforms {

// Inclusive range of counts of one row.
struct ElementRange {
  int32_t min = 0;
  int32_t max = 0;

  // The searches run a loop while count < max + 1, the bound formed in 32-bit
  // two's complement: a maximum of INT32_MAX wraps the bound and leaves the
  // range empty, exactly like an inverted one.
  bool empty() const { return min > max || max == std::numeric_limits<int32_t>::max(); }
};

// The parsed query of one call: one range per counted row in slot order, then
// the four singles and the charge, as the argument formats lay them out.
template <int Rows>
struct CompositionQuery {
  static constexpr int kRows = Rows;
  std::array<ElementRange, Rows> ranges{};
  float mass = 0.0f;
  float tolerance = 0.0f;
  float dbeMin = 0.0f;
  float dbeMax = 0.0f;
  int32_t charge = 0;
};

using FourteenFieldQuery = CompositionQuery<14>;
using TwelveFieldQuery = CompositionQuery<12>;
using SevenRulesQuery = CompositionQuery<7>;

// Thrown by RowBuffer::append when the buffer holds its row limit already;
// the searches turn it into SearchStatus::RowLimit.
struct RowLimitReached {};

// Accepted rows ("sum forms"), each `width` counts in slot order, stored flat
// in enumeration order. Kept compact so that a search can fill it without any
// interpreter objects and the front end can build its result afterwards.
class RowBuffer {
 public:
  explicit RowBuffer(int width) : width_(width) {}
  RowBuffer(const RowBuffer& other) : width_(other.width_), limit_(other.limit_) {
    reserveCounts(other.used_);
    if (other.used_ != 0) std::memcpy(counts_, other.counts_, other.used_ * sizeof(int32_t));
    used_ = other.used_;
    rows_ = other.rows_;
  }
  RowBuffer& operator=(const RowBuffer& other) {
    if (this != &other) {
      RowBuffer copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  // A buffer moved from is empty.
  RowBuffer(RowBuffer&& other) noexcept
      : width_(other.width_), rows_(std::exchange(other.rows_, 0)), limit_(other.limit_),
        counts_(std::exchange(other.counts_, nullptr)), used_(std::exchange(other.used_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  RowBuffer& operator=(RowBuffer&& other) noexcept {
    if (this != &other) {
      large_block::release(counts_);
      width_ = other.width_;
      rows_ = std::exchange(other.rows_, 0);
      limit_ = other.limit_;
      counts_ = std::exchange(other.counts_, nullptr);
      used_ = std::exchange(other.used_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~RowBuffer() { large_block::release(counts_); }

  int width() const { return width_; }
  std::size_t rows() const { return rows_; }
  // The counts the buffer has room for, in use or not.
  std::size_t reservedCounts() const { return capacity_; }
  const int32_t* row(std::size_t i) const { return counts_ + i * static_cast<std::size_t>(width_); }
  void clear() {
    used_ = 0;
    rows_ = 0;
  }

  // At most `most` rows: a search that finds one more stops there, with the
  // first `most` rows of its enumeration order kept. Bounds the memory of a
  // search whose window holds more than anyone will read.
  void limitRows(std::size_t most) { limit_ = most; }
  std::size_t rowLimit() const { return limit_; }

  // Throws std::bad_alloc when memory runs out and RowLimitReached at the
  // limit; the searches turn those into SearchStatus::OutOfMemory and
  // SearchStatus::RowLimit.
  void append(const int32_t* countsBySlot) {
    if (rows_ >= limit_) throw RowLimitReached{};
    const auto width = static_cast<std::size_t>(width_);
    if (capacity_ - used_ <= width) grow(width);  // <=: a first row of width 0 still allocates
    std::copy_n(countsBySlot, width, counts_ + used_);
    used_ += width;
    ++rows_;
  }

  // Room for `more` rows beyond those held, in one block: a caller that
  // knows how many rows come saves the growth's copies and fresh pages.
  // Throws std::bad_alloc.
  void reserveMore(std::size_t more) {
    const auto width = static_cast<std::size_t>(width_);
    if (width != 0 && more > (std::numeric_limits<std::size_t>::max() - used_) / width) throw std::bad_alloc();
    reserveCounts(used_ + more * width);
  }

  // `more` rows at the end, unwritten, for the caller to write in full: for
  // a buffer that copies rows found already, a row at a time is too slow,
  // and zeroing them first would write every fresh page twice. The row
  // limit does not apply. Throws std::bad_alloc.
  int32_t* extend(std::size_t more) {
    const std::size_t added = more * static_cast<std::size_t>(width_);
    if (capacity_ - used_ < added) grow(added);
    int32_t* at = counts_ + used_;
    used_ += added;
    rows_ += more;
    return at;
  }

 private:
  // Grown twofold without zeroing what is to be written anyway (as a
  // vector's resize would), in blocks advised for huge pages
  // (core/large_block.hpp).
  void grow(std::size_t more) {
    reserveCounts(used_ + std::max(more, used_ == 0 ? std::size_t{256} : used_));
  }
  void reserveCounts(std::size_t capacity) {
    if (capacity <= capacity_) return;
    if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(int32_t)) throw std::bad_alloc();
    counts_ = static_cast<int32_t*>(large_block::reallocate(counts_, capacity_ * sizeof(int32_t), capacity * sizeof(int32_t)));
    capacity_ = capacity;
  }

  int width_;
  std::size_t rows_ = 0;  // used_ / width_, kept: a division per row costs more than the copy
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  int32_t* counts_ = nullptr;  // from large_block, capacity_ counts of which used_ hold rows
  std::size_t used_ = 0, capacity_ = 0;
};

enum class SearchStatus {
  Complete,     // every row is in the buffer
  Cancelled,    // the caller's poll asked to stop; the buffer is incomplete
  OutOfMemory,  // the buffer could not grow; it is incomplete
  RowLimit,     // more rows than the buffer's limit: it holds the first ones
};

// A search calls poll(context) every so often (many times a millisecond);
// when it returns true the search stops with SearchStatus::Cancelled.
struct SearchControl {
  bool (*poll)(void* context) = nullptr;
  void* context = nullptr;
  // For tests: decide the two innermost loops by the plain bisection path
  // only, so that both paths can be compared with the reference.
  bool withoutPairShortcut = false;
};

// Thrown by CancelPoll when the control asks to stop.
struct SearchCancelled {};

// The control asked every kInterval calls, so that a poll (which may take
// the interpreter lock) costs nothing next to the work between two.
class CancelPoll {
 public:
  explicit CancelPoll(SearchControl control) : control_(control) {}

  void operator()() {
    if (++work_ < kInterval) return;
    work_ = 0;
    if (control_.poll != nullptr && control_.poll(control_.context)) throw SearchCancelled{};
  }

 private:
  static constexpr int kInterval = 1 << 12;
  SearchControl control_;
  int work_ = 0;
};

// Runs search() and says how it ended: SearchCancelled, std::bad_alloc and
// RowLimitReached become their statuses.
template <class Search>
SearchStatus guardedSearch(Search&& search) {
  try {
    search();
  } catch (const SearchCancelled&) {
    return SearchStatus::Cancelled;
  } catch (const std::bad_alloc&) {
    return SearchStatus::OutOfMemory;
  } catch (const RowLimitReached&) {
    return SearchStatus::RowLimit;
  }
  return SearchStatus::Complete;
}

}  // namespace sumforms
