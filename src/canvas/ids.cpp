/*
 * Checks canvas ids, builds the paths canvases are stored under, and turns clock readings into
 * text. A document's path is joined only after its id has passed the check. The timestamp
 * functions form a chain: the current time is floored to whole seconds, then split into date and
 * time of day by integer arithmetic, independent of locale and time zone.
 */
#include "canvas/ids.hpp"

#include <system_error>

#include "support/os_error.hpp"
#include "support/text.hpp"

namespace marlix::canvas {

Status check_canvas_id(std::string_view id) {
  if (id.empty()) return fail("画布 id 不能为空");
  for (const char c : id) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // Every byte of a non-ASCII character is at least 0x80, so the first such byte already fails the whole id.
    if (!allowed) return fail("画布 id 含非法字符（仅允许字母、数字、-、_）: " + text::lossy_utf8(id));
  }
  return ok();
}

Result<fs::path> canvas_data_dir(const AppDirs& dirs) {
  if (!dirs.data) return fail("获取画布数据目录失败: neither XDG_DATA_HOME nor HOME is an absolute path");
  fs::path dir = *dirs.data / "canvases";
  std::error_code ec;
  // A folder that already exists is no error here, so repeated calls just answer the path.
  fs::create_directories(dir, ec);
  if (ec) return fail("创建画布目录失败: " + os_error_text(ec));
  return dir;
}

Result<fs::path> canvas_doc_path(const fs::path& dir, std::string_view id) {
  if (auto st = check_canvas_id(id); !st) return fail(st.error());
  return dir / (std::string(id) + ".json");
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead, so that a leap day is the last day of its year. Day 0 becomes
  // 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1 January, and the last step lifts
  // 1969 to 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void two_digits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string canvas_timestamp(std::int64_t unix_seconds) {
  // Also keeps the remainder below from being negative, which the cast to unsigned would turn into
  // a huge number. For example, 90061 gives day 1 and second 3661: 1970-01-02T01:01:01Z.
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const auto second_of_day = static_cast<unsigned>(unix_seconds % 86400);
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  std::string out;
  std::string y = std::to_string(year);
  if (y.size() < 4) out.append(4 - y.size(), '0');
  out += y;
  out += '-';
  two_digits(out, month);
  out += '-';
  two_digits(out, day);
  out += 'T';
  two_digits(out, second_of_day / 3600);
  out += ':';
  two_digits(out, second_of_day / 60 % 60);
  out += ':';
  two_digits(out, second_of_day % 60);
  out += 'Z';
  return out;
}

std::string canvas_timestamp_at(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Whole seconds toward minus infinity: any instant before 1970 is negative and then counts as 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since).count();
  return canvas_timestamp(secs);
}

std::string canvas_timestamp_now() {
  return canvas_timestamp_at(std::chrono::system_clock::now());
}

std::string unix_nanos_text(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns <= 0) return "0";
  return std::to_string(static_cast<std::uint64_t>(ns));
}

// Carries by hand from the last digit, so no integer type limits the length: "199" becomes "200",
// while "99" runs out of digits and becomes "100".
std::string next_decimal(std::string digits) {
  std::size_t i = digits.size();
  while (i > 0) {
    --i;
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

}  // namespace marlix::canvas
