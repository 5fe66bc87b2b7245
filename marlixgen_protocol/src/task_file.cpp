// The line loop of a task file and the reading of one protocol line.
#include "marlixgen_protocol/task_file.hpp"

#include <utility>

#include "json/reader.hpp"
#include "marlixgen_protocol/fields.hpp"
#include "marlixgen_protocol/legacy_lines.hpp"
#include "messages.hpp"
#include "support/files.hpp"
#include "support/page_paths.hpp"
#include "support/text.hpp"

namespace marlix::marlixgen {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The index serves the message for an element that is no object. A missing text inside the element
// is reported in the words of required_text, which get the key and the line but not the index.
Result<ProtocolRef> read_protocol_ref(const json::Value& element, std::size_t index, std::uint64_t line) {
  if (!element.is_object()) {
    return fail(messages::at_line(line, " refs[" + std::to_string(index) + "] 必须是对象"));
  }
  ProtocolRef ref;
  // Each pair holds the address of a member of ref, so the loop fills ref in place. Its order
  // decides which fault is reported first: with both kind and src absent, the message is about
  // kind.
  for (auto [key, slot] : {std::pair{"kind", &ref.kind}, std::pair{"slot", &ref.slot}, std::pair{"src", &ref.src}}) {
    auto value = required_text(element, key, line);
    if (!value) return fail(value.error());
    *slot = std::move(*value);
  }
  // The role may be absent: it stays empty then and no error is raised.
  ref.role = value_field_as_string(element, "role");
  return ref;
}

// The checks run in a fixed order, v, set, refs, the six texts, then the record as a whole, and
// the first failure ends the line. A line with a bad ref and no prompt is therefore reported for
// the ref alone.
Result<ReadLine> read_protocol_line(const json::Value& object, std::uint64_t line) {
  ProtocolTask task;
  task.line = line;
  auto v = required_text(object, "v", line);
  if (!v) return fail(v.error());
  // The version is settled before any other key is read, so a line of another version is refused
  // for that and not for fields it may lack.
  if (*v != kProtocolTag) {
    return fail(messages::at_line(line, "协议版本不支持：" + *v + "，当前只支持 " + std::string(kProtocolTag)));
  }
  task.v = std::move(*v);

  // The object is kept whole, not picked apart here. Later readers take what they need from it, as
  // the asset import does with quality and ratio.
  const json::Value* set = find_member(object, "set");
  if (!set || !set->is_object()) return fail(messages::at_line(line, " set 必须是对象"));
  task.set = *set;

  // Absent and not an array are told apart in the message. An empty array passes both tests and is
  // left to check_task_refs.
  const json::Value* refs = find_member(object, "refs");
  if (!refs) return fail(messages::at_line(line, "缺少 refs"));
  if (!refs->is_array()) return fail(messages::at_line(line, " refs 必须是数组"));
  task.refs.reserve(refs->size());
  for (std::size_t i = 0; i < refs->size(); ++i) {
    auto ref = read_protocol_ref((*refs)[i], i, line);
    if (!ref) return fail(ref.error());
    task.refs.push_back(std::move(*ref));
  }
  // This needs the complete list, so it follows the loop.
  if (auto st = check_task_refs(task.refs, line); !st) return fail(st.error());

  for (auto [key, slot] :
       {std::pair{"task", &task.task}, std::pair{"make", &task.make}, std::pair{"model", &task.model},
        std::pair{"prompt", &task.prompt}, std::pair{"source", &task.source}, std::pair{"out", &task.out}}) {
    auto value = required_text(object, key, line);
    if (!value) return fail(value.error());
    *slot = std::move(*value);
  }
  auto warnings = validate_task_record(task, object, true);
  if (!warnings) return fail(warnings.error());
  return ReadLine{std::move(task), std::move(*warnings)};
}

// The format of a line follows from the keys it holds, whatever their values.
Result<ReadLine> read_line_object(const json::Value& object, std::uint64_t line) {
  // A line with v never falls back to an older format: one that holds both v and asset is read by
  // read_protocol_line, and a wrong version fails it.
  if (object.contains("v")) return read_protocol_line(object, line);
  if (object.contains("asset")) return convert_legacy_asset_line(object, line);
  if (object.contains("task") && object.contains("inputs")) return convert_legacy_video_line(object, line);
  return fail(messages::at_line(line, "无法识别：缺少 marlixgen.v1 的 v 字段，也不是旧版资产或视频任务"));
}

// What is left of a line once white space and byte-order marks are set aside.
std::string_view line_content(std::string_view raw) {
  std::string_view s = text::trim(raw);
  while (s.starts_with(kByteOrderMark)) s.remove_prefix(kByteOrderMark.size());
  return s;
}

}  // namespace

Result<ParsedTaskFile> parse_task_jsonl(std::string_view text) {
  ParsedTaskFile file;
  std::uint64_t line = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    // For "a\nb" the first pass takes "a" and moves start to 2, the second finds no line feed,
    // takes "b" and sets start to the size, 3. A line feed at the very end opens no further line.
    std::string_view raw = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    // Blank lines are counted before they are skipped, so the numbers in messages match the lines
    // of the file.
    ++line;
    if (lf != std::string_view::npos && raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view content = line_content(raw);
    if (content.empty()) continue;

    auto value = json::parse_value(content);
    if (!value) return fail(messages::at_line(line, "解析失败: " + value.error()));
    if (!value->is_object()) return fail(messages::at_line(line, "必须是 JSON 对象"));
    auto read = read_line_object(*value, line);
    if (!read) return fail(read.error());
    // Warnings are added in ascending line order, and the record pushed next carries the same line
    // number. warnings_by_task depends on both.
    for (auto& message : read->warnings) file.warnings.push_back({line, std::move(message)});
    file.task_records.push_back(std::move(read->task));
  }
  if (file.task_records.empty()) return fail("JSONL 文件里没有可导入的任务");
  return file;
}

Result<ParsedTaskFile> parse_task_jsonl_file(const std::filesystem::path& path) {
  if (auto checked = page_paths::for_reading(path.native()); !checked) {
    return fail("读取 JSONL 失败: " + std::string(page_paths::reason(checked.error())));
  }
  auto bytes = files::read_file_bytes(path, kTaskFileLimit);
  if (!bytes) return fail("读取 JSONL 失败: " + bytes.error());
  // The bytes are checked as a whole before parsing, so an invalid sequence fails the file even on
  // a line that would otherwise be read without error.
  if (!text::is_valid_utf8(*bytes)) return fail("读取 JSONL 失败: stream did not contain valid UTF-8");
  return parse_task_jsonl(*bytes);
}

std::vector<std::vector<std::string>> warnings_by_task(const ParsedTaskFile& file) {
  std::vector<std::vector<std::string>> out(file.task_records.size());
  std::size_t w = 0;
  for (std::size_t t = 0; t < file.task_records.size(); ++t) {
    const std::uint64_t line = file.task_records[t].line;
    while (w < file.warnings.size() && file.warnings[w].line < line) ++w;
    for (; w < file.warnings.size() && file.warnings[w].line == line; ++w) out[t].push_back(file.warnings[w].message);
  }
  return out;
}

}  // namespace marlix::marlixgen
