// The checks of one task record: references, prompt references against slots, slot numbering, recommended
// parameters, and fields that belong to results rather than tasks.
#include <array>
#include <string>
#include <unordered_set>
#include <vector>

#include "marlixgen_protocol/fields.hpp"
#include "marlixgen_protocol/task_file.hpp"
#include "messages.hpp"
#include "support/text.hpp"

namespace marlix::marlixgen {
namespace {

// The order is shared with numbered_kind and with the counters in validate_task_record, which
// index by the same position; change them together.
constexpr std::array<std::string_view, 3> kSlotPrefixes{"@Image", "@Video", "@Audio"};

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Needs an exact-case prefix and at least one digit, with nothing but digits after it: "@Image12"
// passes, while "@Image", "@image1" and "@Image1a" do not.
bool is_slot_reference(std::string_view token) {
  for (const auto prefix : kSlotPrefixes) {
    if (token.size() <= prefix.size() || !token.starts_with(prefix)) continue;
    for (char c : token.substr(prefix.size())) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

// The slot references of a prompt, each once, in the order they first appear. Anything may stand before the "@":
// a word glued to it does not hide the reference.
std::vector<std::string_view> prompt_references(std::string_view prompt) {
  std::vector<std::string_view> found;
  std::unordered_set<std::string_view> seen;
  std::size_t i = 0;
  while (i < prompt.size()) {
    if (prompt[i] != '@') {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < prompt.size() && is_word_byte(prompt[end])) ++end;
    // An "@" with no word byte after it is stepped over alone, so in "@@Image1" the second "@"
    // still starts a token.
    if (end == i + 1) {
      ++i;
      continue;
    }
    // The token is the longest run of ASCII word bytes, so "@Image12" is never taken for
    // "@Image1", while a Chinese character directly after the number ends it. The views point into
    // the prompt, which must outlive the result.
    const std::string_view token = prompt.substr(i, end - i);
    if (is_slot_reference(token) && seen.insert(token).second) found.push_back(token);
    i = end;
  }
  return found;
}

// Which of the numbered kinds (the index into kSlotPrefixes) a lowered kind is; other kinds are not numbered.
std::optional<std::size_t> numbered_kind(std::string_view lowered_kind) {
  if (lowered_kind == "image") return 0;
  if (lowered_kind == "video") return 1;
  if (lowered_kind == "audio") return 2;
  return std::nullopt;
}

// The order here is the order of the resulting warnings; a make outside both families has no
// recommendations.
std::vector<std::string_view> recommended_parameters(std::string_view make) {
  if (make.starts_with("image.")) return {"ratio", "quality"};
  if (make.starts_with("video.")) {
    if (make == "video.sg") return {"ratio", "duration", "quality", "mode", "shots", "audio"};
    return {"ratio", "duration", "quality", "mode"};
  }
  return {};
}

constexpr std::array<std::string_view, 6> kResultFields{"status", "approved", "score", "error", "review", "selected"};

}  // namespace

// Stops at the first fault, going reference by reference. Slots are compared trimmed but with
// their case, so " @Image1" repeats "@Image1" while "@image1" does not.
Status check_task_refs(const std::vector<ProtocolRef>& refs, std::uint64_t line) {
  std::unordered_set<std::string_view> slots;
  for (const auto& ref : refs) {
    if (text::is_blank(ref.kind)) return fail(messages::at_line(line, " refs[].kind 不能为空"));
    if (text::is_blank(ref.slot)) return fail(messages::at_line(line, " refs[].slot 不能为空"));
    if (text::is_blank(ref.src)) return fail(messages::at_line(line, " refs[].src 不能为空"));
    if (!slots.insert(text::trim(ref.slot)).second) {
      return fail(messages::at_line(line, " refs slot 重复：" + ref.slot));
    }
  }
  return ok();
}

// Broken references fail the record in either mode. A prompt token without a slot and a
// misnumbered slot go through `finding`, so `strict` decides between error and warning; unused
// references, missing parameters and result fields are only ever warnings.
Result<std::vector<std::string>> validate_task_record(const ProtocolTask& task, const json::Value& line_object,
                                                      bool strict) {
  if (auto st = check_task_refs(task.refs, task.line); !st) return fail(st.error());
  std::vector<std::string> warnings;
  // In strict mode a finding fails the file; otherwise it travels with the task.
  const auto finding = [&](std::string message) -> Status {
    if (strict) return fail(messages::check_failed(task.line, message));
    warnings.push_back(std::move(message));
    return ok();
  };

  std::unordered_set<std::string_view> slots;
  for (const auto& ref : task.refs) slots.insert(text::trim(ref.slot));
  const auto referenced = prompt_references(task.prompt);
  const std::unordered_set<std::string_view> referenced_set(referenced.begin(), referenced.end());
  for (const auto token : referenced) {
    if (slots.contains(token)) continue;
    if (auto st = finding("prompt 引用了 " + std::string(token) + "，但 refs 中不存在该 slot"); !st) {
      return fail(st.error());
    }
  }
  for (const auto& ref : task.refs) {
    const std::string_view slot = text::trim(ref.slot);
    // Only tokens shaped like "@Image1" are collected from the prompt, so a slot of another shape
    // is reported as unused even if the prompt contains its text.
    if (!slot.empty() && !referenced_set.contains(slot)) {
      warnings.push_back("refs 中的 " + std::string(slot) + " 未在 prompt 中引用");
    }
  }

  std::array<std::uint64_t, 3> counters{};
  for (const auto& ref : task.refs) {
    const std::string kind = text::ascii_lower(text::trim(ref.kind));
    const auto numbered = numbered_kind(kind);
    if (!numbered) continue;
    // Each kind counts on its own, and a wrong slot still uses up its number: images in slots
    // "@Image5" and "@Image2" give one finding, for the first, which should be "@Image1".
    const std::uint64_t number = ++counters[*numbered];
    const std::string expected = std::string(kSlotPrefixes[*numbered]) + std::to_string(number);
    if (text::trim(ref.slot) == expected) continue;
    if (auto st = finding(kind + " 类型第 " + std::to_string(number) + " 个素材应使用 slot " + expected + "，当前为 " +
                          ref.slot);
        !st) {
      return fail(st.error());
    }
  }

  for (const auto key : recommended_parameters(text::trim(task.make))) {
    // Presence is enough: a parameter set to null raises no warning, and its value is not
    // examined.
    if (!find_member(task.set, key)) warnings.push_back("set 缺少推荐参数 " + std::string(key));
  }
  for (const auto key : kResultFields) {
    // Looked up in the original line object because the task record does not carry these fields.
    if (find_member(line_object, key)) {
      warnings.push_back("字段 " + std::string(key) + " 像生成结果或人工审核状态，不属于 MarlixGen 任务协议");
    }
  }
  return warnings;
}

}  // namespace marlix::marlixgen
