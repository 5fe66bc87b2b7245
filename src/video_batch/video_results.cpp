#include "video_batch/video_results.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core_state/core.hpp"
#include "lib/file_pickers.hpp"
#include "net/client.hpp"
#include "net/fetch.hpp"
#include "net/reason_phrase.hpp"
#include "runtime/runtime.hpp"
#include "support/atomic_save.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/page_paths.hpp"
#include "support/paths.hpp"
#include "support/sorting.hpp"
#include "support/text.hpp"

namespace marlix::video_batch {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultExtension = "mp4";

// The output's extension as written; none when it has none or an empty one ("clip.").
std::optional<std::string> output_extension(const fs::path& output) {
  const auto name = paths::file_name(output);
  if (!name) return std::nullopt;
  auto ext = paths::extension_of_name(*name);
  if (!ext || ext->empty()) return std::nullopt;
  return ext;
}

bool has_nul(const fs::path& p) {
  return p.native().find('\0') != std::string::npos;
}

std::string_view without_leading_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

// How each command words a failure of its own file writing.
struct SaveWording {
  std::string_view working_folder;  // the hidden working folder could not be made
  std::string_view write;           // the temporary file could not be made, written or placed
};

constexpr SaveWording kVersionWording{"创建临时保存目录失败: ", "保存失败: "};
constexpr SaveWording kSaveAsWording{"保存视频失败: ", "保存视频失败: "};

// The whole body of `url` in a temporary file in folder/.marlix_saving, flushed to disk; nothing is created before
// a successful head, and nothing is left (but a killed process's temporary file) when the body does not arrive
// whole. The body streams to the disk: a video is never held in memory.
asio::awaitable<Result<PendingSave>> fetch_to_pending(Core& core, std::string url, const fs::path& folder,
                                                      SaveWording wording) {
  net::HttpClient client(core.http, net::video_download_profile());
  net::Request request = net::get_request(std::move(url));
  auto opened = co_await net::open_stream(client, std::move(request));
  if (!opened) co_return fail("下载视频失败: " + opened.error());
  net::ResponseStream stream = std::move(*opened);
  const long status = stream.status();
  if (status < 200 || status > 299) co_return fail("下载视频失败: HTTP " + net::status_with_phrase(status));

  auto working = AtomicSaver::working_folder(folder);
  if (!working) co_return fail(std::string(wording.working_folder) + working.error());
  auto pending = core.saver.begin(*working);
  if (!pending) co_return fail(std::string(wording.write) + pending.error());
  std::uint64_t received = 0;
  for (;;) {
    auto piece = co_await stream.next_chunk();
    if (!piece) co_return fail("读取视频数据失败: " + piece.error());
    if (!*piece) break;
    received += (*piece)->size();
    if (auto st = pending->append(**piece); !st) co_return fail(std::string(wording.write) + st.error());
  }
  // A 204 or an empty 200 holds no video: kept, it would be an empty version (or an emptied chosen file).
  if (received == 0) co_return fail("下载视频失败: empty reply body (HTTP " + net::status_with_phrase(status) + ")");
  PendingSave* file = &*pending;
  auto flush = [file] { return file->finish(); };
  const Status flushed = co_await runtime::blocking(core.runtime, std::move(flush));
  if (!flushed) co_return fail(std::string(wording.write) + flushed.error());
  co_return std::move(*pending);
}

}  // namespace

std::string version_stem(const fs::path& output) {
  return paths::file_stem_or(output, "video");
}

std::string version_extension(const fs::path& output) {
  return "." + output_extension(output).value_or(std::string(kDefaultExtension));
}

