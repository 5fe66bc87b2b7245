#pragma once
// libsodium must be initialised once before use; every entry point of this module calls this first.
#include "support/result.hpp"

namespace marlix::crypto {

// Idempotent and safe from any thread.
Status ensure_sodium();

}  // namespace marlix::crypto
