// The batch processor's reader of the run configuration, the run's checks in their order, the collection of its
// inputs, the user wording of failures and progress lines, and the item event's payload.
#include <sys/stat.h>

#include <future>
#include <limits>

#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "json/builders.hpp"
#include "json/writer.hpp"
#include "processor/inputs.hpp"
#include "processor_fixture.hpp"
#include "support/paths.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using processor::ProcessConfig;

TEST_F(ProcessorTest, ConfigReaderKeepsEveryTextAndAppliesTheOneDefault) {
  json::Value c = config();
  c.erase("move_processed_inputs");
  c["batch_run_id"] = "   ";
  c["input_dir"] = "";
  c["concurrency"] = 0;
  c["unknown_object"] = json::Value{{"x", json::Value::array({1, 2})}};
  c["inputDir"] = "/elsewhere";
  c["input_items"] = json::Value::array({json::Value{{"path", "/a.png"}, {"item_index", -3}}});
  const ProcessConfig r = read(c);
  EXPECT_TRUE(r.move_processed_inputs);
  EXPECT_EQ(r.batch_run_id, "   ");
  EXPECT_EQ(r.input_dir, "");
  EXPECT_EQ(r.concurrency, 0u);
  ASSERT_TRUE(r.input_items);
  EXPECT_EQ(r.input_items->at(0).item_index, -3);
  EXPECT_FALSE(r.input_paths);

  c = config();
  c["input_items"] = json::Value::array();
  c.erase("batch_run_id");
  const ProcessConfig empty = read(c);
  ASSERT_TRUE(empty.input_items) << "an empty list is a list, not none";
  EXPECT_TRUE(empty.input_items->empty());
  EXPECT_FALSE(empty.batch_run_id);
}

// Every refused configuration answers the reader's complaint behind the command's invalid-argument text, before
// anything of the run happens: no row, no diagnostics run, and a stop asked for earlier stays asked for.
TEST_F(ProcessorTest, ARefusedConfigurationStartsNothing) {
  struct Case {
    const char* what;
    std::function<void(json::Value&)> change;
    std::string reason;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"move_processed_inputs null", [](json::Value& c) { c["move_processed_inputs"] = nullptr; }, "invalid type"},
      {"concurrency 2.0", [](json::Value& c) { c["concurrency"] = 2.0; }, "invalid type"},
      {"concurrency \"4\"", [](json::Value& c) { c["concurrency"] = "4"; }, "invalid type"},
      {"concurrency -1", [](json::Value& c) { c["concurrency"] = -1; }, "invalid"},
      {"concurrency 2^32", [](json::Value& c) { c["concurrency"] = 4294967296LL; }, "invalid"},
      {"is_refine_mode 0", [](json::Value& c) { c["is_refine_mode"] = 0; }, "invalid type"},
      {"camelCase input_dir",
       [](json::Value& c) {
         c.erase("input_dir");
         c["inputDir"] = "/in";
       },
       "missing field `input_dir`"},
      {"first missing key in declared order",
       [](json::Value& c) {
         c.erase("token");
         c.erase("backend");
       },
       "missing field `backend`"},
      {"item without path", [](json::Value& c) { c["input_items"] = json::Value::array({json::Value::object()}); },
       "missing field `path`"},
      {"null item", [](json::Value& c) { c["input_items"] = json::Value::array({nullptr}); }, "invalid type"},
      {"text item", [](json::Value& c) { c["input_items"] = json::Value::array({"/a.png"}); }, "invalid type"},
      {"item_index 1.5",
       [](json::Value& c) {
         c["input_items"] = json::Value::array({json::Value{{"path", "/a.png"}, {"item_index", 1.5}}});
       },
       "invalid type"},
      {"null path in input_paths",
       [](json::Value& c) {
         c["input_paths"] = json::Value::array({"/a.png", nullptr});
       },
       "invalid type"},
      {"config null", [](json::Value& c) { c = nullptr; }, "invalid type"},
      {"config text", [](json::Value& c) { c = "{}"; }, "invalid type"},
      {"config number", [](json::Value& c) { c = 5; }, "invalid type"},
  };
  const commands::Dispatcher dispatcher(commands::command_table());
  image("a.png");
  for (const auto& c : cases) {
    json::Value cfg = config();
    c.change(cfg);
    core().run_control.request_stop();
    std::promise<commands::Answer> answered;
    auto reply = std::make_shared<commands::Reply>([&](commands::Answer a) { answered.set_value(std::move(a)); });
    dispatcher.dispatch(core(),
                        commands::Call{"start_processing", commands::Payload::of(json::Value{{"config", cfg}}), reply});
    reply.reset();
    const commands::Answer a = answered.get_future().get();
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_TRUE(a.text.starts_with("invalid args `config` for command `start_processing`: ")) << a.text;
    EXPECT_NE(a.text.find(c.reason), std::string::npos) << c.what << ": " << a.text;
    EXPECT_TRUE(core().run_control.stop_requested()) << c.what << ": the flags are kept";
  }
  EXPECT_FALSE(core().diagnostics.current_file()) << "no diagnostics run was started";
  EXPECT_TRUE(column("SELECT id FROM batch_runs").empty());
  EXPECT_TRUE(t.host.events().empty());
}

