/*
 * Builds the direct route's settings from an optional JSON file and the environment. One table
 * pairs each setting's name with the field it fills, and both sources walk that table, so a name
 * means the same in either. The file is applied first and the environment second, which gives the
 * environment the last word. The loader does not fail: a bad file costs a line on stderr and its
 * own values.
 */
#include "backends/settings.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "json/reader.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::backends {
namespace {

using Slot = std::string& (*)(DirectRouteSettings&);

// `slot` returns a reference to the field, so one entry serves any DirectRouteSettings object,
// including the temporary one filled from the file.
struct Named {
  std::string_view name;
  Slot slot;
};

// A new setting needs an entry here and a higher count. Too many entries do not compile, but too
// few leave one with an empty name and a null slot, which the loops would still visit.
constexpr std::array<Named, 12> kSettings{{
    {"xais_submit_origin", [](DirectRouteSettings& s) -> std::string& { return s.xais_submit_origin; }},
    {"xais_wait_origin", [](DirectRouteSettings& s) -> std::string& { return s.xais_wait_origin; }},
    {"xais_service_key", [](DirectRouteSettings& s) -> std::string& { return s.xais_service_key; }},
    {"ai521_api_origin", [](DirectRouteSettings& s) -> std::string& { return s.ai521_api_origin; }},
    {"ai521_api_key", [](DirectRouteSettings& s) -> std::string& { return s.ai521_api_key; }},
    {"dbgoc_api_origin", [](DirectRouteSettings& s) -> std::string& { return s.dbgoc_api_origin; }},
    {"dbgoc_api_key", [](DirectRouteSettings& s) -> std::string& { return s.dbgoc_api_key; }},
    {"toapis_origin", [](DirectRouteSettings& s) -> std::string& { return s.image_hosts.toapis_origin; }},
    {"toapis_api_key", [](DirectRouteSettings& s) -> std::string& { return s.image_hosts.toapis_api_key; }},
    {"image_host_origin", [](DirectRouteSettings& s) -> std::string& { return s.image_hosts.image_host_origin; }},
    {"image_host_api_key", [](DirectRouteSettings& s) -> std::string& { return s.image_hosts.image_host_api_key; }},
    {"file_host_origin", [](DirectRouteSettings& s) -> std::string& { return s.image_hosts.file_host_origin; }},
}};

std::string environment_name(std::string_view setting) {
  std::string out = "MARLIX_";
  // Only a to z change; digits and underscores pass through, so "ai521_api_key" becomes
  // "MARLIX_AI521_API_KEY".
  for (const char c : setting) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

// False when the file exists but is not one object of texts; the settings are then left as they were.
bool read_settings_file(const std::filesystem::path& file, DirectRouteSettings& into) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return true;
  auto bytes = files::read_file_bytes(file, 1 << 20);
  if (!bytes) return false;
  auto parsed = json::parse_value(*bytes);
  if (!parsed || !parsed->is_object()) return false;
  // Values collect in a separate object that replaces `into` only at the end, so a wrong type in a
  // later key cannot leave half of the file applied.
  DirectRouteSettings read;
  for (const auto& [key, value] : parsed->items()) {
    for (const Named& n : kSettings) {
      // A key that matches no entry is ignored whatever its type; a known key must hold a string.
      if (n.name != key) continue;
      if (!value.is_string()) return false;
      n.slot(read) = value.get<std::string>();
    }
  }
  into = std::move(read);
  return true;
}

}  // namespace

DirectRouteSettings load_direct_route_settings(const std::optional<std::filesystem::path>& data_dir,
                                               const EnvironmentLookup& env) {
  DirectRouteSettings settings;
  const std::filesystem::path file = data_dir ? *data_dir / std::string(kDirectRouteSettingsFileName) : "";
  if (data_dir && !read_settings_file(file, settings)) {
    std::fprintf(stderr, "Marlix: %s is not a JSON object of texts; direct-route settings from it are ignored\n",
                 paths::path_to_text(file).c_str());
  }
  for (const Named& n : kSettings) {
    // An empty variable does not override, so it cannot be used to clear a value from the file.
    if (auto value = env(environment_name(n.name)); value && !value->empty()) n.slot(settings) = std::move(*value);
  }
  return settings;
}

DirectRouteSettings load_direct_route_settings(const std::optional<std::filesystem::path>& data_dir) {
  return load_direct_route_settings(data_dir, [](std::string_view name) -> std::optional<std::string> {
    // The name is copied into a std::string because getenv needs a terminated string, which a
    // string_view does not guarantee.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace marlix::backends
