#pragma once
// Reads a row's columns into a record's slots, keeping the first column error and skipping the rest.
#include <optional>
#include <string>
#include <utility>

#include "support/result.hpp"

namespace marlix::db {

struct FirstErrorReader {
  std::optional<std::string> error;
  template <class T, class V>
  void operator()(T& slot, Result<V> value) {
    if (error) return;
    if (!value) {
      error = std::move(value.error());
      return;
    }
    slot = std::move(*value);
  }
};

}  // namespace marlix::db
