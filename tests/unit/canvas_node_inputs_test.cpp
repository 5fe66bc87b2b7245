// What a node run gathers from its upstream nodes and what it records into its document; ids, timestamps and the
// result folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "canvas/ids.hpp"
#include "canvas/node_inputs.hpp"
#include "canvas/validation.hpp"
#include "json/reader.hpp"
#include "temp_dir.hpp"

namespace marlix::canvas {
namespace {

// Checks how a run reads its inputs from a canvas document and writes its outcome back into it,
// with no network or document store involved. doc_of turns short node and edge lists into a
// validated document, which then goes to gather_canvas_node_inputs or to the record functions,
// which change it in place. The recording test is one long sequence, so its later expectations
// count on the runs recorded before them. Ids and timestamps are checked as plain values, result
// folders inside a temporary directory.
struct N {
  std::string id;
  std::string kind;
  std::string params = "{}";
};

// Edges as "from.port>to.port"; the document must pass the checks, as every document a run sees does.
CanvasDocument doc_of(const std::vector<N>& nodes, const std::vector<std::string>& edges) {
  CanvasDocument doc;
  doc.v = "marlix-canvas.v0";
  doc.id = "c1";
  for (const auto& n : nodes) {
    // The parse result is dereferenced unchecked, so params must be valid JSON text; the default
    // {} covers nodes without settings. Position stays at its default and size is absent.
    doc.nodes.push_back(CanvasNode{n.id, n.kind, *json::parse_value(n.params), {}, std::nullopt});
  }
  int k = 0;
  for (const auto& e : edges) {
    const auto arrow = e.find('>');
    // Cuts at the first dot, so "t.text" becomes node t and port text, and node ids used here must
    // not hold a dot. Without a dot, npos + 1 wraps to 0 and both halves would be the whole
    // string.
    const auto split = [](const std::string& s) {
      const auto dot = s.find('.');
      return CanvasEndpoint{s.substr(0, dot), s.substr(dot + 1)};
    };
    doc.edges.push_back(CanvasEdge{"e" + std::to_string(k++), split(e.substr(0, arrow)), split(e.substr(arrow + 1))});
  }
  const auto st = validate_canvas_document(doc);
  EXPECT_TRUE(st.has_value()) << st.error();
  return doc;
}

TEST(CanvasNodeInputs, GathersPromptImageReferencesAndMask) {
  // The edges name reference_4 before reference_2, so a list in edge order would differ from the
  // expected one in port order. gen supplies its result_path where the input nodes supply src.
  const auto doc = doc_of({{"t", "text", R"({"text":" 海边 "})"},
                           {"img", "image_input", R"({"src":"https://x/a.png"})"},
                           {"r2", "image_input", R"({"src":"/r2.png"})"},
                           {"gen", "text_to_image", R"({"result_path":"/g.png"})"},
                           {"m", "mask_input", R"({"src":"/m.png"})"},
                           {"paint", "inpaint", R"({"prompt":"   "})"},
                           {"t2i", "text_to_image", R"({"prompt":"own"})"}},
                          {"t.text>paint.prompt", "img.image>paint.image", "m.mask>paint.mask",
                           "r2.image>paint.reference_4", "gen.image>paint.reference_2", "r2.image>t2i.reference_1"});
  auto in = gather_canvas_node_inputs(doc, "paint");
  ASSERT_TRUE(in.has_value()) << in.error();
  EXPECT_EQ(in->prompt, " 海边 ") << "a blank own prompt gives way to the text node, taken whole";
  EXPECT_EQ(in->image, "https://x/a.png");
  EXPECT_EQ(in->mask, "/m.png");
  EXPECT_EQ(in->references, (std::vector<std::string>{"/g.png", "/r2.png"})) << "port order, no gaps";

  in = gather_canvas_node_inputs(doc, "t2i");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->prompt, "own");
  EXPECT_FALSE(in->image || in->mask);
}

TEST(CanvasNodeInputs, ErrorsInTheirOrder) {
  struct Case {
    std::vector<N> nodes;
    std::vector<std::string> edges;
    std::string run;
    std::string error;
  };
  // Nodes that lack several things show which error wins: in the fifth case both mask and image
  // are missing and the mask is named, in the sixth the mask is there and the image is named. An
  // empty src or a blank result_path counts as not ready.
  const Case cases[] = {
      {{{"a", "text_to_image"}}, {}, "zz", "节点不存在: zz"},
      {{{"t", "text", R"({"text":"x"})"}}, {}, "t", "该节点不支持运行: t（text）"},
      {{{"r", "result"}}, {}, "r", "该节点不支持运行: r（result）"},
      // The reference comes before the missing mask and the missing image.
      {{{"up", "image_to_image"}, {"p", "inpaint"}},
       {"up.image>p.reference_1"},
       "p",
       "参考图片尚未就绪：p.reference_1"},
      {{{"m", "mask_input", R"({"src":""})"}, {"p", "inpaint"}}, {"m.mask>p.mask"}, "p", "局部重绘需要蒙版输入"},
      {{{"m", "mask_input", R"({"src":"/m"})"}, {"p", "inpaint"}}, {"m.mask>p.mask"}, "p", "缺少输入图片: p.image"},
      {{{"up", "text_to_image", R"({"result_path":" "})"}, {"v", "video_generation"}},
       {"up.image>v.image"},
       "v",
       "缺少输入图片: v.image"},
      {{{"o", "official_special"}}, {}, "o", "缺少输入图片: o.image"},
  };
  for (const auto& c : cases) {
    const auto doc = doc_of(c.nodes, c.edges);
    const auto in = gather_canvas_node_inputs(doc, c.run);
    ASSERT_FALSE(in.has_value()) << c.error;
    EXPECT_EQ(in.error(), c.error);
  }
  // Counterpart to the video case above: there an edge reaches the image port but its source has
  // no result, which is an error; here no edge does.
  const auto video = gather_canvas_node_inputs(doc_of({{"v", "video_generation", R"({"prompt":"p"})"}}, {}), "v");
  ASSERT_TRUE(video.has_value());
  EXPECT_FALSE(video->image.has_value()) << "nothing on the image port is no error for a video";
}

TEST(CanvasRunRecording, SuccessFailureHistoryAndResultNodes) {
  // g starts with leftovers the recording must handle: an old error to drop and a history that is
  // a string. The edges list r2 before r1, against the node order, for the edge order checked at
  // the end.
  auto doc = doc_of({{"g", "text_to_image", R"({"prompt":"p","run_error":"old","result_history":"oops"})"},
                     {"r1", "result", R"({"keep":1})"},
                     {"r2", "result"},
                     {"v", "video_generation", R"({"prompt":"p"})"},
                     {"rv", "result"}},
                    {"g.image>r2.image", "g.image>r1.image", "v.video>rv.video"});
  record_canvas_run_success(doc, "g", {"/out/a.png", "https://f/a.png", "task-1", 1.5, "2026-01-02T03:04:05Z"});
  const auto& p = doc.nodes[0].params;
  EXPECT_EQ(p["run_status"], "succeeded");
  EXPECT_EQ(p["media_kind"], "image");
  EXPECT_EQ(p["credits_cost"], 1.5);
  EXPECT_FALSE(p.contains("run_error"));
  ASSERT_EQ(p["result_history"].size(), 1u) << "a text there is replaced by a list";
  EXPECT_EQ(p["result_history"][0], (json::Value{{"cloud_task_id", "task-1"},
                                                 {"credits_cost", 1.5},
                                                 {"result_path", "/out/a.png"},
                                                 {"result_url", "https://f/a.png"},
                                                 {"run_at", "2026-01-02T03:04:05Z"}}));
  for (int i : {1, 2}) {
    const auto& rp = doc.nodes[static_cast<std::size_t>(i)].params;
    EXPECT_EQ(rp["result_path"], "/out/a.png");
    EXPECT_EQ(rp["source_node_id"], "g");
    EXPECT_EQ(rp["run_status"], "succeeded");
    EXPECT_FALSE(rp.contains("result_url") || rp.contains("run_at"));
  }
  EXPECT_EQ(doc.nodes[1].params["keep"], 1);

  // 24 more successes keep the newest 20, oldest first; one without path or address adds none.
  for (int i = 0; i < 24; ++i) {
    record_canvas_run_success(doc, "g", {"/out/" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt, "t"});
  }
  record_canvas_run_success(doc, "g", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "later"});
  const auto& h = doc.nodes[0].params["result_history"];
  ASSERT_EQ(h.size(), 20u);
  // After 25 successes with a path, the oldest five are gone: /out/a.png and /out/0 to /out/3.
  // That leaves /out/4 to /out/23, and the run with neither path nor address has not pushed one
  // out.
  EXPECT_EQ(h[0]["result_path"], "/out/4");
  EXPECT_EQ(h[19]["result_path"], "/out/23");
  // A value a run lacks is null in its history entry, while on the node itself the older value
  // stays.
  EXPECT_TRUE(h[19]["result_url"].is_null() && h[19]["credits_cost"].is_null());
  EXPECT_EQ(doc.nodes[0].params["run_at"], "later");
  EXPECT_EQ(doc.nodes[0].params["result_url"], "https://f/a.png") << "a value this run lacks stays";