// The checks run in the order of the run's steps, each with its own text and entry, and none of them writes a
// row. The stop flags were cleared before the first check.
TEST_F(ProcessorTest, TheRunsChecksAnswerTheFirstFaultInOrder) {
  const fs::path a_file = t.dir.path() / "a-file";
  std::ofstream(a_file) << "x";
  const fs::path missing = t.dir.path() / "missing";
  struct Case {
    const char* what;
    std::function<void(json::Value&)> change;
    std::string error;  // the whole text, or its start when it ends in ": "
    std::string entry;
  };
  const std::vector<Case> cases = {
      {"missing input folder before an empty prompt",
       [&](json::Value& c) {
         c["input_dir"] = missing.string();
         c["prompt"] = " ";
       },
       "输入文件夹不存在", "input_dir_missing"},
      {"NUL in the input folder", [&](json::Value& c) { c["input_dir"] = in.string() + std::string("\0x", 2); },
       "输入文件夹不存在", "input_dir_missing"},
      {"output folder under a file", [&](json::Value& c) { c["output_dir"] = (a_file / "out").string(); },
       "创建输出目录失败: Not a directory (os error 20)", "output_dir_create_failed"},
      {"relative output folder", [&](json::Value& c) { c["output_dir"] = "out"; }, "创建输出目录失败: 路径不是绝对路径",
       "output_dir_create_failed"},
      {"blank prompt and empty generation prompt",
       [&](json::Value& c) {
         c["prompt"] = "  \u3000";
         c["generation_prompt"] = "";
       },
       "请填写 Prompt 或选择官方特调", "prompt_missing"},
      {"input folder without images", [&](json::Value& c) { c["input_dir"] = out.string(); },
       "输入文件夹中没有找到图片文件", "input_images_empty"},
      {"input folder that is a file", [&](json::Value& c) { c["input_dir"] = a_file.string(); },
       "输入文件夹中没有找到图片文件", "input_images_empty"},
      {"chosen items, none usable, folder missing",
       [&](json::Value& c) {
         c["input_dir"] = missing.string();
         c["output_dir"] = (t.dir.path() / "made").string();
         c["input_paths"] = json::Value::array({(in / "gone.png").string()});
       },
       "选中的图片不存在或不是支持的图片文件", "explicit_input_image_skipped"},
      {"an empty item list is no chosen input",
       [&](json::Value& c) {
         c["input_dir"] = missing.string();
         c["input_items"] = json::Value::array();
       },
       "输入文件夹不存在", "input_dir_missing"},
  };
  fs::create_directories(out);
  for (const auto& c : cases) {
    json::Value cfg = config();
    c.change(cfg);
    core().run_control.request_force_stop();
    const auto r = run(cfg);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_FALSE(diagnostics.named(c.entry).empty()) << c.what;
    EXPECT_FALSE(core().run_control.stop_requested() || core().run_control.force_stop_requested()) << c.what;
  }
  EXPECT_TRUE(column("SELECT id FROM batch_runs").empty());
  EXPECT_TRUE(stages.entered_order().empty());
  EXPECT_TRUE(fs::is_directory(t.dir.path() / "made"))
      << "chosen inputs skip the folder check, the output folder is still made";
}

