// Running masses: the value a loop's mass accumulator holds at each count.
//
// The accumulator of a loop starts from the same minimum every time the loop
// is entered and is stepped by the same additions, so its sequence of values
// is a function of the count alone and can be tabulated once per call. The
// table keeps only the counts that the target mass can reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sumforms {

template <class Mass>
class RunningMassTable {
 public:
  RunningMassTable() = default;

  // Counts [first, last] of the table; empty when first > last. Held in 64
  // bits so that an empty table starting at INT32_MIN needs no wrap.
  int64_t first() const { return first_; }
  int64_t last() const { return last_; }
  bool empty() const { return first_ > last_; }

  // Past the stored values the accumulator has reached a fixed point (adding
  // the element's mass no longer changes it) and keeps its last value.
  Mass at(int64_t count) const {
    const std::size_t i = static_cast<std::size_t>(count - first_);
    return i < values_.size() ? values_[i] : values_.back();
  }
  Mass front() const { return values_.front(); }
  Mass back() const { return at(last_); }
  std::size_t stored() const { return values_.size(); }

  void reset(int64_t first) {
    first_ = first;
    last_ = first - 1;
    values_.clear();
  }
  void push(Mass value) { values_.push_back(value); }
  void setLast(int64_t last) { last_ = last; }

 private:
  int64_t first_ = 0;
  int64_t last_ = -1;
  std::vector<Mass> values_;
};

}  // namespace sumforms