  record_canvas_run_failure(doc, "g", "坏了");
  EXPECT_EQ(doc.nodes[0].params["run_status"], "failed");
  EXPECT_EQ(doc.nodes[0].params["run_error"], "坏了");
  EXPECT_EQ(doc.nodes[0].params["result_path"], "/out/23");
  EXPECT_EQ(doc.nodes[1].params["run_status"], "succeeded") << "result nodes keep the last success";

  record_canvas_run_success(doc, "v", {"/v.mp4", std::nullopt, std::nullopt, std::nullopt, "t"});
  EXPECT_EQ(doc.nodes[3].params["media_kind"], "video");
  EXPECT_EQ(doc.nodes[4].params["media_kind"], "video");
  EXPECT_EQ(doc.nodes[4].params["source_node_id"], "v");
  EXPECT_EQ(downstream_result_nodes(doc, "g"), (std::vector<std::string>{"r2", "r1"})) << "edge order";
}

TEST(CanvasIds, CheckAndTimestamps) {
  for (const char* good : {"a", "7", "Abc-_9"}) EXPECT_TRUE(check_canvas_id(good).has_value()) << good;
  EXPECT_EQ(check_canvas_id("").error(), "画布 id 不能为空");
  // Ids become path parts, as in the result folders below, so separators and dots are refused, and
  // so are letters outside ASCII. The error repeats the id unchanged, leading space included.
  for (const char* bad : {"a b", "../x", "a/b", "a\\b", "a.b", "猫", " a"}) {
    EXPECT_EQ(check_canvas_id(bad).error(), std::string("画布 id 含非法字符（仅允许字母、数字、-、_）: ") + bad);
  }
  using std::chrono::system_clock;
  EXPECT_EQ(canvas_timestamp(0), "1970-01-01T00:00:00Z");
  // Times before the epoch are held at it, so neither 30 hours nor one millisecond earlier gives a
  // date in 1969.
  EXPECT_EQ(canvas_timestamp_at(system_clock::time_point{} - std::chrono::hours(30)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(canvas_timestamp_at(system_clock::time_point{} - std::chrono::milliseconds(1)), "1970-01-01T00:00:00Z");
  // Edges of the calendar: the last second of a leap day, in the century year 2000 and in 2024,
  // then single digits padded with zeros, and the last second a four-digit year can show.
  EXPECT_EQ(canvas_timestamp(951868799), "2000-02-29T23:59:59Z");
  EXPECT_EQ(canvas_timestamp(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(canvas_timestamp(1772701622), "2026-03-05T09:07:02Z");
  EXPECT_EQ(canvas_timestamp(253402300799), "9999-12-31T23:59:59Z");
}

TEST(CanvasResultDir, NumberedByTheClockAndNeverShared) {
  testing::TempDir tmp;
  using std::chrono::system_clock;
  // The folder's number is the nanoseconds since the epoch, so this time asks for 1999; the second
  // call finds it taken and gets 2000.
  const auto t = system_clock::time_point{} + std::chrono::nanoseconds(1999);
  const auto a = create_canvas_result_dir(tmp.path() / "results", "c1", t);
  const auto b = create_canvas_result_dir(tmp.path() / "results", "c1", t);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, tmp.path() / "results" / "c1" / "1999");
  EXPECT_EQ(*b, tmp.path() / "results" / "c1" / "2000") << "the same tick takes the next number";
  const auto before =
      create_canvas_result_dir(tmp.path() / "results", "c2", system_clock::time_point{} - std::chrono::seconds(5));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->filename(), "0");
  testing::write_text_file(tmp.path() / "file", "x");
  // A regular file stands where the results folder should be, so nothing can be created below it.
  const auto bad = create_canvas_result_dir(tmp.path() / "file", "c1", t);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("创建画布结果目录失败: ", 0), 0u) << bad.error();
}

}  // namespace
}  // namespace marlix::canvas
