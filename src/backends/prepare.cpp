/*
 * Brings a request to the point where a service has accepted it. prepare_outside_task settles the
 * main image first, since its size is needed to prepare the mask, then assembles the prompt and
 * the ordered image list. Blocking file reads and image preparation go through runtime::blocking,
 * while uploads and the submission are awaited directly. The client then builds a body from the
 * PreparedTask and passes it to submit_outside_task, which posts it and sorts the reply by status.
 * Each step that fails ends the coroutine with a text for the user, and progress goes to the
 * diagnostics and the sidecar sink.
 */
#include "backends/prepare.hpp"

#include <chrono>

#include "backends/texts.hpp"
#include "gateway/context.hpp"
#include "gateway/sidecar_log.hpp"
#include "json/builders.hpp"
#include "json/writer.hpp"
#include "net/fetch.hpp"
#include "server_generation/submit.hpp"
#include "support/files.hpp"
#include "support/ids.hpp"
#include "support/media_types.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "upload/image_hosts.hpp"
#include "upload/reply_text.hpp"

namespace marlix::backends {

namespace asio = boost::asio;

void record_step(DiagnosticsSink& diagnostics, const ServiceProfile& profile, std::string_view message) {
  diagnostics.record_event("info", profile.detail_event, message, json::Value::object());
}

namespace {

// A remembered address counts when it is not blank; it is then used exactly as remembered.
std::optional<std::string> remembered(const std::optional<std::string>& address) {
  // An address of spaces alone counts as none, so the caller falls back to uploading the file.
  if (!address || text::is_blank(*address)) return std::nullopt;
  return address;
}

// Empty when the path has no file name or the name has no extension. Callers put the dot in front
// themselves.
std::string lower_extension(const std::string& path) {
  const auto name = paths::file_name(std::filesystem::path(path));
  if (!name) return "";
  return text::ascii_lower(paths::extension_of_name(*name).value_or(""));
}

// Eight random letters stand in for the local file name, so the name under which an image is
// uploaded does not reveal it.
std::string random_letters() {
  return text::chars_to_text(ids::random_lowercase_chars(8));
}

// file_size doubles as the success flag: it starts as a failure, and `prepared` carries a result
// only once file_size holds a number.
struct ReadAndPrepared {
  Result<std::size_t> file_size = fail("");  // the length of the file read, or the read failure
  upload::PreparedUpload prepared;
};

// Reads the whole file and prepares it under `name`; blocking.
ReadAndPrepared read_and_prepare(const std::string& path, const std::string& name, DiagnosticsSink& diagnostics) {
  ReadAndPrepared out;
  auto bytes = files::read_image_file(path);
  if (!bytes) {
    out.file_size = fail(bytes.error());
    return out;
  }
  // Must come before the bytes are moved into the preparation below. It is therefore the size of
  // the file on disk, not that of the prepared upload.
  out.file_size = bytes->size();
  const std::string mime = media_types::for_path(path);
  out.prepared = upload::prepare_upload_image(std::move(*bytes), name, mime, diagnostics);
  return out;
}

}  // namespace

// The reference parameters are used across suspensions, so the caller must keep diagnostics,
// profile, request and `uploaded` alive until the coroutine ends.
asio::awaitable<Result<PreparedTask>> prepare_outside_task(DirectRoute route, DiagnosticsSink& diagnostics,
                                                           const ServiceProfile& profile,
                                                           const OutsideClientRequest& request,
                                                           UploadedAddresses& uploaded) {
  // Checked before the start event, so a request without a client leaves no entry.
  if (!request.client) co_return fail("提交任务网络异常: no HTTP client");
  net::HttpClient& client = *request.client;
  EventSink* const sink = request.progress_sink;
  PreparedTask task;
  task.label = request.input_path ? paths::file_name_of_text_or(*request.input_path, kTextToImageLabel)
                                  : std::string(kTextToImageLabel);
  task.model = request.model.empty() ? std::string(profile.default_model) : request.model;
  diagnostics.record_event("info", profile.start_event, "start processing file",
                           json::sorted_object({{"file_name", json::from_text(task.label)},
                                                {"model", json::from_text(task.model)},
                                                {"aspect_ratio", json::from_text(request.aspect_ratio)}}));

  std::optional<std::string> main_address;
  // Starts as the size handed in and is replaced when a read of the main image yields dimensions.
  // Its one use is the preparation of a fresh mask.
  std::optional<upload::PixelSize> main_size = request.input_size;
  // A reused address is not written to `uploaded`, which reports fresh uploads only.
  if (auto address = remembered(request.input_url)) {
    main_address = std::move(address);
    if (request.input_path) {
      // Only to learn the size the remembered upload had; an unreadable file keeps the size handed in.
      auto work = [path = *request.input_path, &diagnostics] {
        return read_and_prepare(path, "cached-reference", diagnostics);
      };
      ReadAndPrepared read = co_await runtime::blocking(route.runtime, std::move(work));
      // Only the dimensions are taken from this read; the prepared bytes are dropped and nothing
      // is uploaded again.
      if (read.file_size && read.prepared.dimensions) main_size = read.prepared.dimensions;
    }
    record_step(diagnostics, profile, fill("♻️ {} 复用之前上传的图床链接...", {task.label}));
  } else if (!request.input_path) {
    sidecar::emit_sidecar_info(sink, "文生图准备中");
    record_step(diagnostics, profile, "未选择参考图，使用纯 Prompt 文生图...");
  } else {
    sidecar::emit_sidecar_info(sink, task.label + " 准备中");
    record_step(diagnostics, profile, fill("📤 {} 上传图片到图床...", {task.label}));
    // A file "Photo.PNG" is uploaded under a name such as "qhzkwuab.png".
    const std::string name = random_letters() + "." + lower_extension(*request.input_path);
    // The work owns copies of path and name but borrows diagnostics, which has to outlive it.
    auto work = [path = *request.input_path, name, &diagnostics] { return read_and_prepare(path, name, diagnostics); };
    ReadAndPrepared read = co_await runtime::blocking(route.runtime, std::move(work));
    // Unlike the read for a reused address, this one is required: without the bytes there is
    // nothing to upload, so the task ends here.
    if (!read.file_size) co_return fail("读取图片失败: " + read.file_size.error());
    // Bytes to MiB for the success notice: 3145728 bytes become 3.0.
    const double mib = static_cast<double>(*read.file_size) / 1024.0 / 1024.0;
    if (read.prepared.dimensions) main_size = read.prepared.dimensions;
    auto fresh_address =
        co_await upload::upload_to_image_hosts(route.settings.image_hosts, client, diagnostics, read.prepared);
    if (!fresh_address) {
      if (profile.logs_failed_main_upload) {
        record_step(diagnostics, profile, fill("❌ {} 上传失败: {}", {task.label, fresh_address.error()}));
      }
      co_return fail("所有上传渠道均失败: " + fresh_address.error());
    }
    record_step(diagnostics, profile,
                fill("✅ {} 上传成功 ({}MB) → {}",
                     {task.label, one_decimal(mib), upload::cut_at_char_boundary(*fresh_address, 60)}));
    // Copied here first, because the next line moves the address away.
    uploaded.input_url = *fresh_address;
    main_address = std::move(*fresh_address);
  }

  task.prompt = request.prompt;
  // With ratio_line set and a ratio of 16:9 the prompt gains the line "长宽比:16:9"; otherwise the
  // ratio does not enter the prompt here.
  if (profile.ratio_line && !request.aspect_ratio.empty()) task.prompt += "\n长宽比:" + request.aspect_ratio;

  std::optional<std::string> mask_address = remembered(request.mask_url);
  // The mask file is read only when no usable address is remembered. A mask that cannot be read or
  // uploaded fails the whole task instead of being left out.
  if (!mask_address && request.mask_path) {
    auto read = [path = *request.mask_path] { return files::read_image_file(path); };
    Result<std::string> bytes = co_await runtime::blocking(route.runtime, std::move(read));
    if (!bytes) co_return fail("局部修改蒙版上传失败: 读取蒙版失败: " + bytes.error());
    record_step(diagnostics, profile, "正在上传局部修改蒙版...");
    const std::string name = "mask-" + random_letters() + "." + lower_extension(*request.mask_path);
    // main_size is the measured size of the main image if there is one, so this must run after the
    // main image was dealt with. The lambda is mutable because it moves the captured bytes on.
    auto prepare = [bytes = std::move(*bytes), name, mime = media_types::for_path(*request.mask_path), main_size,
                    &diagnostics]() mutable {
      return upload::prepare_upload_mask(std::move(bytes), name, mime, main_size, diagnostics);
    };
    upload::PreparedUpload prepared = co_await runtime::blocking(route.runtime, std::move(prepare));
    auto address = co_await upload::upload_to_image_hosts(route.settings.image_hosts, client, diagnostics, prepared);
    if (!address) co_return fail("局部修改蒙版上传失败: 所有上传渠道均失败: " + address.error());
    uploaded.mask_url = *address;
    mask_address = std::move(*address);
  }
  // Applies to reused and fresh masks alike, and follows the ratio line when there is one.
  if (mask_address) task.prompt += server_generation::kMaskConstraintParagraph;

  // The order is fixed: main image, references, mask last. A main image, the references "a" and "
  // ", and a mask give three entries, as the blank one is skipped.
  if (main_address) task.images.push_back(*main_address);
  text::keep_non_blank_texts(request.reference_urls, task.images);
  if (mask_address) task.images.push_back(*mask_address);
  co_return task;
}

asio::awaitable<Result<net::Response>> submit_outside_task(DiagnosticsSink& diagnostics, const ServiceProfile& profile,
                                                           const OutsideClientRequest& request,
                                                           const PreparedTask& task, Submission submission) {
  // The placeholders are filled by position, so the number of places in submit_notice has to match
  // notice_names_origin: three with the origin, two without.
  const std::string notice = profile.notice_names_origin
                                 ? fill(profile.submit_notice, {task.label, submission.origin_shown, task.model})
                                 : fill(profile.submit_notice, {task.label, task.model});
  record_step(diagnostics, profile, notice);
  sidecar::emit_sidecar_info(request.progress_sink,
                             task.label + " 正在应用" + (request.refine ? "精修" : "处理") + "策略");

  net::Request post;
  post.method = "POST";
  post.url = submission.url;
  post.headers.push_back({"Authorization", "Bearer " + submission.key});
  post.headers.push_back({"Content-Type", "application/json"});
  if (submission.request_id) post.headers.push_back({"x-request-id", *submission.request_id});
  post.body = json::write(submission.body);
  post.timeout = std::chrono::seconds(30);
  // The service starts and charges a task per request: libcurl must never send it a second time.
  post.fresh_connection = true;
  auto response = co_await net::fetch(*request.client, std::move(post));
  // No reply arrived at all, so there is no status or excerpt to report.
  if (!response) co_return fail("提交任务网络异常: " + response.error());
  // Only 200 counts as accepted; a 201 or 204 would end in the rejected text below.
  if (response->status == 200) co_return std::move(*response);
  // The excerpt is empty when the body failed to read. Otherwise the bytes are made valid UTF-8
  // first, so that the cut at 200 falls between characters.
  const std::string excerpt =
      upload::cut_at_char_boundary(response->body_error ? std::string() : text::lossy_utf8(response->body), 200);
  const std::string status = std::to_string(response->status);
  // 401, 402 and 403 use the refusal text for key or quota trouble; 404 or 500, for example, gets
  // the general rejection.
  if (response->status >= 401 && response->status <= 403) co_return fail(fill(profile.refused_text, {status, excerpt}));
  co_return fail(fill(profile.rejected_text, {status, excerpt}));
}

}  // namespace marlix::backends
