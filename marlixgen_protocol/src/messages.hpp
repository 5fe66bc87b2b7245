#pragma once
// The texts of a failed read, each naming the 1-based line.
#include <cstdint>
#include <string>
#include <string_view>

namespace marlix::marlixgen::messages {

// "JSONL 第 {line} 行{rest}"
inline std::string at_line(std::uint64_t line, std::string_view rest) {
  std::string out = "JSONL 第 ";
  out += std::to_string(line);
  out += " 行";
  out += rest;
  return out;
}

inline std::string missing_text(std::uint64_t line, std::string_view key) {
  std::string rest = "缺少 ";
  rest += key;
  rest += " 或 ";
  rest += key;
  rest += " 不是非空字符串";
  return at_line(line, rest);
}

// A record check's own message raised to an error of the file.
inline std::string check_failed(std::uint64_t line, std::string_view message) {
  std::string rest = "：";
  rest += message;
  return at_line(line, rest);
}

}  // namespace marlix::marlixgen::messages
