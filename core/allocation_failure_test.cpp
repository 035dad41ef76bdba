// When memory runs out inside a search, the search stops with
// SearchStatus::OutOfMemory: no abort, no exception out of the core, nothing
// left allocated, and the next search works. Checked with a replaced global
// operator new that, while armed, refuses the n-th allocation or any
// allocation beyond a byte budget; every block carries its size, so the test
// also sees how much the core holds at its peak.
#include "core/alphabet.hpp"
#include "core/composition_query.hpp"
#include "core/decompose.hpp"
#include "core/element_table.hpp"
#include "core/exact_search.hpp"
#include "core/searches.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// The test runs on one thread; only the searches allocate while armed.
struct Budget {
  bool armed = false;
  long allocationsLeft = -1;  // refuse when it reaches 0; -1: no count limit
  std::size_t bytesLimit = SIZE_MAX;
  std::size_t liveBytes = 0;  // while armed, counted per block
  std::size_t peakBytes = 0;
  long refused = 0;
};
Budget budget;

// Each block starts with a header holding its size and whether it was
// counted, so that blocks from before arming or after disarming balance.
struct alignas(std::max_align_t) Header {
  std::size_t size;
  bool counted;
};

void* allocate(std::size_t size) {
  bool counted = false;
  if (budget.armed) {
    if (budget.allocationsLeft == 0 || size > budget.bytesLimit - budget.liveBytes) {
      ++budget.refused;
      throw std::bad_alloc();
    }
    if (budget.allocationsLeft > 0) --budget.allocationsLeft;
    budget.liveBytes += size;
    if (budget.liveBytes > budget.peakBytes) budget.peakBytes = budget.liveBytes;
    counted = true;
  }
  void* block = std::malloc(sizeof(Header) + size);
  if (block == nullptr) throw std::bad_alloc();
  Header* header = static_cast<Header*>(block);
  header->size = size;
  header->counted = counted;
  return header + 1;
}

void release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  Header* header = static_cast<Header*>(pointer) - 1;
  if (header->counted) budget.liveBytes -= header->size;
  std::free(header);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }

