/*
 * Turns the manifest's text into an offer, into nothing, or into an error. read_update_manifest
 * compares the versions through parse_semver and compare_semver before it looks at the platforms,
 * so a manifest that is not newer gives nothing even when the target is missing from it.
 * update_record shapes an offer for the page, and check_update_url judges an address separately;
 * reading a manifest checks neither its address nor its signature.
 */
#include "shell/common/update_manifest.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "support/text.hpp"

namespace marlix::shell {
namespace {

// Takes "0" and "51" but not "", "051", "5x" or a number beyond 64 bits; from_chars stops at the
// first character that is not a digit, which the comparison with the end catches.
std::optional<std::uint64_t> number_part(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Pre-release identifiers: numeric ones compare as numbers and below alphanumeric ones; a shorter list that is a
// prefix of a longer one is lower.
int compare_pre_release(std::string_view a, std::string_view b) {
  // Equal texts, two empty ones included, leave here, so the next two tests see at most one
  // release: 1.2.0 against 1.2.0-rc.1 gives 1.
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  while (true) {
    const auto da = a.find('.'), db = b.find('.');
    const std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    if (ia != ib) {
      const bool na = all_digits(ia), nb = all_digits(ib);
      if (na && nb) {
        // The digits are never converted, so their length cannot overflow: "9" is shorter than
        // "10" and therefore lower, and equal lengths compare as text.
        if (ia.size() != ib.size()) return ia.size() < ib.size() ? -1 : 1;
        return ia < ib ? -1 : 1;
      }
      if (na != nb) return na ? -1 : 1;
      return ia < ib ? -1 : 1;
    }
    // All identifiers so far were equal, and the side that runs out first is lower: "beta" against
    // "beta.1" gives -1.
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// A field of another type reads as empty, just like a missing one.
std::string text_field(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata goes before the dash is looked for, so "1.2.3+a-b" has no pre-release part.
  text = text.substr(0, text.find('+'));
  SemVer v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = number_part(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return compare_pre_release(a.pre_release, b.pre_release);
}

Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view text, std::string_view current,
                                                        std::string_view target) {
  auto parsed = json::parse_value(text);
  if (!parsed) return fail("更新清单格式无效: " + parsed.error());
  const json::Value& m = *parsed;
  if (!m.is_object()) return fail("更新清单格式无效: 不是 JSON 对象");
  const auto version_it = m.find("version");
  if (version_it == m.end() || !version_it->is_string()) return fail("更新清单格式无效: 缺少 version");
  const std::string version = version_it->get<std::string>();
  const auto offered = parse_semver(version);
  if (!offered) return fail("更新清单格式无效: 版本号 " + version + " 无效");
  const auto running = parse_semver(current);
  // When the running version cannot be parsed there is nothing to compare with, and a valid
  // manifest version counts as an update.
  if (running && compare_semver(*offered, *running) <= 0) return std::optional<UpdateOffer>();

  const auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object()) return fail("更新清单格式无效: 缺少 platforms");
  const auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) {
    return fail("更新清单中没有本平台 (" + std::string(target) + ") 的安装包");
  }
  UpdateOffer offer;
  offer.version = version;
  offer.notes = text_field(m, "notes");
  offer.pub_date = text_field(m, "pub_date");
  offer.url = text_field(*entry, "url");
  offer.signature = text_field(*entry, "signature");
  // Notes and date may be empty, but without an address or a signature the package could not be
  // fetched or verified.
  if (offer.url.empty() || offer.signature.empty()) {
    return fail("更新清单格式无效: " + std::string(target) + " 缺少 url 或 signature");
  }
  offer.raw = m;
  return std::optional<UpdateOffer>(std::move(offer));
}

Status check_update_url(std::string_view url, bool allow_loopback_http) {
  const std::string lower = text::ascii_lower(url);
  if (std::string_view(lower).starts_with("https://") && lower.size() > 8) return ok();
  if (allow_loopback_http) {
    // Each prefix ends in the colon or slash after the host, so a longer host name that merely
    // begins with "localhost" does not match.
    for (std::string_view prefix : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                                    "http://[::1]:", "http://[::1]/"}) {
      if (std::string_view(lower).starts_with(prefix)) return ok();
    }
  }
  return fail("更新地址必须使用 https: " + std::string(url));
}

json::Value update_record(const UpdateOffer& offer, std::string_view current, std::int64_t handle) {
  json::Value v = json::Value::object();
  v["available"] = true;
  v["currentVersion"] = std::string(current);
  v["version"] = offer.version;
  v["date"] = offer.pub_date.empty() ? json::Value(nullptr) : json::Value(offer.pub_date);
  v["body"] = offer.notes;
  v["rawJson"] = offer.raw;
  // The page sends this number back as "rid" to have the offer installed.
  v["rid"] = handle;
  return v;
}

}  // namespace marlix::shell
