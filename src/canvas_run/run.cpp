/*
 * Runs one node of a stored canvas: it reads the document, generates an image or video from the
 * node's inputs, and saves the outcome back into the document. Control passes through preparation,
 * generation and recording in that order, with one NodeRun carrying the settled facts between
 * them. A preparation failure is returned as an error, while a generation failure becomes an
 * outcome that is still recorded. Generation either uploads the materials and submits a task
 * naming their asset ids, or hands a plain request to the general generator. Document, local file
 * and image decoding work goes to the blocking pool while the coroutine waits.
 */
#include "canvas_run/run.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "canvas/ids.hpp"
#include "canvas/node_inputs.hpp"
#include "canvas/store.hpp"
#include "canvas/validation.hpp"
#include "diagnostics/diagnostics.hpp"
#include "gateway/context.hpp"
#include "gateway/server_backends.hpp"
#include "generation_client/generate.hpp"
#include "generation_run/reference_upload.hpp"
#include "imaging/image.hpp"
#include "json/builders.hpp"
#include "net/fetch.hpp"
#include "net/reason_phrase.hpp"
#include "run_control/start_gate.hpp"
#include "runtime/runtime.hpp"
#include "server_generation/media_upload.hpp"
#include "server_generation/submit.hpp"
#include "support/files.hpp"
#include "support/media_signature.hpp"
#include "support/media_types.hpp"
#include "support/os_error.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "upload/prepare.hpp"

namespace marlix::canvas_run {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The address must parse and carry no user name or password: those would go to whoever serves the material.
Status check_material_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return fail("素材 URL 无效");
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* value = nullptr;
    // curl reports a missing part with an error code and leaves `value` null, which curl_free
    // accepts, so the release needs no condition.
    const CURLUcode rc = curl_url_get(u.get(), part, &value, 0);
    const bool present = rc == CURLUE_OK && value != nullptr;
    curl_free(value);
    if (present) return fail("素材 URL 不得包含凭证");
  }
  return ok();
}

// A local path whose text holds a NUL would be read as a shorter path: another file.
constexpr std::string_view kNulPathText = "invalid path: holds a NUL byte";

// The content type is what the response header or the file name suggests, not what the bytes
// prove; upload_materials inspects the bytes themselves.
struct Material {
  std::string bytes;
  std::string content_type;
  std::string file_name;
};

// The source is taken by value so that the text stays in the coroutine frame across the
// suspensions; it is read again afterwards for the file name and type.
asio::awaitable<Result<Material>> load_material(Core& core, net::HttpClient& client, std::string source) {
  if (is_http_url(source)) {
    if (auto st = check_material_url(source); !st) co_return fail(st.error());
    auto response = co_await net::fetch(client, net::get_request(source));
    if (!response) co_return fail(response.error());
    if (!response->is_success()) co_return fail("读取素材失败: " + net::status_with_phrase(response->status));
    // A success status does not mean the body arrived whole, so the body's own error is checked
    // before its bytes are used.
    if (response->body_error) co_return fail(*response->body_error);
    Material m;
    m.content_type = net::visible_content_type(*response).value_or("image/png");
    m.bytes = std::move(response->body);
    m.file_name = paths::file_name_from_url(source).value_or(std::string(kFallbackMaterialName));
    co_return m;
  }
  auto read = [source]() -> Result<std::string> {
    if (source.find('\0') != std::string::npos) return fail(std::string(kNulPathText));
    const fs::path path(source);
    if (!files::is_regular_file(path)) {
      std::error_code ec;
      // The error_code form keeps this test from throwing on the pool. It answers false when the
      // path cannot be examined, so that case gets the missing-file text too.
      if (!fs::exists(path, ec)) return fail(os_error_text(ENOENT));
      return fail("not a regular file: " + source);
    }
    return files::read_file_bytes(path, kMaterialFileLimit);
  };
  auto bytes = co_await runtime::blocking(core.runtime, std::move(read));
  if (!bytes) co_return fail(bytes.error());
  Material m;
  m.bytes = std::move(*bytes);
  m.content_type = media_types::for_path(fs::path(source));
  m.file_name = paths::file_name_of_text_or(source, kFallbackMaterialName);
  co_return m;
}

