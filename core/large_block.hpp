// Storage for the large buffers of a search (its rows, a result's columns):
// blocks of some megabytes and more are advised to the system as wanting
// huge pages, where it offers them.
//
// A result of millions of rows is written into memory that is fresh on every
// call; with 4 KiB pages each first write of a page is a fault, and those
// faults can cost more than writing the rows (some 2 us per page on the
// development machine: 18 ns per row of six counts). Huge pages fault once
// per 2 MiB. The blocks come from operator new, as every other allocation
// of the core, so that running out of memory stays std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace sumforms {
namespace large_block {

// Blocks of at least this many bytes are advised.
constexpr std::size_t kAdvisedFrom = std::size_t{4} << 20;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// The huge pages wholly inside [block, block + bytes), advised; the pages
// at either end stay small. Advice only: where it is refused, the pages
// are small.
inline void adviseHugePages(void* block, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < kAdvisedFrom) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + bytes) & ~(kHugePage - 1);
  if (first < last) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

// A block of `bytes`, uninitialized. Throws std::bad_alloc.
inline void* allocate(std::size_t bytes) {
  void* block = ::operator new(bytes == 0 ? 1 : bytes);
  adviseHugePages(block, bytes);
  return block;
}

// Frees a block of allocate(); null is ignored.
inline void release(void* block) noexcept { ::operator delete(block); }

// A new block of `wanted` bytes holding the first min(bytes, wanted) of
// `block` (of `bytes`, or null), which is freed. On failure throws
// std::bad_alloc and leaves `block` as it was.
inline void* reallocate(void* block, std::size_t bytes, std::size_t wanted) {
  void* next = allocate(wanted);
  if (block != nullptr) {
    std::memcpy(next, block, bytes < wanted ? bytes : wanted);
    release(block);
  }
  return next;
}

}  // namespace large_block

// A std::allocator whose blocks are advised as large_block's, for the
// columns of a result.
template <class T>
struct LargeBlockAllocator {
  using value_type = T;
  LargeBlockAllocator() = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(large_block::allocate(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t) noexcept { large_block::release(block); }

  // A resize leaves the new elements default-initialized, so uninitialized
  // for numbers: the columns are written in full right after, and zeroing
  // them first would write every fresh page twice.
  template <class U>
  void construct(U* at) noexcept(noexcept(U())) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const LargeBlockAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const LargeBlockAllocator<U>&) const { return false; }
};

}  // namespace sumforms
