/*
 * Turns parsed nodes into typed values and records. The scalar readers check the node's kind, then
 * its range, and write the output only when both fit. A record reader matches an object's members
 * by key or an array's items by place, and hands each one to the field's own read function, which
 * stores into the caller's slot. The first failure stops the reading, and slots filled before it
 * keep their new values.
 */
#include "json/record.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace marlix::json {

tl::unexpected<std::string> invalid_type(const Node& node, std::string_view wanted) {
  return fail(at_position("invalid type: " + describe(node) + ", expected " + std::string(wanted), node.end));
}

tl::unexpected<std::string> invalid_value(const Node& node, std::string_view wanted) {
  return fail(at_position("invalid value: " + describe(node) + ", expected " + std::string(wanted), node.end));
}

Status read_into(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
  out = n.string;
  return ok();
}

Status read_into(const Node& n, bool& out) {
  if (n.kind != Node::Kind::Bool) return invalid_type(n, "a boolean");
  out = n.boolean;
  return ok();
}

namespace {

// The name serves as the expected part of both messages. A number outside the range of T is an
// invalid value, while a node that is not an integer, 1.0 included, is an invalid type.
template <class T>
Status read_integer(const Node& n, T& out, std::string_view name) {
  if (n.kind == Node::Kind::Int) {
    // The lower bound is compared as signed and the upper as unsigned, and only for positive
    // values, so a negative number never wraps into a large one. For u32, -1 fails the first test
    // and 4294967296 the second.
    if (n.int_value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (n.int_value > 0 && static_cast<std::uint64_t>(n.int_value) > std::numeric_limits<T>::max())) {
      return invalid_value(n, name);
    }
    out = static_cast<T>(n.int_value);
    return ok();
  }
  if (n.kind == Node::Kind::UInt) {
    if (n.uint_value > std::numeric_limits<T>::max()) return invalid_value(n, name);
    out = static_cast<T>(n.uint_value);
    return ok();
  }
  return invalid_type(n, name);
}

}  // namespace

Status read_into(const Node& n, std::int64_t& out) {
  return read_integer(n, out, "i64");
}
Status read_into(const Node& n, std::uint64_t& out) {
  return read_integer(n, out, "u64");
}
Status read_into(const Node& n, std::uint32_t& out) {
  return read_integer(n, out, "u32");
}
Status read_into(const Node& n, std::int32_t& out) {
  return read_integer(n, out, "i32");
}

// Integers are accepted too; beyond 2^53 the conversion may round to the nearest double.
Status read_into(const Node& n, double& out) {
  switch (n.kind) {
    case Node::Kind::Int: out = static_cast<double>(n.int_value); return ok();
    case Node::Kind::UInt: out = static_cast<double>(n.uint_value); return ok();
    case Node::Kind::Double: out = n.double_value; return ok();
    default: return invalid_type(n, "f64");
  }
}

Status read_into(const Node& n, Value& out) {
  out = value_from_node(n);
  return ok();
}

Status RecordReader::read(const Node& node) const {
  if (node.kind == Node::Kind::Object) return read_object(node);
  if (node.kind == Node::Kind::Array) return read_array(node);
  return invalid_type(node, description_);
}

Status RecordReader::read_object(const Node& node) const {
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& member : node.members) {
    std::size_t index = fields_.size();
    for (std::size_t k = 0; k < fields_.size(); ++k) {
      if (fields_[k].key == member.key) {
        index = k;
        break;
      }
    }
    if (index == fields_.size()) continue;  // unknown key: its value was parsed and is dropped
    if (seen[index]) return fail(at_position("duplicate field `" + member.key + "`", member.key_end));
    seen[index] = true;
    const Field& f = fields_[index];
    // The field's reader still gets the null, so an optional slot that held something is reset.
    if (f.presence == Presence::Optional && member.value.kind == Node::Kind::Null) {
      if (auto st = f.read(member.value); !st) return st;  // reads as absent
      continue;
    }
    if (auto st = f.read(member.value); !st) return st;
  }
  // Missing keys are looked for only after all members were read, so a wrong type or a duplicate
  // is reported first. Among several missing keys the first declared one is named.
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    if (!seen[k] && fields_[k].presence == Presence::Required) {
      return fail(at_position("missing field `" + std::string(fields_[k].key) + "`", node.end));
    }
  }
  return ok();
}

Status RecordReader::read_array(const Node& node) const {
  const std::size_t n = node.items.size();
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    if (k >= n) {
      // Only defaulted fields may be cut off the end; an optional one still needs its place, if
      // only as null. With three required fields, [1,2] fails with "invalid length 2".
      if (fields_[k].presence == Presence::Defaulted) continue;
      return fail(at_position("invalid length " + std::to_string(n) + ", expected " + description_ + " with " +
                                  std::to_string(fields_.size()) + " elements",
                              node.end));
    }
    if (auto st = fields_[k].read(node.items[k]); !st) return st;
  }
  // Surplus items are checked last, so an error within a declared field wins. For parsed text the
  // position is that of the first surplus item.
  if (n > fields_.size()) {
    if (node.from_text()) return fail(at_position("trailing characters", node.items[fields_.size()].start));
    return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
  }
  return ok();
}

}  // namespace marlix::json