struct Inspected {
  int width = 0;
  int height = 0;
  std::optional<upload::PixelSize> prepared;  // material 0 only
};

}  // namespace

json::Value run_result_value(const CanvasRunResult& r) {
  json::Value out = json::Value::object();
  out["nodeId"] = r.node_id;
  out["success"] = r.success;
  out["message"] = r.message;
  out["resultPath"] = json::from_optional_text(r.result_path);
  out["resultUrl"] = json::from_optional_text(r.result_url);
  out["cloudTaskId"] = json::from_optional_text(r.cloud_task_id);
  out["creditsCost"] = json::from_optional_number(r.credits_cost);
  return out;
}

bool is_http_url(std::string_view t) {
  return (t.size() >= 7 && t.substr(0, 7) == "http://") || (t.size() >= 8 && t.substr(0, 8) == "https://");
}

// Accepts a non-negative integer or a string of decimal digits with at most one leading plus, so
// 7, "7" and "+7" all give 7. Negative numbers, fractions, "", "+", "1.5" and text with spaces
// give nothing, as does a value too large for 64 bits.
std::optional<std::uint64_t> json_unsigned(const json::Value* v) {
  if (!v) return std::nullopt;
  // Unsigned values are taken first because the signed read below could not hold those above the
  // int64 maximum.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  if (!v->is_string()) return std::nullopt;
  std::string_view s = v->get_ref<const std::string&>();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With out at
    // 1844674407370955161, digit 5 passes and gives exactly UINT64_MAX, while digit 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

namespace {

// The canvas passes the media store's failure texts on as they are; it reads its materials itself.
std::string as_it_is(std::string_view /*material*/, std::string_view cause) {
  return std::string(cause);
}
constexpr generation_run::ReferenceTexts kMaterialTexts{as_it_is, as_it_is, {}};

// Holds references to the client, server text and token, so their owner must outlive it;
// submit_server_asset_task keeps them in its frame until the uploads have ended.
struct MediaStore {
  GatewayContext ctx;
  net::HttpClient& client;
  const std::string& server;
  const std::string& token;
};

// The channel into the server's media store for one kind of material; a mask is aligned there to `target`.
generation_run::ReferenceChannel media_store_channel(const MediaStore& store, std::string kind,
                                                     std::optional<upload::PixelSize> target) {
  // The returned callable is a coroutine lambda: its captures live in the callable, not in the
  // coroutine frame. Both the callable and `store` must therefore outlive an upload that has been
  // started.
  return [&store, kind = std::move(kind),
          target](upload::PreparedUpload material) -> asio::awaitable<Result<std::string>> {
    server_generation::MediaUpload upload{store.server, store.token, kind, target};
    auto uploaded = co_await server_generation::upload_media_to_server(
        store.ctx, store.client, std::move(upload), std::move(material.bytes), std::move(material.file_name),
        std::move(material.mime_type));
    if (!uploaded) co_return fail(std::move(uploaded.error()));
    co_return std::move(uploaded->asset_id);
  };
}

// Every material in turn, the mask last: loaded, checked whole, and uploaded; their asset ids in that order.
asio::awaitable<Result<json::Value>> upload_materials(Core& core, const MediaStore& store, const AssetTask& task) {
  // Two materials and a mask give three ids with the mask's at the end. Work is strictly one
  // material after another, because the mask check needs the first material's measurements. A
  // failure stops the loop at once, and uploads already made are not taken back here.
  std::vector<std::string> sources = task.materials;
  if (task.mask) sources.push_back(*task.mask);
  const bool has_mask = task.mask.has_value();
  json::Value asset_ids = json::Value::array();
  std::optional<Inspected> first;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const bool is_mask = has_mask && i + 1 == sources.size();
    auto material = co_await load_material(core, store.client, sources[i]);
    if (!material) co_return fail(std::move(material.error()));

    // Decoded whole: a material that does not decode would only fail later, on the server.
    const bool want_prepared = !first.has_value();
    // Captures the material by reference, which holds because this coroutine stays suspended until
    // the pool has finished. The bytes may be moved out only after the inspection and the mask's
    // signature check.
    auto inspect = [&core, &material, want_prepared]() -> Result<Inspected> {
      if (!imaging::sniff_format(material->bytes))
        return fail("素材不是有效图片: the image format could not be determined");
      auto image = imaging::decode(material->bytes);
      if (!image) return fail("素材不是有效图片: " + image.error());
      Inspected out{image->width(), image->height(), std::nullopt};
      if (want_prepared) {
        // Only the dimensions of this preparation are used; its bytes are dropped. They become the
        // size a mask is aligned to on upload. If the preparation reports none, the decoded size
        // stands in, so an 800 by 600 image gives 800 by 600.
        auto prepared = upload::prepare_upload_image(material->bytes, material->file_name, material->content_type,
                                                     core.diagnostics);
        out.prepared = prepared.dimensions.value_or(
            upload::PixelSize{static_cast<std::uint32_t>(out.width), static_cast<std::uint32_t>(out.height)});
      }
      return out;
    };
    auto inspected = co_await runtime::blocking(core.runtime, std::move(inspect));
    if (!inspected) co_return fail(std::move(inspected.error()));
    // Set once, before the mask test. If the mask is the sole source, it is therefore the first
    // one and is compared with itself.
    if (!first) first = *inspected;
    // The PNG test reads the bytes, not the claimed content type. The sizes compared are the
    // decoded ones, whereas the alignment target passed to the store is the prepared size, which
    // may differ.
    if (is_mask && (media_signature::sniff(material->bytes) != media_signature::Signature::Png ||
                    inspected->width != first->width || inspected->height != first->height)) {
      co_return fail("蒙版必须是与主图同尺寸的 PNG");
    }

    // The bytes go as they were read: the store fits them itself.
    generation_run::ReferenceUploadStep step{
        core.runtime,
        core.diagnostics,
        media_store_channel(store, is_mask ? "masks" : "originals", is_mask ? first->prepared : std::nullopt),
        kMaterialTexts,
        std::nullopt,
        nullptr,
        {},
    };
    upload::PreparedUpload as_read{std::move(material->bytes), std::move(material->file_name),
                                   std::move(material->content_type), std::nullopt, false};
    auto asset_id = co_await generation_run::send_reference(step, sources[i], std::move(as_read));
    if (!asset_id) co_return fail(std::move(asset_id.error()));
    asset_ids.push_back(std::move(*asset_id));
  }
  co_return asset_ids;
}

}  // namespace

