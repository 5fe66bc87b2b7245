#pragma once
// Builds a JSON object whose keys are written in ascending byte order, as objects built from maps are, for row
// lists of thousands of objects: members are appended in the order given, without the per-key search and the
// intermediate map of json::sorted_object. Callers list their keys already sorted (the list tests compare whole
// texts, so a key out of order shows).
#include <cassert>
#include <string_view>
#include <utility>

#include "json/value.hpp"

namespace marlix::db {

class SortedMembers {
 public:
  SortedMembers() : value_(json::Value::object()), members_(value_.get_ref<json::Value::object_t&>()) {}

  SortedMembers& add(std::string_view key, json::Value member) {
    assert(members_.empty() || members_.back().first < key);
    members_.emplace_back(std::string(key), std::move(member));
    return *this;
  }
  json::Value take() { return std::move(value_); }

 private:
  json::Value value_;
  json::Value::object_t& members_;
};

}  // namespace marlix::db
