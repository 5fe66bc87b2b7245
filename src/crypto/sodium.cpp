#include "crypto/sodium.hpp"

#include <sodium.h>

namespace marlix::crypto {

Status ensure_sodium() {
  // 0: initialised now, 1: already initialised, -1: the library cannot run (no entropy source).
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  return ok();
}

}  // namespace marlix::crypto
