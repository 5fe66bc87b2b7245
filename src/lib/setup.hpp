#pragma once
// The set-up both hosts run at start, before the first command: database, legacy logs folder, plugin server.
#include "core_state/core.hpp"
#include "support/result.hpp"

namespace marlix::lib {

// Removes the "logs" folder an older version left in the application data folder; never fails.
void remove_legacy_logs_dir(const Core& core);

// A failure is fatal to the host: the text reads "Failed to init DB: {error}".
Status setup_core(Core& core);

}  // namespace marlix::lib
