/*
 * Answers port questions by linear search over one constant table: a node kind's name finds its
 * entry, and a port name is then looked up in that entry's output and inputs. Nothing changes
 * after the table is built, so the pointers and views handed out stay valid for the whole run.
 */
#include "canvas/ports.hpp"

#include <array>

namespace marlix::canvas {
namespace {

constexpr Port kImage{"image", DataKind::Image};
constexpr Port kPrompt{"prompt", DataKind::Text};
constexpr Port kMask{"mask", DataKind::Mask};
constexpr Port kReference1{"reference_1", DataKind::Image};
constexpr Port kReference2{"reference_2", DataKind::Image};
constexpr Port kReference3{"reference_3", DataKind::Image};
constexpr Port kReference4{"reference_4", DataKind::Image};

// The entries hold spans over these arrays, not copies, so the arrays need static storage. Their
// order sets the indexes input_port_index returns.
constexpr std::array<Port, 5> kTextToImageInputs{kPrompt, kReference1, kReference2, kReference3, kReference4};
constexpr std::array<Port, 6> kImageToImageInputs{kImage, kPrompt, kReference1, kReference2, kReference3, kReference4};
constexpr std::array<Port, 7> kInpaintInputs{kImage,      kMask,       kPrompt,    kReference1,
                                             kReference2, kReference3, kReference4};
constexpr std::array<Port, 1> kImageOnly{kImage};
constexpr std::array<Port, 2> kResultInputs{kImage, Port{"video", DataKind::Video}};

// The array size must match the rows: a spare slot would have an empty kind name, which an empty
// lookup would then match.
const std::array<NodeKindPorts, 9>& table() {
  static const std::array<NodeKindPorts, 9> kinds{{
      {"text", Port{"text", DataKind::Text}, {}},
      {"image_input", kImage, {}},
      {"mask_input", kMask, {}},
      {"text_to_image", kImage, kTextToImageInputs},
      {"image_to_image", kImage, kImageToImageInputs},
      {"inpaint", kImage, kInpaintInputs},
      {"official_special", kImage, kImageOnly},
      {"video_generation", Port{"video", DataKind::Video}, kImageToImageInputs},
      {"result", std::nullopt, kResultInputs, true},
  }};
  return kinds;
}

}  // namespace

std::string_view data_kind_name(DataKind kind) {
  switch (kind) {
    case DataKind::Text: return "text";
    case DataKind::Image: return "image";
    case DataKind::Mask: return "mask";
    case DataKind::Video: return "video";
  }
  return "text";
}

const NodeKindPorts* find_node_kind(std::string_view kind) {
  for (const auto& k : table()) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// The index counts within one kind only: "prompt" is 0 for text_to_image, 1 for image_to_image and
// 2 for inpaint.
std::optional<std::size_t> input_port_index(const NodeKindPorts& kind, std::string_view port) {
  for (std::size_t i = 0; i < kind.inputs.size(); ++i) {
    if (kind.inputs[i].name == port) return i;
  }
  return std::nullopt;
}

std::optional<std::string_view> canvas_port_kind(std::string_view node_kind, std::string_view port) {
  const NodeKindPorts* kind = find_node_kind(node_kind);
  if (!kind) return std::nullopt;
  // For image_to_image and inpaint "image" names both the output and an input; both carry Image,
  // so checking the output first does not change the answer.
  if (kind->output && kind->output->name == port) return data_kind_name(kind->output->data);
  if (const auto index = input_port_index(*kind, port)) return data_kind_name(kind->inputs[*index].data);
  return std::nullopt;
}

}  // namespace marlix::canvas