std::vector<std::string> texts_of(const std::vector<processor::BatchInput>& inputs) {
  std::vector<std::string> out;
  for (const auto& i : inputs) {
    std::string s = i.path.filename().string();
    if (i.input_image_url) s += " " + *i.input_image_url;
    if (i.item_id) s += " #" + *i.item_id;
    if (i.index) s += " @" + std::to_string(*i.index);
    out.push_back(s);
  }
  return out;
}

TEST_F(ProcessorTest, TheFolderGivesItsSupportedImagesInPathOrder) {
  for (const char* name : {"img2.jpg", "b.Png", "a.JPG", "c.gif", "d.webp", "img10.jpg", ".png", "x.png.", "e.jpeg"}) {
    image(name);
  }
  fs::create_directories(in / "sub.jpg");
  fs::create_symlink(in / "d.webp", in / "link.png");
  mkfifo((in / "fifo.png").c_str(), 0600);
  auto r = processor::collect_input_images(diagnostics, read(config()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(texts_of(*r),
            (std::vector<std::string>{"a.JPG", "b.Png", "d.webp", "e.jpeg", "img10.jpg", "img2.jpg", "link.png"}));
  ASSERT_EQ(diagnostics.named("input_images_collected").size(), 1u);
  EXPECT_EQ(diagnostics.named("input_images_collected")[0].details.dump(), R"({"image_count":7})");
}

TEST_F(ProcessorTest, ChosenInputsAreSortedAndDedupedUnlessTheyCarryAnIdentity) {
  image("a.png");
  image("b.png");
  const std::string a = (in / "a.png").string();
  const std::string b = (in / "b.png").string();
  const std::string doubled = in.string() + "//a.png";
  const std::string gone = (in / "gone.png").string();
  struct Case {
    const char* what;
    json::Value items;
    std::vector<std::string> expected;
  };
  using J = json::Value;
  const std::vector<Case> cases = {
      {"path order, a doubled separator is the same path, an address keeps a missing file",
       J::array({J{{"path", b}}, J{{"path", doubled}}, J{{"path", a}},
                 J{{"path", gone}, {"input_image_url", "https://h/x"}},
                 J{{"path", a}, {"input_image_url", "http://h/a"}}}),
       {"a.png", "a.png http://h/a", "b.png", "gone.png https://h/x"}},
      {"another scheme is no address",
       J::array({J{{"path", gone}, {"input_image_url", "ftp://h/x"}}, J{{"path", a}}}),
       {"a.png"}},
      {"ids keep the given order and nothing is dropped",
       J::array({J{{"path", b}, {"item_id", "3"}}, J{{"path", a}, {"item_id", "1"}}, J{{"path", a}, {"item_id", "1"}}}),
       {"b.png #3", "a.png #1", "a.png #1"}},
      {"a blank id is no id but still keeps the order; a negative index is none",
       J::array(
           {J{{"path", b}, {"item_id", "  "}}, J{{"path", a}, {"item_index", -1}}, J{{"path", a}, {"item_index", 4}}}),
       {"b.png", "a.png", "a.png @4"}},
  };
  for (const auto& c : cases) {
    json::Value cfg = config();
    cfg["input_items"] = c.items;
    cfg["input_paths"] = J::array({b});  // ignored beside items
    auto r = processor::collect_input_images(diagnostics, read(cfg));
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(texts_of(*r), c.expected) << c.what;
  }
  const auto skipped = diagnostics.named("explicit_input_image_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].details.dump(),
            json::Value({{"has_input_image_url", true}, {"input_dir", in.string()}, {"path", gone}}).dump());

  json::Value paths = config();
  paths["input_paths"] = J::array({b, a, doubled});
  auto r = processor::collect_input_images(diagnostics, read(paths));
  ASSERT_TRUE(r);
  EXPECT_EQ(texts_of(*r), (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_FALSE(r->at(0).index || r->at(0).total || r->at(0).item_id || r->at(0).input_image_url);
  EXPECT_EQ(r->at(0).retry_count, 0u);
}

TEST(ProcessorTexts, FailureTextsBecomeOneOfEightUserMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"FATAL_ERROR: HTTP 502 Bad Gateway ", "上游渠道报错：HTTP 502 Bad Gateway"},
      {"HTTP 500 FATAL_ERROR:   ", "网络连接不稳定，请稍后重试"},
      {"FATAL_ERROR: 积分不足", "积分不足，请检查账号后重试"},
      {"Insufficient credits", "积分不足，请检查账号后重试"},
      {"鉴权失败", "登录状态异常，请重新登录后重试"},
      {"请先登录账号后再开始生成", "登录状态异常，请重新登录后重试"},
      {"读取图片失败: x", "图片读取失败，请检查文件或文件夹"},
      {"保存结果失败", "成品保存失败，请检查输出文件夹权限"},
      {"请求超时", "处理超时，请稍后重试"},
      {"deadline timeout", "处理超时，请稍后重试"},
      {"Timeout", "处理超时，请稍后重试"},
      {"连接被重置", "网络连接不稳定，请稍后重试"},
      {"任务被强制中止", "处理失败，请导出诊断包联系支持"},
      {"http 404", "处理失败，请导出诊断包联系支持"},
  };
  for (const auto& [technical, user] : cases) EXPECT_EQ(processor::user_error_message(technical), user) << technical;
}

// A failed item's progress line: the user message, the server's own words beside it when the technical text quotes
// them (and the message does not already), and a forced stop as a stop.
TEST(ProcessorTexts, ProgressLinesAddTheServersOwnTextAndCallAStopAStop) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3次重试后仍失败: XAIS生图失败：上游繁忙，请稍后再试（HTTP 500）",
       "网络连接不稳定，请稍后重试（服务端返回：上游繁忙，请稍后再试）"},
      {"服务端生图失败：积分不足（HTTP 402）", "积分不足，请检查账号后重试"},  // said already
      {"FATAL_ERROR: 服务端生图失败：内容违规（HTTP 400）", "上游渠道报错：服务端生图失败：内容违规（HTTP 400）"},
      {"服务端生图失败：（HTTP 500）", "网络连接不稳定，请稍后重试"},  // nothing said
      {"（HTTP 500）生图失败：x", "网络连接不稳定，请稍后重试"},       // not the reply's shape
      {"请求超时", "处理超时，请稍后重试"},
      {"任务被强制中止", "已停止"},
      {"重试被强制中止", "已停止"},
  };
  for (const auto& [technical, user] : cases) EXPECT_EQ(processor::progress_user_text(technical), user) << technical;
}