std::optional<std::uint32_t> version_number_of(std::string_view file_name, std::string_view stem,
                                               std::string_view extension) {
  const auto ext = paths::extension_of_name(file_name);
  if (!ext || text::ascii_lower(*ext) != text::ascii_lower(extension)) return std::nullopt;
  const std::string name_stem = paths::stem_of_name(file_name);
  const std::string prefix = std::string(stem) + "_v";
  if (name_stem.size() <= prefix.size() || name_stem.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::uint64_t number = 0;
  for (std::size_t i = prefix.size(); i < name_stem.size(); ++i) {
    const char c = name_stem[i];
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(number);
}

namespace {

// Every version file of the folder with its number, in the order the system lists them.
std::vector<std::pair<std::uint32_t, std::string>> versions_in(const fs::path& folder, std::string_view stem,
                                                               std::string_view extension, Status* read_status) {
  std::vector<std::pair<std::uint32_t, std::string>> found;
  auto entries = files::list_dir(folder);
  if (!entries) {
    if (read_status) *read_status = fail(entries.error());
    return found;
  }
  for (const auto& entry : *entries) {
    const auto name = paths::file_name(entry.path());
    if (!name) continue;
    const auto number = version_number_of(*name, stem, extension);
    if (!number || !files::is_regular_file(entry.path())) continue;
    found.emplace_back(*number, paths::path_to_text(entry.path()));
  }
  return found;
}

}  // namespace

std::uint64_t next_video_version_name(const fs::path& folder, std::string_view stem, std::string_view extension) {
  std::uint64_t highest = 0;
  for (const auto& [number, path] : versions_in(folder, stem, without_leading_dots(extension), nullptr)) {
    if (number > highest) highest = number;
  }
  return highest + 1;
}

std::string version_file_stem(std::string_view stem, std::uint64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return std::string(stem) + "_v" + digits;
}

std::string proposed_video_name(std::string_view default_name) {
  const std::string name(text::trim(default_name));
  if (name.empty()) return "marlix-video.mp4";
  if (name.size() >= 4 && text::ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".mp4") return name;
  return name + ".mp4";
}

asio::awaitable<Result<json::Value>> download_video_result(Core& core, std::string url, std::string output) {
  const std::string address(text::trim(url));
  if (address.empty()) co_return fail("结果地址为空");
  const fs::path out(std::string(text::trim(output)));
  if (out.empty()) co_return fail("输出路径为空");
  // The system would cut the path at a NUL and write somewhere else.
  if (has_nul(out)) co_return fail("创建输出目录失败: " + os_error_text(EINVAL));
  // Relative to whatever folder the host was started in: nothing the user chose.
  if (!out.is_absolute())
    co_return fail("创建输出目录失败: " + std::string(page_paths::reason(page_paths::Refusal::NotAbsolute)));
  const auto parent = paths::parent_of(out);
  if (!parent) co_return fail("输出路径没有父目录");
  if (!parent->empty()) {
    std::error_code ec;
    fs::create_directories(*parent, ec);
    if (ec) co_return fail("创建输出目录失败: " + os_error_text(ec));
  }
  const std::string stem = version_stem(out);
  const std::string extension = version_extension(out);

  auto pending = co_await fetch_to_pending(core, address, *parent, kVersionWording);
  if (!pending) co_return fail(pending.error());

  // Two downloads of one output may count the same number: the move keeps whatever took the name first, and
  // this one takes the next number.
  const fs::path folder = parent->empty() ? fs::path(".") : *parent;
  std::uint64_t number = next_video_version_name(folder, stem, extension);
  for (;;) {
    const fs::path target = *parent / (version_file_stem(stem, number) + extension);
    auto placed = pending->place_new(target);
    if (placed) co_return json::Value(paths::path_to_text(target));
    if (!placed.error().exists) co_return fail(std::string(kVersionWording.write) + placed.error().text);
    number = std::max(number + 1, next_video_version_name(folder, stem, extension));
  }
}

Result<json::Value> list_video_versions(Core&, std::string output) {
  const fs::path out(std::string(text::trim(output)));
  if (out.empty()) return fail("输出路径为空");
  json::Value list = json::Value::array();
  const auto parent = paths::parent_of(out);
  // A path with a NUL names no folder, and a relative one only the host's working folder.
  if (!parent || parent->empty() || has_nul(out) || !out.is_absolute()) return list;
  std::error_code ec;
  if (!fs::exists(*parent, ec)) return list;
  const std::string extension = output_extension(out).value_or(std::string(kDefaultExtension));
  Status read = ok();
  auto versions = versions_in(*parent, version_stem(out), extension, &read);
  if (!read) return fail("读取输出目录失败: " + read.error());
  sorting::sort_video_versions(versions);
  for (auto& [number, path] : versions) list.push_back(std::move(path));
  return list;
}

asio::awaitable<Result<json::Value>> save_video_result(Core& core, std::string url, std::string default_name) {
  const std::string address(text::trim(url));
  if (address.empty()) co_return fail("结果地址为空");
  DialogRequest request;
  request.mode = DialogRequest::Mode::SaveFile;
  request.filters.push_back(DialogFilter{"视频", {"mp4"}});
  request.proposed_name = proposed_video_name(default_name);
  const DialogAnswer answer = co_await lib::show_dialog(core, std::move(request));
  if (answer.non_local) co_return fail("保存路径无效");
  if (answer.paths.empty()) co_return json::Value(nullptr);
  const fs::path chosen = answer.paths.front();
  const auto parent = paths::parent_of(chosen);
  if (!parent || !chosen.is_absolute()) co_return fail("保存路径无效");

  // The chosen file stays as it was until the whole video is on disk beside it.
  auto pending = co_await fetch_to_pending(core, address, *parent, kSaveAsWording);
  if (!pending) co_return fail(pending.error());
  if (auto st = pending->replace(chosen); !st) co_return fail(std::string(kSaveAsWording.write) + st.error());
  co_return json::Value(paths::path_to_text(chosen));
}

}  // namespace marlix::video_batch
