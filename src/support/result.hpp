#pragma once
// Failures travel as values carrying one human-readable text up to the command layer.
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace marlix {

template <class T>
using Result = tl::expected<T, std::string>;
using Status = Result<void>;

inline tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

inline Status ok() {
  return {};
}

}  // namespace marlix