// Failures come back as outcomes rather than errors, so that the caller can record them. The order
// is fixed: the login check before any traffic, the uploads before the submission that names their
// ids, and the download once the server has answered with a result address.
asio::awaitable<GenerationOutcome> submit_server_asset_task(Core& core, net::HttpClient& client, AssetTask task) {
  std::string_view server = task.cloud_server;
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  // Tested after the trailing slashes are gone, so a server text made of slashes alone counts as
  // not logged in.
  if (server.empty() || task.token.empty()) co_return failed_outcome("请先登录账号后再开始生成");
  const std::string server_text(server);
  const MediaStore store{GatewayContext{core.runtime, core.diagnostics}, client, server_text, task.token};
  auto asset_ids = co_await upload_materials(core, store, task);
  if (!asset_ids) co_return failed_outcome(std::move(asset_ids.error()));
  const bool has_mask = task.mask.has_value();

  json::Value body = std::move(task.body);
  body["input_asset_ids"] = std::move(*asset_ids);
  server_generation::TaskReply sent =
      co_await server_generation::send_generation_task(client, server_text, task.token, std::move(body), has_mask);
  // The canvas's words: a reply that never came, or came cut off mid-body, leaves the task's fate unknown.
  using server_generation::TaskReplyKind;
  switch (sent.kind) {
    case TaskReplyKind::Unreachable:
    case TaskReplyKind::Cut: co_return failed_outcome("提交结果未知，请在作品页核实，避免重复扣费：" + sent.detail);
    case TaskReplyKind::Refused: co_return failed_outcome(sent.detail);
    case TaskReplyKind::Unreadable: co_return failed_outcome("任务响应异常，请在作品页核实：" + sent.detail);
    case TaskReplyKind::Answered: break;
  }
  const server_generation::GenerateTaskResponse* reply = &sent.response;
  if (!reply->result_url || reply->result_url->empty()) co_return failed_outcome("任务没有返回结果，请在作品页核实");

  // Task id, address and cost are filled in before the download, so that a result which could not
  // be saved still reaches the caller with them.
  GenerationOutcome outcome;
  outcome.task_id = reply->task_id;
  outcome.result_url = reply->result_url;
  outcome.credits_cost = reply->credits_cost;
  // A separate copy, because the download takes the string over while the outcome keeps its own.
  std::string result_url = *reply->result_url;
  auto saved = co_await download_server_result(core.generation_services(), client, std::move(result_url),
                                               task.output_dir, std::nullopt);
  if (!saved) {
    outcome.message = "服务端已完成，保存失败：" + saved.error();
    co_return outcome;
  }
  outcome.saved = true;
  outcome.saved_path = *saved;
  outcome.message = "生成完成";
  co_return outcome;
}

