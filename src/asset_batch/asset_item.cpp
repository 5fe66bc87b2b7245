/*
 * Generates one image per call and reports it both through events and through the returned JSON.
 * generate_asset_batch_item checks the input, prepares a working folder, verifies the references,
 * sends all but the first to the image hosts, waits at the start gate and then generates into the
 * working folder. finish_item turns the outcome into a saved file, an event and a reply. The
 * folder is removed only after the result has been saved; after a failure it stays until the next
 * call for the same item clears it. Not every failure sends an event, so a caller has to go by the
 * returned error.
 */
#include "asset_batch/asset_item.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "core_state/core.hpp"
#include "diagnostics/diagnostics.hpp"
#include "generation_client/generate.hpp"
#include "generation_run/reference_upload.hpp"
#include "imaging/image.hpp"
#include "json/builders.hpp"
#include "json/record.hpp"
#include "lib/file_pickers.hpp"
#include "net/client.hpp"
#include "run_control/start_gate.hpp"
#include "runtime/runtime.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/owned_folders.hpp"
#include "support/page_paths.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "upload/image_hosts.hpp"
#include "upload/prepare.hpp"

namespace marlix::asset_batch {

namespace asio = boost::asio;
namespace fs = std::filesystem;

Status read_record(const json::Node& node, AssetGenerationInput& out) {
  json::RecordReader reader("AssetGenerationInput");
  reader.field("item_id", out.item_id)
      .field("batch_run_id", out.batch_run_id)
      .field("index", out.index)
      .field("total", out.total)
      .field("asset", out.asset)
      .field("asset_type", out.asset_type)
      .field("model", out.model)
      .field("quality", out.quality)
      .field("aspect_ratio", out.aspect_ratio)
      .field("references", out.references, json::RecordReader::Presence::Defaulted)
      .field("prompt", out.prompt)
      .field("source", out.source)
      .field("output", out.output)
      .field("backend", out.backend)
      .field("base_url", out.base_url)
      .field("api_key", out.api_key)
      .field("cloud_server", out.cloud_server)
      .field("token", out.token);
  return reader.read(node);
}

// outputPath is plain text and not optional: when only the server holds the result it is "", and
// status tells that case from a completed one.
json::Value to_json(const AssetBatchItemResult& r) {
  json::Value out = json::Value::object();
  out["itemId"] = r.item_id;
  out["outputPath"] = r.output_path;
  out["creditsCost"] = json::from_optional_number(r.credits_cost);
  out["cloudTaskId"] = json::from_optional_text(r.cloud_task_id);
  out["serverResultUrl"] = json::from_optional_text(r.server_result_url);
  out["status"] = r.status;
  out["errorMessage"] = json::from_optional_text(r.error_message);
  return out;
}

// Only blankness is tested and nothing is trimmed in the input. make_item_folders trims the output
// itself before using it as a path.
Status check_asset_generation_input(const AssetGenerationInput& input) {
  if (text::is_blank(input.item_id)) return fail("资产任务缺少 item_id");
  if (text::is_blank(input.prompt)) return fail("资产任务缺少 prompt");
  if (text::is_blank(input.output)) return fail("资产任务缺少 output");
  return ok();
}

namespace {

// The ranges are the controls below the space, then DEL up to 0x9F. They hold for code points, not
// bytes: "À" is U+00C0 and passes, while its second UTF-8 byte, 0x80, would be taken for a
// control.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string asset_item_folder_name(std::string_view item_id) {
  const std::string sanitized = text::sanitize_file_name(item_id);
  std::string plain;
  for (std::size_t pos = 0; pos < sanitized.size();) {
    // next_scalar moves pos past one character, so start to pos spans exactly its bytes, and they
    // are copied unchanged.
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(sanitized, pos);
    if (is_control(c)) {
      plain += '_';
    } else {
      plain.append(sanitized, start, pos - start);
    }
  }
  // White space goes first so that full stops behind it are reached: "item 7. " becomes "item 7."
  // and then "item 7". A plain name of ".." is left empty and gets the fallback name, so it cannot
  // lead out of the work folder.
  const std::string_view trimmed = text::trim_char(text::trim(plain), U'.');
  std::string name = text::take_chars(trimmed, 96);
  if (name.empty()) return "asset-item";
  return name;
}

// This picks the same reference that checked_references puts first, which is the one used as the
// main image.
std::string original_path_of(const std::vector<std::string>& references) {
  for (const auto& r : references) {
    if (!text::is_blank(r)) return std::string(text::trim(r));
  }
  return "";
}

// outputPath and currentResultPath hold the same saved path, which only the completed event
// supplies. outputTargetPath is the requested output as it came in, untrimmed, and is present in
// every event.
json::Value asset_item_event_payload(const AssetGenerationInput& input, const AssetItemEventFields& f) {
  const json::Value saved = json::from_optional_text(f.saved_path);
  return json::sorted_object({
      {"type", json::from_text(f.type)},
      {"batchRunId", input.batch_run_id},
      {"itemId", input.item_id},
      {"index", input.index},
      {"total", input.total},
      {"fileName", input.asset},
      {"assetType", input.asset_type},
      {"quality", input.quality},
      {"source", input.source},
      {"originalPath", original_path_of(input.references)},
      {"outputPath", saved},
      {"currentResultPath", saved},
      {"outputTargetPath", input.output},
      {"status", json::from_text(f.status)},
      {"progressText", json::from_text(f.progress_text)},
      {"errorMessage", json::from_optional_text(f.error_message)},
      {"retryCount", 0},
      {"creditsCost", json::from_optional_number(f.credits_cost)},
  });
}

void emit_asset_batch_item_event(Core& core, const AssetGenerationInput& input, const AssetItemEventFields& fields) {
  emit_event(core, kAssetItemEvent, asset_item_event_payload(input, fields));
}

namespace {

enum class Encoding { Jpeg, Png, AsIs };

// Expects the extension with its full stop. Case does not matter, so ".JPG" gives Jpeg, while
// ".webp" gives AsIs.
Encoding encoding_for(std::string_view extension) {
  const std::string e = text::ascii_lower(text::trim(extension));
  if (e == ".jpg" || e == ".jpeg") return Encoding::Jpeg;
  if (e == ".png") return Encoding::Png;
  return Encoding::AsIs;
}

// The extension of a path's file name, none when it has none or an empty one.
std::optional<std::string> extension_of(const fs::path& p) {
  const auto name = paths::file_name(p);
  if (!name) return std::nullopt;
  auto ext = paths::extension_of_name(*name);
  // A name that ends in a full stop counts as having no extension, so that save_asset_result goes
  // on to its next choice instead of building a bare ".".
  if (!ext || ext->empty()) return std::nullopt;
  return ext;
}

Result<std::string> encoded_result(std::string bytes, Encoding encoding) {
  // Returning before the decoding lets formats that imaging cannot read be saved too. The other
  // two encodings decode and encode again even when the source already has that format.
  if (encoding == Encoding::AsIs) return bytes;
  const bool jpeg = encoding == Encoding::Jpeg;
  const std::string to = jpeg ? "生成结果转 JPEG 失败: " : "生成结果转 PNG 失败: ";
  const std::string write = jpeg ? "生成结果写入 JPEG 失败: " : "生成结果写入 PNG 失败: ";
  auto decoded = imaging::decode(bytes);
  if (!decoded) return fail(to + decoded.error());
  if (!jpeg) {
    auto png = imaging::encode_png(*decoded);
    if (!png) return fail(write + png.error());
    return png;
  }
  // JPEG has no alpha channel, so the pixels are brought to three channels first. A failure here
  // is worded as a conversion error, one in the encoder as a write error.
  auto rgb = imaging::to_rgb8(*decoded);
  if (!rgb) return fail(to + rgb.error());
  auto encoded = imaging::encode_jpeg(*rgb, 75);
  if (!encoded) return fail(write + encoded.error());
  return encoded;
}

}  // namespace

Status save_asset_result(Core& core, const fs::path& source, const fs::path& output) {
  // When both paths are the same, the file is left as it is, without conversion. Going on would
  // read and write one and the same file.
  if (paths::compare_paths(source, output) == 0) return ok();
  const auto parent = paths::parent_of(output);
  if (!parent) return fail("输出路径没有父目录");
  // The parent is empty for a bare file name, and then there is no folder to create.
  if (!parent->empty()) {
    std::error_code ec;
    fs::create_directories(*parent, ec);
    if (ec) return fail("创建输出目录失败: " + os_error_text(ec));
  }
  auto bytes = files::read_file_bytes(source);
  if (!bytes) return fail("读取生成结果失败: " + bytes.error());

  const std::string stem = paths::file_stem_or(output, "asset");
  std::string extension;
  // For a source "x.webp", the output "hero.jpg" gives ".jpg" and a JPEG, while "hero" gives
  // ".webp" and the bytes unchanged. The extension chosen here decides both the name and the
  // encoding.
  if (auto e = extension_of(output)) {
    extension = "." + *e;
  } else if (auto s = extension_of(source)) {
    extension = "." + *s;
  } else {
    extension = ".png";
  }
  auto encoded = encoded_result(std::move(*bytes), encoding_for(extension));
  if (!encoded) return fail(encoded.error());
  // The saver gets the folder, stem and extension separately and answers with the path it wrote.
  // That path can differ from output, for instance when output had no extension, so the comparison
  // below uses the answer.
  auto saved = core.saver.save(*parent, stem, extension, *encoded);
  if (!saved) return fail(saved.error());

  std::error_code ec;
  // The source goes only once the save has succeeded, and not if the saver wrote to that very
  // path. An error while removing it is ignored, since the result is already in place.
  if (fs::exists(source, ec) && paths::compare_paths(source, *saved) != 0) fs::remove(source, ec);
  return ok();
}

namespace {

// An item's words for a further reference that could not be sent: each names the path.
constexpr generation_run::ReferenceTexts kReferenceTexts{
    [](std::string_view path, std::string_view cause) {
      return "读取参考图失败 " + std::string(path) + ": " + std::string(cause);
    },
    [](std::string_view path, std::string_view cause) {
      return "上传参考图失败 " + std::string(path) + ": " + std::string(cause);
    },
    {},
};

// The item's output and its working folder beside it.
struct ItemFolders {
  std::string output_text;
  fs::path output;
  fs::path parent;
  // Kept beside work because the removal in finish_item names the folder by its parent and the
  // names below it, not by its full path.
  std::string item_folder;
  fs::path work;
};

Result<ItemFolders> make_item_folders(const AssetGenerationInput& input) {
  ItemFolders f;
  f.output_text = std::string(text::trim(input.output));
  f.output = fs::path(f.output_text);
  // The system would cut the path at a NUL and write somewhere else; a relative one would land in whatever folder
  // the host was started in.
  if (auto checked = page_paths::for_writing(f.output_text); !checked) {
    // A NUL is reported with the system's own text for an invalid argument, other refusals with
    // the reason given by page_paths.
    return fail("创建输出目录失败: " + (checked.error() == page_paths::Refusal::Nul
                                            ? os_error_text(EINVAL)
                                            : std::string(page_paths::reason(checked.error()))));
  }
  const auto parent = paths::parent_of(f.output);
  if (!parent) return fail("输出路径没有父目录");
  f.parent = *parent;
  if (!f.parent.empty()) {
    std::error_code ec;
    fs::create_directories(f.parent, ec);
    if (ec) return fail("创建输出目录失败: " + os_error_text(ec));
  }

  // Neither the hidden folder nor the item's folder in it may be a link: the clean-up below would empty whatever
  // it points to.
  f.item_folder = asset_item_folder_name(input.item_id);
  (void)owned_folders::remove(f.parent, {kAssetWorkFolderName, f.item_folder});
  // The removal just before clears what an earlier call for the same item left, so old files
  // cannot mix with the new result. Its outcome is ignored; whether the item can go on is decided
  // by make.
  auto made = owned_folders::make(f.parent, {kAssetWorkFolderName, f.item_folder});
  if (!made) return fail("创建资产临时目录失败: " + made.error());
  f.work = *made;
  return f;
}

// The item's references, trimmed, each a regular file; a missing one fails the item.
Result<std::vector<std::string>> checked_references(Core& core, const AssetGenerationInput& input) {
  // Blanks are dropped before any file is looked at, and order and duplicates are kept. An empty
  // list is valid and means an item without a main image.
  std::vector<std::string> references;
  for (const auto& r : input.references) {
    if (!text::is_blank(r)) references.emplace_back(text::trim(r));
  }
  for (const auto& r : references) {
    // A path with a NUL names no file (the system would read another one).
    if (r.find('\0') == std::string::npos && files::is_regular_file(fs::path(r))) continue;
    const std::string message = "参考图不存在：" + r;
    // The values follow the member order of AssetItemEventFields: type, status, progress text,
    // saved path, error message, cost. The empty ones are the saved path and the cost, as nothing
    // has been generated yet.
    emit_asset_batch_item_event(core, input, {"item_failed", "failed", "参考图缺失", {}, message, {}});
    return fail(message);
  }
  return references;
}

// There are three endings. A saved result is moved to the output and answered as completed; a
// result that exists only on the server is answered as a value with its address, task id and cost;
// anything else is an error.
asio::awaitable<Result<json::Value>> finish_item(Core& core, const AssetGenerationInput& input,
                                                 const ItemFolders& folders, const GenerationOutcome& outcome) {
  if (outcome.saved) {
    if (!outcome.saved_path) co_return fail("生成成功但没有找到输出文件");
    const fs::path saved = *outcome.saved_path;
    // Decoding and encoding take time, so the save runs through runtime::blocking. The captured
    // references stay valid because this coroutine's frame lives until the awaited call is done.
    auto write = [&core, &saved, &folders] { return save_asset_result(core, saved, folders.output); };
    const Status written = co_await runtime::blocking(core.runtime, write);
    // Leaving here keeps the working folder and the generated file in it.
    if (!written) co_return fail(written.error());
    // This must follow the save, because the generated file was written into the folder being
    // removed.
    auto remove_work = [&folders] {
      (void)owned_folders::remove(folders.parent, {kAssetWorkFolderName, folders.item_folder});
      return true;
    };
    co_await runtime::blocking(core.runtime, remove_work);
    emit_asset_batch_item_event(
        core, input, {"item_completed", "completed", "已完成", folders.output_text, {}, outcome.credits_cost});
    AssetBatchItemResult result{input.item_id,      folders.output_text, outcome.credits_cost, outcome.task_id,
                                outcome.result_url, "completed",         std::nullopt};
    co_return to_json(result);
  }

  // A result address without a local file means that the generation worked and only the saving
  // failed. Both cases send item_failed, with different progress texts.
  const bool on_server = outcome.result_url.has_value();
  emit_asset_batch_item_event(core, input,
                              {"item_failed",
                               "failed",
                               on_server ? "服务端已生成，本地保存失败" : "生成失败",
                               {},
                               outcome.message,
                               outcome.credits_cost});
  if (!on_server) co_return fail(outcome.message);
  AssetBatchItemResult result{
      input.item_id,  "", outcome.credits_cost, outcome.task_id, outcome.result_url, "server_completed_local_failed",
      outcome.message};
  co_return to_json(result);
}

}  // namespace

asio::awaitable<Result<json::Value>> generate_asset_batch_item(Core& core, AssetGenerationInput input) {
  // Both secrets are handed over before the checks and the first event, so the diagnostics know
  // them before the item does any work. The input is taken by value and so outlives every
  // suspension below.
  if (!input.token.empty()) diagnostics::remember_secret(core.diagnostics, input.token);
  if (!input.api_key.empty()) diagnostics::remember_secret(core.diagnostics, input.api_key);
  if (auto st = check_asset_generation_input(input); !st) co_return fail(st.error());

  // An item refused by the checks above sends no start event; one that fails on its folders has
  // already sent it.
  emit_asset_batch_item_event(core, input, {"item_started", "generating", "正在生成", {}, {}, {}});
  auto folders = make_item_folders(input);
  if (!folders) co_return fail(std::move(folders.error()));
  auto references = checked_references(core, input);
  if (!references) co_return fail(std::move(references.error()));

  // One client serves the uploads and the generation. The upload step refers to it and the request
  // holds its address, so it has to outlive both.
  net::HttpClient client(core.http, net::asset_item_profile());
  // The first reference is the main image; the others go to the image hosts, with no cache and no stop.
  generation_run::ReferenceUploadStep step{
      core.runtime,
      core.diagnostics,
      [&core, &client](upload::PreparedUpload prepared) -> asio::awaitable<Result<std::string>> {
        co_return co_await upload::upload_to_image_hosts(core.settings.direct_route.image_hosts, client,
                                                         core.diagnostics, prepared);
      },
      kReferenceTexts,
      std::nullopt,
      nullptr,
      {},
  };
  std::optional<std::string> main_image;
  std::vector<std::string> reference_urls;
  // With references a, b and c, a becomes the main image by its local path and reference_urls
  // holds the addresses of b and c in that order. Uploads run one after another, and the first
  // failure ends the item before any generation is requested.
  for (std::size_t i = 0; i < references->size(); ++i) {
    const std::string& path = (*references)[i];
    if (i == 0) {
      main_image = path;
      continue;
    }
    auto url = co_await generation_run::send_local_reference(step, path, fs::path(path), "reference.png");
    if (!url) co_return fail(url.error());
    reference_urls.push_back(std::move(*url));
  }

  // The wait comes after the uploads so that the interval applies to the generation request
  // itself, however long the uploads took.
  co_await wait_request_start_interval(core.start_gate);

  GenerationRequest request;
  request.client = &client;
  request.backend = input.backend;
  request.cloud_server = input.cloud_server;
  request.token = input.token;
  // The gateway writes into the working folder and not to the output, so a half-finished result
  // never stands at the requested path during generation; finish_item moves it there.
  request.output_dir = paths::path_to_text(folders->work);
  request.prompt = input.prompt;
  request.model = input.model;
  request.aspect_ratio = input.aspect_ratio;
  request.progress_sink = &core.host;
  request.reference_urls = std::move(reference_urls);
  request.input_path = main_image;
  const GenerationOutcome outcome =
      co_await generate_and_save(core.generation_services(), core.diagnostics, std::move(request));
  co_return co_await finish_item(core, input, *folders, outcome);
}

asio::awaitable<Result<json::Value>> select_jsonl_file(Core& core) {
  DialogRequest request;
  request.mode = DialogRequest::Mode::OpenFile;
  request.filters.push_back(DialogFilter{"JSONL", {"jsonl"}});
  const DialogAnswer answer = co_await lib::show_dialog(core, std::move(request));
  // A choice that is not a local file is answered with null, just as a cancelled dialog is, and
  // not with an error.
  if (answer.non_local || answer.paths.empty()) co_return json::Value(nullptr);
  co_return json::Value(paths::path_to_text(answer.paths.front()));
}

}  // namespace marlix::asset_batch