// The payload is written straight into its text: byte for byte what json::write makes of the sorted object of the
// thirteen keys, for absent and present values, texts that need escapes or are not UTF-8, and the integers' ends.
TEST(ProcessorTexts, TheItemEventPayloadIsTheSortedObjectAsWritten) {
  const auto as_tree = [](const processor::BatchItemEvent& e) {
    const auto path = [](const std::optional<std::filesystem::path>& p) {
      return p ? json::Value(paths::path_to_text(*p)) : json::Value();
    };
    return json::write(json::sorted_object({
        {"type", json::from_text(e.type)},
        {"batchRunId", json::from_text(e.batch_run_id)},
        {"itemId", json::from_text(e.item_id)},
        {"index", json::Value(e.index)},
        {"total", json::Value(e.total)},
        {"fileName", json::from_text(db::item_file_name(e))},
        {"originalPath", json::from_text(paths::path_to_text(e.original_path))},
        {"inputImageUrl", json::from_optional_text(e.input_image_url)},
        {"outputPath", path(e.output_path)},
        {"status", json::from_text(e.status)},
        {"progressText", json::from_text(e.progress_text)},
        {"errorMessage", json::from_optional_text(e.error_message)},
        {"retryCount", json::Value(e.retry_count)},
    }));
  };
  processor::BatchItemEvent bare;
  processor::BatchItemEvent full;
  full.type = "item_completed";
  full.item_id = "a \"b\"\\c\n-1";
  full.batch_run_id = "vorel-1";
  full.index = std::numeric_limits<std::int64_t>::max();
  full.total = std::numeric_limits<std::int64_t>::min();
  full.file_name = "图\x01.png";
  full.original_path = "/in/\xff\xfe.png";
  full.input_image_url = "http://h/a?b=1&c=</script>";
  full.output_path = "/out/图 (1).png";
  full.status = "completed";
  full.progress_text = "已完成\t";
  full.error_message = "";
  full.retry_count = -1;
  processor::BatchItemEvent named_by_path = full;
  named_by_path.file_name.clear();
  named_by_path.original_path = "/in/子/b.webp";
  for (const auto* e : {&bare, &full, &named_by_path}) {
    EXPECT_EQ(processor::payload_text(*e), as_tree(*e));
  }
  EXPECT_NE(processor::payload_text(full).find(R"("index":9223372036854775807,)"), std::string::npos);
}