namespace {

// What the preparation settled: nothing is written before it has.
struct NodeRun {
  // Filled by prepare_node_run and read by the later steps. `doc` is the copy read at the start
  // and is moved away by the final save, so nothing may read it after that. `output_dir` names a
  // directory that already exists.
  fs::path data_dir;
  canvas::CanvasDocument doc;
  canvas::CanvasNodeInputs inputs;
  json::Value params;  // the node's own
  bool official = false;
  bool video = false;
  std::uint64_t duration = kDefaultVideoSeconds;
  std::string prompt;
  std::string output_dir;

  // Null means that the key is missing or that the params are not an object; a stored JSON null
  // gives a valid pointer to a null value. The pointer leads into `params` and is good only while
  // that stays unchanged.
  const json::Value* param(const char* key) const {
    if (!params.is_object()) return nullptr;
    const auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
  }
};

// Preparation: any failure ends the command and nothing is written.
asio::awaitable<Result<NodeRun>> prepare_node_run(Core& core, const canvas::CanvasRunInput& input) {
  // The result directory is created last, after every refusal that depends on the input, so that a
  // rejected run leaves no empty directory behind.
  auto data_dir = canvas::canvas_data_dir(core.settings.dirs);
  if (!data_dir) co_return fail(data_dir.error());
  const fs::path results_dir = *data_dir / "results";
  if (auto st = canvas::check_canvas_id(input.canvas_id); !st) co_return fail(st.error());
  // The document is read and parsed on the blocking pool, so that the workers stay free for timers.
  auto read_doc = [&data_dir, &input]() -> Result<canvas::CanvasDocument> {
    auto text = canvas::read_canvas_doc_text(*data_dir, input.canvas_id);
    if (!text) return fail(text.error());
    return canvas::parse_canvas_document(*text);
  };
  auto doc = co_await runtime::blocking(core.runtime, read_doc);
  if (!doc) co_return fail(doc.error());
  auto inputs = canvas::gather_canvas_node_inputs(*doc, input.node_id);
  if (!inputs) co_return fail(inputs.error());
  // Points into the document, so what is needed from the node is copied out before the document
  // moves into the run below.
  const canvas::CanvasNode* node = canvas::find_canvas_node(*doc, input.node_id);
  if (!node) co_return fail("节点不存在: " + input.node_id);
  NodeRun run;
  run.official = node->kind == "official_special";
  run.video = node->kind == "video_generation";
  run.params = node->params;
  // A missing or unreadable duration falls back to the default, so "abc" does not fail. A readable
  // one is held to the range for video nodes: "15" passes, while 0 and 16 are refused.
  run.duration = json_unsigned(run.param("duration")).value_or(kDefaultVideoSeconds);
  if (run.video && (run.duration < 1 || run.duration > 15)) co_return fail("视频时长需为 1–15 秒");
  // A non-blank override wins over the prompt gathered from the canvas; a blank override is
  // treated as absent. An official node may go on with a blank prompt, other kinds are refused.
  if (input.prompt_override && !text::is_blank(*input.prompt_override))
    run.prompt = *input.prompt_override;
  else if (inputs->prompt)
    run.prompt = *inputs->prompt;
  if (text::is_blank(run.prompt) && !run.official) co_return fail("缺少提示词");
  // Video nodes skip this test because asset_task_of puts the fixed video backend in place of the
  // caller's.
  if (!run.video && !is_server_backend(input.backend)) co_return fail("画布模式仅支持服务端生图后端");
  auto make_result_dir = [&results_dir, &input] {
    return canvas::create_canvas_result_dir(results_dir, input.canvas_id, std::chrono::system_clock::now());
  };
  auto result_dir = co_await runtime::blocking(core.runtime, make_result_dir);
  if (!result_dir) co_return fail(result_dir.error());
  run.output_dir = paths::path_to_text(*result_dir);
  run.data_dir = std::move(*data_dir);
  run.doc = std::move(*doc);
  run.inputs = std::move(*inputs);
  co_return run;
}

// Builds the request body without the asset ids, which submit_server_asset_task adds once the
// uploads have given them.
AssetTask asset_task_of(const NodeRun& run, const canvas::CanvasRunInput& input) {
  const canvas::CanvasNodeInputs& inputs = run.inputs;
  json::Value body = json::Value::object();
  body["prompt"] = run.prompt;
  body["backend"] = run.video ? std::string(kVideoBackend) : input.backend;
  body["model"] = input.model;
  body["aspect_ratio"] = input.aspect_ratio;
  // Quality and moderation pass on with whatever JSON type the node stores, and as null when
  // missing. The direct route in generate_node takes them only when they are strings.
  body["quality"] = run.param("quality") ? *run.param("quality") : json::Value();
  body["moderation"] = run.param("moderation") ? *run.param("moderation") : json::Value();
  if (run.official) body["official_special_id"] = std::string(kOfficialSpecialId);
  if (run.video) {
    const json::Value* sound = run.param("enable_sound");
    body["duration"] = run.duration;
    // Sound is on for the boolean true or the exact text "true"; anything else, such as 1 or
    // "TRUE", turns it off.
    body["enable_sound"] = sound && ((sound->is_boolean() && sound->get<bool>()) ||
                                     (sound->is_string() && sound->get_ref<const std::string&>() == "true"));
    body["video_mode"] = (inputs.image || !inputs.references.empty()) ? "image2video" : "text2video";
  }
  AssetTask task;
  task.cloud_server = input.cloud_server;
  task.token = input.token;
  // The main image goes first because the first material is the one a mask must match in size; the
  // references follow in their own order.
  if (inputs.image) task.materials.push_back(*inputs.image);
  for (const auto& r : inputs.references) task.materials.push_back(r);
  task.mask = inputs.mask;
  task.body = std::move(body);
  task.output_dir = run.output_dir;
  return task;
}

// Generation: every failure from here on is a failed run, recorded in the document.
asio::awaitable<GenerationOutcome> generate_node(Core& core, const NodeRun& run, const canvas::CanvasRunInput& input) {
  // The wait comes after preparation, so a run refused there does not pass through the start gate.
  co_await wait_request_start_interval(core.start_gate);
  net::HttpClient client(core.http, net::canvas_run_profile());
  const canvas::CanvasNodeInputs& inputs = run.inputs;
  const bool remote_image = inputs.image && is_http_url(*inputs.image);
  // The plain request below has room for a single local input path, so whatever needs more takes
  // the asset route. A prompt alone or one local image goes direct; the same image given as a web
  // address, or joined by a mask or a reference, does not.
  const bool asset_route = run.video || run.official || inputs.mask || !inputs.references.empty() || remote_image;
  if (asset_route) {
    AssetTask task = asset_task_of(run, input);
    co_return co_await submit_server_asset_task(core, client, std::move(task));
  }
  // The asset route makes this test while loading; here the path goes straight into the request.
  // Returning an outcome keeps the refusal among the recorded failures.
  if (inputs.image && inputs.image->find('\0') != std::string::npos)
    co_return failed_outcome(std::string(kNulPathText));
  GenerationRequest request;
  // The request borrows the client, which lives in this coroutine's frame until the generation has
  // been awaited.
  request.client = &client;
  request.backend = input.backend;
  request.model = input.model;
  request.aspect_ratio = input.aspect_ratio;
  request.prompt = run.prompt;
  request.cloud_server = input.cloud_server;
  request.token = input.token;
  request.output_dir = run.output_dir;
  request.input_path = inputs.image;
  if (const json::Value* q = run.param("quality"); q && q->is_string()) request.quality = q->get<std::string>();
  if (const json::Value* m = run.param("moderation"); m && m->is_string()) request.moderation = m->get<std::string>();
  co_return co_await generate_and_save(core.generation_services(), core.diagnostics, std::move(request));
}

// Recording: one save whatever the outcome, under the canvas's lock, onto the document as it is stored now.
asio::awaitable<Result<json::Value>> record_node_run(Core& core, NodeRun& run, const std::string& node_id,
                                                     const GenerationOutcome& outcome) {
  // One time serves both the run record and the save's stamp, so the two agree.
  const std::string run_at = canvas::canvas_timestamp_now();
  CanvasRunResult result;
  result.node_id = node_id;
  result.success = outcome.saved;
  result.message = outcome.message;
  if (outcome.saved && outcome.saved_path) result.result_path = paths::path_to_text(*outcome.saved_path);
  result.result_url = outcome.result_url;
  result.cloud_task_id = outcome.task_id;
  result.credits_cost = outcome.credits_cost;

  auto save = [&core, &run, &result, &run_at, &node_id]() -> Status {
    // If the node was removed from the stored document during the run, that document is not
    // accepted and the save uses the copy read at the start, where preparation found the node.
    const auto usable = [&node_id](const canvas::CanvasDocument& d) {
      return canvas::find_canvas_node(d, node_id) != nullptr;
    };
    const auto change = [&result, &run_at, &node_id](canvas::CanvasDocument& d) {
      if (result.success) {
        canvas::record_canvas_run_success(
            d, node_id, {result.result_path, result.result_url, result.cloud_task_id, result.credits_cost, run_at});
      } else {
        // The document keeps just the message of a failed run; a task id, address or cost that is
        // known still goes out in the reply.
        canvas::record_canvas_run_failure(d, node_id, result.message);
      }
    };
    // Moves the run's document out, so this closure can do its work only once.
    return canvas::save_canvas_after_change(core.canvas_locks, run.data_dir, std::move(run.doc), usable, change,
                                            run_at);
  };
  // A failed save turns the whole command into an error, even after a successful generation. A
  // failed generation that was saved is answered with a normal value whose success is false.
  const Status saved = co_await runtime::blocking(core.runtime, std::move(save));
  if (!saved) co_return fail(saved.error());
  co_return run_result_value(result);
}

}  // namespace

// The input is held by value because the steps take references to it across their suspensions. The
// token is registered with the diagnostics before any step that could report something runs.
asio::awaitable<Result<json::Value>> canvas_run_node(Core& core, canvas::CanvasRunInput input) {
  if (!input.token.empty()) diagnostics::remember_secret(core.diagnostics, input.token);
  auto prepared = co_await prepare_node_run(core, input);
  if (!prepared) co_return fail(std::move(prepared.error()));
  const GenerationOutcome outcome = co_await generate_node(core, *prepared, input);
  co_return co_await record_node_run(core, *prepared, input.node_id, outcome);
}

}  // namespace marlix::canvas_run