namespace sumforms {
namespace {

// Arms the budget for one search; no test assertion runs while armed.
class Armed {
 public:
  Armed(long allocations, std::size_t bytes) {
    budget.allocationsLeft = allocations;
    budget.bytesLimit = bytes;
    budget.liveBytes = 0;
    budget.peakBytes = 0;
    budget.refused = 0;
    budget.armed = true;
  }
  ~Armed() { budget.armed = false; }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

using Rows = std::vector<std::vector<int32_t>>;

Rows rowsOf(const RowBuffer& buffer) {
  Rows rows;
  for (std::size_t i = 0; i < buffer.rows(); ++i)
    rows.emplace_back(buffer.row(i), buffer.row(i) + buffer.width());
  return rows;
}

struct Outcome {
  SearchStatus status;
  Rows rows;
  std::size_t liveAfter;  // counted bytes still held once the buffer is gone
  std::size_t peak;
  long refused;
};

using Search = std::function<SearchStatus(RowBuffer&)>;

// Runs the search with the budget armed; the buffer is made and destroyed
// inside, so that everything the call allocated is counted.
Outcome runLimited(const Search& search, int width, long allocations, std::size_t bytes) {
  Outcome outcome{};
  Rows rows;
  {
    Armed armed(allocations, bytes);
    {
      RowBuffer buffer(width);
      outcome.status = search(buffer);
      budget.armed = false;  // copying the rows out is not the search's
      rows = rowsOf(buffer);
      budget.armed = true;
    }
    outcome.liveAfter = budget.liveBytes;
    outcome.peak = budget.peakBytes;
    outcome.refused = budget.refused;
  }
  outcome.rows = std::move(rows);
  return outcome;
}

struct Span {
  int slot;
  int32_t min, max;
};

template <class Query>
Query withRanges(Query q, std::initializer_list<Span> spans) {
  for (const auto& s : spans) q.ranges[static_cast<std::size_t>(s.slot)] = {s.min, s.max};
  return q;
}

template <int Rows>
CompositionQuery<Rows> singleQuery(std::initializer_list<Span> spans, float mass, float tolerance, float dbeMin,
                                   float dbeMax, int32_t charge) {
  CompositionQuery<Rows> q;
  q.mass = mass;
  q.tolerance = tolerance;
  q.dbeMin = dbeMin;
  q.dbeMax = dbeMax;
  q.charge = charge;
  return withRanges(q, spans);
}

// The table's thirteen massive rows; built before any search is measured.
const Alphabet& thirteenRows() {
  static const Alphabet alphabet = [] {
    std::vector<Element> elements;
    for (int slot = 0; slot < 13; ++slot) elements.push_back(legacyAlphabet()[static_cast<std::size_t>(slot)]);
    return Alphabet(std::move(elements));
  }();
  return alphabet;
}

ExactQuery exactQuery(std::initializer_list<Span> spans, double mass, double tolerance, ValenceParity parity) {
  thirteenRows();  // made now, while no allocation is counted
  ExactQuery q;
  q.ranges.assign(13, ElementRange{});
  q.massLow = mass - tolerance;
  q.massHigh = mass + tolerance;
  q.parity = parity;
  return withRanges(q, spans);
}

struct Case {
  const char* label;
  int width;
  Search search;
};

// Queries with a few hundred to a few thousand rows, so that the row buffer
// grows several times and every search builds its tables and the pair lookup.
std::vector<Case> cases() {
  const auto q14 = singleQuery<14>({{kC, 0, 40}, {kH, 0, 80}, {kO, 0, 20}, {kN, 0, 6}, {kS, 0, 2}, {kDbeShift, 0, 1}},
                                   500.2f, 0.05f, -10, 100, 1);
  const auto q12 = singleQuery<12>({{kC, 0, 40}, {kH, 0, 80}, {kO, 0, 20}, {kN, 0, 6}, {kP, 0, 2}, {kC13, 0, 1}},
                                   500.2f, 0.05f, -10, 100, 0);
  const auto q7 = singleQuery<7>({{kC, 0, 40}, {kH, 0, 80}, {kO, 0, 20}, {kN, 0, 10}, {kP, 0, 3}, {kS, 0, 3}},
                                 500.2f, 0.05f, -10, 100, 0);
  const auto qx = exactQuery({{kC, 0, 40}, {kH, 0, 80}, {kO, 0, 20}, {kN, 0, 6}, {kCl, 0, 2}, {kF, 0, 3}}, 500.2,
                             0.05, ValenceParity::Even);
  return {
      {"fourteen fields", 14, [q14](RowBuffer& out) { return searchFourteenField(q14, out); }},
      {"twelve fields", 12, [q12](RowBuffer& out) { return searchTwelveField(q12, out); }},
      {"seven rules", 7, [q7](RowBuffer& out) { return searchSevenRules(q7, out); }},
      {"exact", 13, [qx](RowBuffer& out) { return searchExact(thirteenRows(), qx, out); }},
      // A decomposer of its own, so that its tables are built (and freed)
      // inside; made as the extension makes one, a refusal there included.
      {"decomposed", 13, [qx](RowBuffer& out) {
         try {
           const Decomposer decomposer(thirteenRows(), qx.ranges);
           return decomposer.search(qx, out);
         } catch (const std::bad_alloc&) {
           return SearchStatus::OutOfMemory;
         }
       }},
  };
}

// Refusing the first, second, ... allocation of a search: each refusal ends
// it with OutOfMemory, the rows it kept are the start of the full result, and
// nothing it allocated is left; once the search gets all it asks for, it
// returns the full result.
TEST(AllocationFailure, EveryRefusedAllocationEndsTheSearchCleanly) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    const Outcome full = runLimited(c.search, c.width, -1, SIZE_MAX);
    ASSERT_EQ(full.status, SearchStatus::Complete);
    ASSERT_GT(full.rows.size(), 100u);
    ASSERT_EQ(full.liveAfter, 0u);

