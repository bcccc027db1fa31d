/*
 * Sets two glibc malloc thresholds once, which also stops glibc adjusting them dynamically.
 */
#include "lib/allocator.hpp"

#include <malloc.h>

#include <mutex>

namespace tessaline {

void tune_allocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
  });
}

}  // namespace tessaline
