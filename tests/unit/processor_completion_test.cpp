// A finished batch item: its result file found, its original moved into "已处理" beside it under a free name
// without ever replacing an entry, its report, billing columns and legacy row, and the plugins' hook.
#include "processor/completion.hpp"
#include "processor_fixture.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

class BatchCompletion : public ProcessorTest {
 protected:
  processor::ItemTemplate item_template(bool move) {
    processor::ItemTemplate tmpl;
    tmpl.run_id = "vorel-1";
    tmpl.output_dir = out;
    tmpl.move_processed_inputs = move;
    return tmpl;
  }
  // Completes one item whose input is `path`; answers its "item_completed" event.
  json::Value complete(const fs::path& path, bool move = true, std::optional<fs::path> saved = std::nullopt) {
    net::HttpClient client(t.core.http, net::batch_run_profile());
    processor::ItemContext ctx{t.core, diagnostics, item_template(move), client, {}, {}, {}, {}};
    processor::ItemSubject item;
    item.item_id = "item-1";
    item.path = path;
    item.file_name = path.filename().string();
    item.count = 1;
    processor::ItemCompleted done;
    done.message = "已保存";
    done.saved_output_path = std::move(saved);
    done.cloud_task_id = "task-7";
    done.credits_cost = 2;
    run_awaitable(t.runtime, processor::complete_batch_item(ctx, item, done));
    const auto sent = events("batch-item-event");
    return sent.empty() ? json::Value() : sent.back();
  }
};

TEST_F(BatchCompletion, TheOriginalTakesTheFirstNameNoEntryHolds) {
  const fs::path done = in / "已处理";
  fs::create_directories(done / "a (1).png");  // a folder
  std::ofstream(done / "a.png") << "older original";
  fs::create_symlink(done / "nowhere", done / "a (2).png");  // dangling
  image("a.png");
  const json::Value e = complete(in / "a.png");
  EXPECT_EQ(e["originalPath"], (done / "a (3).png").string());
  EXPECT_EQ(e["fileName"], "a (3).png");
  std::ifstream older(done / "a.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(older), {}), "older original") << "never replaced";
  EXPECT_TRUE(fs::is_symlink(done / "a (2).png"));
  EXPECT_FALSE(fs::exists(in / "a.png"));
  // The progress line keeps the name the user knows.
  EXPECT_EQ(diagnostics.named("file_progress").back().details["file_name"], "a.png");
}

TEST_F(BatchCompletion, AfterNineHundredNinetyNineNamesTheTimeNamesTheOriginal) {
  const fs::path done = in / "已处理";
  fs::create_directories(done);
  std::ofstream(done / "b") << "x";
  for (int n = 1; n <= 999; ++n) std::ofstream(done / ("b (" + std::to_string(n) + ")")) << "x";
  image("b");
  const json::Value e = complete(in / "b");
  const std::string name = fs::path(e["originalPath"].get<std::string>()).filename().string();
  EXPECT_TRUE(name.starts_with("b-")) << name;
  EXPECT_EQ(name.find('.'), std::string::npos) << "no extension to add";
  EXPECT_TRUE(fs::is_regular_file(e["originalPath"].get<std::string>()));
}

TEST_F(BatchCompletion, OriginalsThatStayWhereTheyAre) {
  // Not asked to move: no folder made.
  image("c.png");
  json::Value e = complete(in / "c.png", false);
  EXPECT_EQ(e["originalPath"], (in / "c.png").string());
  EXPECT_FALSE(fs::exists(in / "已处理"));
  // Already in such a folder: not moved again.
  image("d.png", in / "已处理");
  e = complete(in / "已处理" / "d.png");
  EXPECT_EQ(e["originalPath"], (in / "已处理" / "d.png").string());
  EXPECT_FALSE(fs::exists(in / "已处理" / "已处理"));
  // The folder cannot be made (a file holds its name): a warning, and the item still completes.
  const fs::path other = t.dir.path() / "other";
  image("e.png", other);
  std::ofstream(other / "已处理") << "a file";
  e = complete(other / "e.png");
  EXPECT_EQ(e["type"], "item_completed");
  EXPECT_EQ(e["originalPath"], (other / "e.png").string());
  const auto warned = diagnostics.named("processed_source_move_failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].details["error"].get<std::string>().starts_with("创建已处理目录失败: "));
}

TEST_F(BatchCompletion, TheResultIsTheSavedFileElseTheFirstExtensionFound) {
  fs::create_directories(out);
  for (const char* n : {"f.png", "f.jpg", "g.webp", "other.jpg"}) std::ofstream(out / n) << "x";
  image("f.png");
  EXPECT_EQ(complete(in / "f.png", false)["outputPath"], (out / "f.jpg").string());
  image("g.png");
  EXPECT_EQ(complete(in / "g.png", false)["outputPath"], (out / "g.webp").string());
  image("h.png");
  EXPECT_TRUE(complete(in / "h.png", false)["outputPath"].is_null()) << "other names are not its result";
  EXPECT_EQ(complete(in / "h.png", false, out / "saved.png")["outputPath"], (out / "saved.png").string());
  EXPECT_EQ(diagnostics.named("file_progress").back().details["status"], "success");
}

}  // namespace
}  // namespace marlix::testing
