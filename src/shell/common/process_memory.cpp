/*
 * Sets two glibc malloc thresholds, which also ends their dynamic adjustment.
 */
#include "shell/common/process_memory.hpp"

#include <malloc.h>

namespace marlix::shell {

void keep_large_buffers() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace marlix::shell