    long failures = 0;
    for (long n = 0;; ++n) {
      ASSERT_LT(n, 10000) << "the search never completed";
      const Outcome o = runLimited(c.search, c.width, n, SIZE_MAX);
      SCOPED_TRACE("allocation " + std::to_string(n) + " refused");
      EXPECT_EQ(o.liveAfter, 0u);
      if (o.status == SearchStatus::Complete) {
        EXPECT_EQ(o.refused, 0);
        EXPECT_EQ(o.rows, full.rows);
        break;
      }
      ASSERT_EQ(o.status, SearchStatus::OutOfMemory);
      EXPECT_EQ(o.refused, 1);
      ASSERT_LE(o.rows.size(), full.rows.size());
      EXPECT_TRUE(std::equal(o.rows.begin(), o.rows.end(), full.rows.begin()));
      ++failures;
    }
    EXPECT_GT(failures, 3);
  }
}

// A result larger than the budget: the row buffer cannot grow, the search
// stops with OutOfMemory instead of aborting, the core never held more than
// the budget, and a search right after works.
TEST(AllocationFailure, ResultBeyondTheByteBudget) {
  // About 1.4 million rows of 48 bytes: the windows accept everything and the
  // parity rule about half.
  const auto huge = singleQuery<12>({{kC, 0, 99}, {kH, 0, 199}, {kO, 0, 99}}, 100.0f, 1e6f, -1e6f, 1e6f, 0);
  const Search search = [huge](RowBuffer& out) { return searchTwelveField(huge, out); };
  const std::size_t limit = std::size_t{8} << 20;
  const Outcome o = runLimited(search, 12, -1, limit);
  EXPECT_EQ(o.status, SearchStatus::OutOfMemory);
  EXPECT_GE(o.refused, 1);
  EXPECT_LE(o.peak, limit);
  EXPECT_EQ(o.liveAfter, 0u);
  EXPECT_GT(o.rows.size(), 10000u);

  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(runLimited(c.search, c.width, -1, SIZE_MAX).status, SearchStatus::Complete);
  }
}

// The tables hold only the counts the target mass can reach: maxima of a
// billion that the mass rules out cost next to no memory, and the rows are
// those of the ranges cut down to what the mass allows.
TEST(AllocationFailure, RangesBeyondTheMassNeedNoMemory) {
  constexpr int32_t kBillion = 1000000000;
  constexpr double kMass = 900.5;
  // A maximum no count above which can fit the mass (all minima are 0).
  const auto reachable = [](int slot) { return static_cast<int32_t>(kMass / massOf(slot)) + 2; };
  struct Pair {
    const char* label;
    int width;
    Search wide, narrow;
  };
  const auto w12 = singleQuery<12>({{kC, 0, kBillion}, {kH, 0, kBillion}, {kO, 0, kBillion}, {kN, 0, 20}},
                                   900.5f, 0.005f, -10, 100, 0);
  const auto n12 = singleQuery<12>({{kC, 0, reachable(kC)}, {kH, 0, reachable(kH)}, {kO, 0, reachable(kO)}, {kN, 0, 20}},
                                   900.5f, 0.005f, -10, 100, 0);
  const auto w14 = singleQuery<14>({{kC, 0, kBillion}, {kH, 0, kBillion}, {kO, 0, 40}, {kF, 0, kBillion}},
                                   900.5f, 0.005f, -10, 100, 0);
  const auto n14 = singleQuery<14>({{kC, 0, reachable(kC)}, {kH, 0, reachable(kH)}, {kO, 0, 40}, {kF, 0, reachable(kF)}},
                                   900.5f, 0.005f, -10, 100, 0);
  const auto wx = exactQuery({{kC, 0, kBillion}, {kH, 0, kBillion}, {kO, 0, kBillion}, {kN, 0, 20}}, kMass, 0.005,
                             ValenceParity::Any);
  const auto nx = exactQuery({{kC, 0, reachable(kC)}, {kH, 0, reachable(kH)}, {kO, 0, reachable(kO)}, {kN, 0, 20}},
                             kMass, 0.005, ValenceParity::Any);
  const Pair pairs[] = {
      {"twelve fields", 12, [w12](RowBuffer& o) { return searchTwelveField(w12, o); },
       [n12](RowBuffer& o) { return searchTwelveField(n12, o); }},
      {"fourteen fields", 14, [w14](RowBuffer& o) { return searchFourteenField(w14, o); },
       [n14](RowBuffer& o) { return searchFourteenField(n14, o); }},
      {"exact", 13, [wx](RowBuffer& o) { return searchExact(thirteenRows(), wx, o); },
       [nx](RowBuffer& o) { return searchExact(thirteenRows(), nx, o); }},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.label);
    const Outcome narrow = runLimited(p.narrow, p.width, -1, SIZE_MAX);
    ASSERT_EQ(narrow.status, SearchStatus::Complete);
    ASSERT_GT(narrow.rows.size(), 0u);
    // Room for the same result and tables, and a little more.
    const std::size_t limit = narrow.peak + narrow.peak / 4 + (std::size_t{64} << 10);
    const Outcome wide = runLimited(p.wide, p.width, -1, limit);
    EXPECT_EQ(wide.status, SearchStatus::Complete) << "narrow peak " << narrow.peak << " bytes";
    EXPECT_EQ(wide.rows, narrow.rows);
  }
}

}  // namespace
}  // namespace sumforms
