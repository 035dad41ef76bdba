// A hint to the processor to fetch the cache line at an address before it is
// read: for reads at random places of large tables, asked for a little ahead
// so that their misses overlap. No effect on what is computed.
#pragma once

namespace sumforms {

inline void readAhead(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

}  // namespace sumforms