TEST_F(ProcessorTest, MessageLinesAreWordedForUsersAndLoggedAsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"POST HTTP/1.1 sent", "正在处理，请稍候..."},
      {"Processing the classes", "正在处理，请稍候..."},  // "sse" inside an ordinary word
      {"rapid therapist", "正在处理，请稍候..."},         // "api"
      {"上传失败，正在重试", "正在处理，请稍候..."},      // the first group wins
      {"生成失败，稍后重试", "本次处理未完成，稍后自动重试"},
      {"批处理完成: 成功 1, 失败 0", "批处理完成: 成功 1, 失败 0"},
  };
  for (const auto& [text, user] : cases) {
    processor::emit_sidecar_message(core(), diagnostics, "info", text);
  }
  const auto lines = events("sidecar-log");
  const auto entries = diagnostics.named("user_status");
  ASSERT_EQ(lines.size(), cases.size());
  ASSERT_EQ(entries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i].dump(), json::Value({{"message", cases[i].second}, {"type", "info"}}).dump());
    EXPECT_EQ(entries[i].message, cases[i].first);
    EXPECT_EQ(entries[i].details["user_message"], cases[i].second);
  }

  processor::emit_file_progress(core(), diagnostics, 2, 5, "a.png", "success", "已保存: /o/a.png");
  processor::emit_file_progress(core(), diagnostics, 3, 5, "b.png", "error", "请求超时");
  const auto progress = events("sidecar-log");
  EXPECT_EQ(progress[cases.size()].dump(),
            R"({"index":2,"message":"完成","name":"a.png","status":"success","total":5,"type":"progress"})");
  EXPECT_EQ(progress[cases.size() + 1]["message"], "处理超时，请稍后重试");
  const auto logged = diagnostics.named("file_progress");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, "info");
  EXPECT_EQ(logged[1].level, "error");
  EXPECT_EQ(logged[1].message, "请求超时");
  EXPECT_EQ(logged[1].details.dump(),
            R"({"file_name":"b.png","index":3,"status":"error","total":5,"user_message":"处理超时，请稍后重试"})");
}

}  // namespace
}  // namespace marlix::testing
