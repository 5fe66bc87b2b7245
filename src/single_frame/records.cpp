#include "single_frame/records.hpp"

#include "json/builders.hpp"
#include "json/record.hpp"

namespace marlix::single_frame {

using json::from_optional;
using json::from_optional_text;

Status read_record(const json::Node& node, SingleFrameCandidateParamsDto& out) {
  json::RecordReader reader("SingleFrameCandidateParamsDto");
  reader.field("sourceType", out.source_type)
      .field("sourceImagePath", out.source_image_path)
      .field("inputImageUrl", out.input_image_url)
      .field("references", out.references)
      .field("maskPath", out.mask_path)
      .field("maskImageUrl", out.mask_image_url)
      .field("prompt", out.prompt)
      .field("officialSpecialId", out.official_special_id)
      .field("officialSpecialName", out.official_special_name)
      .field("backend", out.backend)
      .field("model", out.model)
      .field("aspectRatio", out.aspect_ratio)
      .field("imageSize", out.image_size)
      .field("marlixPreviewQuality", out.marlix_preview_quality)
      .field("marlixPreviewModeration", out.marlix_preview_moderation);
  return reader.read(node);
}

Result<SingleFrameCandidateParamsDto> parse_candidate_params(std::string_view text) {
  return json::read_whole<SingleFrameCandidateParamsDto>(text);
}

Result<std::vector<std::string>> parse_references_json(std::string_view text) {
  return json::read_whole<std::vector<std::string>>(text);
}

Result<std::vector<upload::ReferenceUploadCache>> parse_reference_uploads_json(std::string_view text) {
  return upload::parse_reference_upload_list(text);
}

namespace {

// A lenient column: NULL or a text its strict reader refuses gives nothing, silently.
template <class T>
std::optional<T> read_column(const OptText& column, Result<T> (*parse)(std::string_view)) {
  if (!column) return std::nullopt;
  auto value = parse(*column);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::optional<SingleFrameCandidateParamsDto> parse_candidate_params_json(const OptText& column) {
  return read_column(column, parse_candidate_params);
}

std::vector<std::string> references_from_column(const OptText& column) {
  return read_column(column, parse_references_json).value_or(std::vector<std::string>{});
}

std::vector<upload::ReferenceUploadCache> reference_uploads_from_column(const OptText& column) {
  return read_column(column, parse_reference_uploads_json).value_or(std::vector<upload::ReferenceUploadCache>{});
}

json::Value to_json(const SingleFrameCandidateParamsDto& p) {
  json::Value out = json::Value::object();
  out["sourceType"] = p.source_type;
  out["sourceImagePath"] = from_optional_text(p.source_image_path);
  out["inputImageUrl"] = from_optional_text(p.input_image_url);
  out["references"] = json::from_text_list(p.references);
  out["maskPath"] = from_optional_text(p.mask_path);
  out["maskImageUrl"] = from_optional_text(p.mask_image_url);
  out["prompt"] = p.prompt;
  out["officialSpecialId"] = from_optional_text(p.official_special_id);
  out["officialSpecialName"] = from_optional_text(p.official_special_name);
  out["backend"] = p.backend;
  out["model"] = p.model;
  out["aspectRatio"] = p.aspect_ratio;
  out["imageSize"] = from_optional_text(p.image_size);
  out["marlixPreviewQuality"] = from_optional_text(p.marlix_preview_quality);
  out["marlixPreviewModeration"] = from_optional_text(p.marlix_preview_moderation);
  return out;
}

json::Value to_json(const SingleFrameCandidateDto& c) {
  json::Value out = json::Value::object();
  out["id"] = c.id;
  out["taskId"] = c.task_id;
  out["path"] = c.path;
  out["prompt"] = c.prompt;
  out["officialSpecialId"] = from_optional_text(c.official_special_id);
  out["backend"] = c.backend;
  out["model"] = c.model;
  out["params"] = c.params ? to_json(*c.params) : json::Value();
  out["creditsCost"] = json::from_optional_number(c.credits_cost);  // the writer turns a non-finite one into null
  out["cloudTaskId"] = from_optional_text(c.cloud_task_id);
  out["status"] = c.status;
  out["createdAt"] = from_optional_text(c.created_at);
  return out;
}

json::Value to_json(const SingleFrameTaskDto& t) {
  json::Value out = json::Value::object();
  out["id"] = t.id;
  out["sourceType"] = t.source_type;
  out["sourceImagePath"] = from_optional_text(t.source_image_path);
  out["currentImagePath"] = from_optional_text(t.current_image_path);
  out["inputImageUrl"] = from_optional_text(t.input_image_url);
  out["maskImageUrl"] = from_optional_text(t.mask_image_url);
  out["inputImageUploadWidth"] = from_optional(t.input_image_upload_width);
  out["inputImageUploadHeight"] = from_optional(t.input_image_upload_height);
  out["maskImageUploadWidth"] = from_optional(t.mask_image_upload_width);
  out["maskImageUploadHeight"] = from_optional(t.mask_image_upload_height);
  out["uploadCacheVersion"] = from_optional(t.upload_cache_version);
  out["references"] = json::from_text_list(t.references);
  out["maskPath"] = from_optional_text(t.mask_path);
  out["prompt"] = t.prompt;
  out["officialSpecialId"] = from_optional_text(t.official_special_id);
  out["officialSpecialName"] = from_optional_text(t.official_special_name);
  out["backend"] = t.backend;
  out["model"] = t.model;
  out["aspectRatio"] = t.aspect_ratio;
  out["imageSize"] = from_optional_text(t.image_size);
  out["marlixPreviewQuality"] = from_optional_text(t.marlix_preview_quality);
  out["marlixPreviewModeration"] = from_optional_text(t.marlix_preview_moderation);
  out["status"] = t.status;
  out["errorMessage"] = from_optional_text(t.error_message);
  out["sourceBatchRunId"] = from_optional_text(t.source_batch_run_id);
  out["sourceBatchItemId"] = from_optional_text(t.source_batch_item_id);
  out["outputTargetPath"] = from_optional_text(t.output_target_path);
  out["stagingDir"] = from_optional_text(t.staging_dir);
  out["createdAt"] = from_optional_text(t.created_at);
  out["updatedAt"] = from_optional_text(t.updated_at);
  json::Value candidates = json::Value::array();
  for (const auto& c : t.candidates) candidates.push_back(to_json(c));
  out["candidates"] = std::move(candidates);
  return out;
}

}  // namespace marlix::single_frame
