#pragma once
// Text helpers. "Character" always means one Unicode scalar value; texts are UTF-8.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlix::text {

// Replaces every maximal invalid UTF-8 subsequence with U+FFFD; valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Decodes the scalar starting at `pos` of valid UTF-8 and advances `pos`; invalid bytes decode as U+FFFD (one byte).
char32_t next_scalar(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
std::string chars_to_text(const std::vector<char32_t>& chars);

// Unicode White_Space property.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);

// Removes every occurrence of `c` from both ends.
std::string_view trim_char(std::string_view s, char32_t c);

// The first `n` characters (whole text when shorter).
std::string take_chars(std::string_view s, std::size_t n);
std::size_t count_chars(std::string_view s);

// The nine characters " * / : < > ? \ | become "_"; nothing else changes.
std::string sanitize_file_name(std::string_view s);

void keep_non_blank_texts(const std::vector<std::string>& texts, std::vector<std::string>& into);

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);
std::string ascii_lower(std::string_view s);

}  // namespace marlix::text
