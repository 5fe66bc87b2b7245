/*
 * Holds the preset recipes as compile-time tables, maps a recipe step plus the backend the user
 * chose to a backend identifier and model name, and sends one generation request for its result
 * address. Lookups hand out views and pointers into the static tables, so callers own nothing they
 * get from them. Resolving a step does no network work and copies its text out of the tables. No
 * function here enforces the order of steps: the flags of a resolved step tell the caller how to
 * feed it.
 */
#include "generation_client/official_presets.hpp"

#include <array>

#include "backends/mod.hpp"
#include "gateway/context.hpp"
#include "gateway/server_backends.hpp"
#include "generation_client/generate.hpp"
#include "server_generation/submit.hpp"
#include "support/text.hpp"

namespace marlix {
namespace {

// Paragraphs joined by two line feeds, none at the end.
constexpr std::string_view kFlatProductPrompt =
    "Professional flat wall-hanging e-commerce apparel photography of a single garment. The clothing is "
    "hung perfectly straight and perfectly flat against a vertical surface, aligned to a strict vertical "
    "center axis.\n\n"
    "Crucial instructions: The fabric must be immaculately ironed, completely wrinkle-free, and smooth "
    "across the entire garment, including the chest, sleeves, lower body, and the area near the hem; no "
    "horizontal fold bands or crease shadows remain. The garment has a natural downward drape and a flat, "
    "soft hem. You MUST strictly preserve the garment's design silhouette (collar shape, sleeve length "
    "and structure, cutting patterns, and overall proportions), and the garment's true fabric color as "
    "shown in the input, including its exact hue, saturation, and brightness. Keep the garment color "
    "fully independent from the white background; do not shift, lift, whiten, desaturate, or cool down "
    "the garment color to blend with the background. Correct any crooked pose. Produce extremely sharp, "
    "crisp, and clean outer garment edges against a seamless, unshadowed, solid #FFFFFF pure white "
    "background.\n\n"
    "Strictly avoid: Absolutely NO ghost mannequin effect, NO 3D human body volume inside the clothing, "
    "and NO hollow 3D neck appearance. The garment must remain flat. Do NOT generate visible hangers, "
    "hooks, rods, clips, pins, tags, mannequins, human contours, or background shadows. Do not alter the "
    "original structural design. Do not apply global white balance correction, auto color grading, color "
    "cast, tint, cool/warm shift, or any color unification between garment and background.";

// "Image 1" is the step's main image (the first step's result), "Image 2" its one reference (the run's photo).
constexpr std::string_view kFabricRepaintPrompt =
    "Completely repaint the garment surface in Image 1. Strip away its current artificial texture and "
    "replace it entirely with the real fabric appearance copied from Image 2. Image 1 is a blank shape "
    "template — its surface is wrong and must be overwritten.\n\n"
    "Image 1 (shape template): Provides ONLY the garment outline, flat posture, and edge contour. Treat "
    "its fabric surface as a placeholder that must be fully removed and replaced. It contributes zero "
    "color, zero texture, zero surface detail to the output.\n\n"
    "Image 2 (fabric source): The real photograph. Copy its fabric color, weave, knit structure, sheen, "
    "matte quality, thread detail, and prints directly onto Image 1's shape. This is the only acceptable "
    "source for every surface pixel in the output.\n\n"
    "Process: Take Image 1's silhouette as a cut-out mask. Fill that mask completely with Image 2's "
    "fabric appearance — as if stretching Image 2's material over Image 1's flat shape. The result is "
    "Image 2's real fabric in Image 1's clean geometry.\n\n"
    "Color calibration — this is the highest priority rule: The output fabric must be the exact same "
    "lightness and color as Image 2. Do not darken, deepen, add contrast, add shadow, or increase "
    "density. If Image 2's fabric looks light, the output must look equally light. If Image 2's fabric "
    "looks pale or washed, the output must look equally pale or washed. Copy the color exactly as-is — do "
    "not \"correct\" or \"enrich\" it. Measure by: same average brightness, same highlight brightness, same "
    "shadow depth, same hue, same saturation. When in doubt, err lighter rather than darker.\n\n"
    "Strictly avoid: Do not retain any part of Image 1's smooth or plastic surface. Do not blend the two "
    "images' colors. Do not darken the fabric to make texture more visible. Do not add depth, contrast, "
    "or shadow that does not exist in Image 2. Do not soften, blur, or digitally polish the fabric. Do "
    "not invent texture. Produce sharp edges against #FFFFFF pure white background.";

// The last three values are use_banana_model, chain_previous_output and attach_run_image, in the
// order of the struct. The order of the steps matters, because the second repaints the first one's
// result. The first step leaves use_banana_model false, so the preset as a whole cannot run on
// "xais" or "xais_async", although its second step alone would resolve there.
constexpr std::array<OfficialPipelineStep, 2> kApparelSteps{{
    {"服装优化", kFlatProductPrompt, "1:1", false, false, false},
    {"成片精修", kFabricRepaintPrompt, "1:1", true, true, true},
}};

// The steps field is a span that only points at kApparelSteps, so the step array of a new entry
// needs static storage too. An id written here with surrounding blanks could not be found, since
// the lookup trims what it is given.
constexpr std::array<OfficialPipeline, 1> kPipelines{{
    {"marlix_apparel_refine_pro", "澜影特调-服装精修Pro", kApparelSteps},
}};

}  // namespace

// The span views static constants and stays valid for the life of the program.
std::span<const OfficialPipeline> official_pipelines() {
  return kPipelines;
}

// The result points into kPipelines and must not be freed. " marlix_apparel_refine_pro " finds the
// preset, while "Marlix_apparel_refine_pro" gives null because case counts.
const OfficialPipeline* find_official_pipeline(std::string_view identifier) {
  const std::string_view id = text::trim(identifier);
  for (const OfficialPipeline& p : kPipelines) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Settles one step without looking at the others, so one step of a pipeline can resolve while
// another fails on the same backend. Resolving all steps before the first is run shows such a
// mismatch before any work is spent.
Result<ResolvedPipelineStep> resolve_step_backend(const OfficialPipeline& pipeline, const OfficialPipelineStep& step,
                                                  std::string_view selected_backend) {
  const std::string_view backend = text::trim(selected_backend);
  const std::string name(pipeline.name);
  const bool banana = step.use_banana_model;
  std::string resolved_backend;
  std::string model;
  // A blank choice is an error and not a default, so the preset does not run on a backend the user
  // did not pick.
  if (backend.empty()) return fail(name + " 需要明确的当前生图后端，请重新选择生成后端后重试。");
  if (backend == "xais" || backend == "xais_async") {
    if (!banana) return fail(name + " 当前暂不可用，请切换到支持该方案的生成后端后重试。");
    resolved_backend = std::string(backend);
    model = "Nano_Banana_2_4K_0";
  } else if (backend == "521.VE" || backend == "521AI" || backend == "521ai" || backend == "ai521") {
    // Four spellings collapse into one identifier, so the resolved step carries only "521.VE". For
    // example, "ai521" with the second apparel step gives backend "521.VE" and model
    // "Banana2-4k-1-1", and with the first step "gpt-image-2-4K".
    resolved_backend = "521.VE";
    model = banana ? "Banana2-4k-1-1" : "gpt-image-2-4K";
  } else if (backend == "ai521_async" || backend == "dbgoc_async") {
    // These identifiers are kept as selected, because run_generation_step picks the route and the
    // client by the exact name. The model names are the same as for "521.VE".
    resolved_backend = std::string(backend);
    model = banana ? "Banana2-4k-1-1" : "gpt-image-2-4K";
  } else {
    return fail(name + " 暂不支持当前生图后端 `" + std::string(backend) + "`，请切换到支持该管线的后端后重试。");
  }
  // Reached only after a branch has set both backend and model. The views of the step become owned
  // strings here, so the result does not depend on the table.
  ResolvedPipelineStep out;
  out.name = std::string(step.name);
  out.backend = std::move(resolved_backend);
  out.model = std::move(model);
  out.prompt = std::string(step.prompt);
  out.aspect_ratio = std::string(step.aspect_ratio);
  out.chain_previous_output = step.chain_previous_output;
  out.attach_run_image = step.attach_run_image;
  return out;
}

// The services and the request are taken by value and live in the coroutine frame, while
// diagnostics is a reference that must outlive the wait.
boost::asio::awaitable<AddressAnswer> run_generation_step(backends::GenerationServices services,
                                                          DiagnosticsSink& diagnostics, GenerationRequest request) {
  // The backend is read before the request is moved into the submission; the request must not be
  // used again on this route.
  if (is_server_backend(request.backend)) {
    GatewayContext ctx{services.runtime, diagnostics};
    auto submission = co_await server_generation::submit_server_generation(ctx, std::move(request));
    AddressAnswer answer;
    answer.uploaded = std::move(submission.uploaded);
    if (submission.result) {
      answer.address = submission.result->result_url;
    } else {
      answer.address = fail(submission.result.error());
    }
    co_return answer;
  }
  const backends::OutsideClient client = backends::find_outside_client(request.backend);
  if (!client) {
    AddressAnswer unknown;
    // The failure travels inside the answer's address, as on the server route, so the caller
    // checks one place. No request went out, and uploaded keeps its default.
    unknown.address = fail("未知生图后端: " + request.backend);
    co_return unknown;
  }
  co_return co_await client(services.direct_route(), diagnostics, backends::outside_request_from(request));
}

}  // namespace marlix
