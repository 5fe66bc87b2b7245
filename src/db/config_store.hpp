#pragma once
// The page's settings: text values under text keys in `config`, stored exactly as received.
#include <string>
#include <string_view>

#include "db/store.hpp"
#include "support/result.hpp"

namespace marlix::db {

// The stored value; the empty text when the key has no row or its value cannot be read. Fails only when the
// database cannot be opened or the query cannot be prepared.
Result<std::string> get_config(const Store& store, std::string_view key);

// Writes the key's row (one statement: a failure keeps the earlier value).
Status save_config(const Store& store, std::string_view key, std::string_view value);

}  // namespace marlix::db
