// The single-frame task store: row loading and its lenient JSON columns, the save and its conflict rules, the
// task commands, the mask, the discard and the tasks made from batch results, called through the command table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include "json/writer.hpp"

#include "single_frame/commands.hpp"
#include "single_frame/events.hpp"
#include "single_frame/records.hpp"
#include "single_frame/store.hpp"
#include "single_frame_fixture.hpp"
#include "single_frame_run/run_support.hpp"
#include "support/base64.hpp"

namespace marlix::testing {
namespace {

using json::Value;

// Tests set up rows by direct SQL or by commands, then read results back through commands, the
// loader or plain queries. SQL is used where a value could not come from the command under test,
// such as broken JSON or a wrong storage class.
class SingleFrameStore : public SingleFrameTest {
 protected:
  // Reads one task on its own connection and turns it into the page's JSON. The result has two
  // layers: the outer one carries a database error, the inner one says whether the row exists.
  // EXPECT does not stop the test, so either failure returns a default Value instead of
  // dereferencing an empty result, and the caller's comparisons then fail.
  Value task(const std::string& id) {
    auto c = connect();
    auto t = single_frame::load_single_frame_task(c, id);
    EXPECT_TRUE(t.has_value()) << t.error();
    if (!t || !*t) return Value();
    return single_frame::to_json(**t);
  }
};

// One task row serves three JSON columns in turn: candidate params, task references and reference
// uploads. Bad text in any of them must cost only that column's value, never the load, so each
// table pairs stored text with the fallback or the normalised form.
TEST_F(SingleFrameStore, JsonColumnsLoadAsTheirTableSays) {
  // Stored text (nullptr: NULL) → what the page sees.
  struct Case {
    const char* stored;
    const char* loaded;
  };
  // An object needs sourceType, references, prompt, backend, model and aspectRatio, and the other
  // keys load as explicit nulls when absent. An array is read by position in the order of the
  // written keys and must hold exactly 15 values. Anything else gives null for the whole params
  // value, never a half-filled one.
  const Case params[] = {
      {nullptr, "null"},
      {"", "null"},
      {"{}", "null"},
      {"null", "null"},
      {R"({"sourceType":"blank","references":[],"prompt":"","backend":"b","model":"m","aspectRatio":"1:1"})",
       R"({"sourceType":"blank","sourceImagePath":null,"inputImageUrl":null,"references":[],"maskPath":null,)"
       R"("maskImageUrl":null,"prompt":"","officialSpecialId":null,"officialSpecialName":null,"backend":"b",)"
       R"("model":"m","aspectRatio":"1:1","imageSize":null,"marlixPreviewQuality":null,)"
       R"("marlixPreviewModeration":null})"},
      // Extra keys of any form are skipped, white space may follow, keys come in any order.
      {" {\"x\":[{\"a\":[1]}],\"aspectRatio\":\"1:1\",\"model\":\"m\",\"backend\":\"b\",\"prompt\":\"p\","
       "\"references\":[\"r\"],\"sourceType\":\"s\",\"maskPath\":null}\r\n",
       R"({"sourceType":"s","sourceImagePath":null,"inputImageUrl":null,"references":["r"],"maskPath":null,)"
       R"("maskImageUrl":null,"prompt":"p","officialSpecialId":null,"officialSpecialName":null,"backend":"b",)"
       R"("model":"m","aspectRatio":"1:1","imageSize":null,"marlixPreviewQuality":null,)"
       R"("marlixPreviewModeration":null})"},
      {R"({"sourceType":"s","references":[],"prompt":"p","backend":"b","model":"m","model":"m","aspectRatio":"1"})",
       "null"},  // a key twice
      {R"({"sourceType":"s","references":[1],"prompt":"p","backend":"b","model":"m","aspectRatio":"1"})", "null"},
      {R"({"sourceType":"s","references":[],"prompt":null,"backend":"b","model":"m","aspectRatio":"1"})", "null"},
      {R"({"sourceType":"s","prompt":"p","backend":"b","model":"m","aspectRatio":"1"})", "null"},
      {R"({"sourceType":"s","references":[],"prompt":"p","backend":"b","model":"m","aspectRatio":"1"} x)", "null"},
      {R"(["s",null,null,[],null,null,"p",null,null,"b","m","1",null,null,null])",
       R"({"sourceType":"s","sourceImagePath":null,"inputImageUrl":null,"references":[],"maskPath":null,)"
       R"("maskImageUrl":null,"prompt":"p","officialSpecialId":null,"officialSpecialName":null,"backend":"b",)"
       R"("model":"m","aspectRatio":"1","imageSize":null,"marlixPreviewQuality":null,)"
       R"("marlixPreviewModeration":null})"},
      {R"(["s",null,null,[],null,null,"p",null,null,"b","m","1",null,null])", "null"},            // 14 values
      {R"(["s",null,null,[],null,null,"p",null,null,"b","m","1",null,null,null,null])", "null"},  // 16 values
  };
  exec("INSERT INTO single_frame_tasks (id, source_type, status) VALUES ('t', 'blank', 'draft')");
  for (std::size_t i = 0; i < std::size(params); ++i) {
    // The candidate id is used again for every case, so the previous row has to go first; it also
    // keeps candidates[0] the row of the current case.
    exec("DELETE FROM single_frame_candidates");
    auto c = connect();
    // The text is bound as a parameter, so quotes and line ends in the JSON need no SQL escaping.
    // An empty optional binds NULL, which keeps the NULL case apart from the stored empty string.
    ASSERT_TRUE(db::run_statement(c,
                                  "INSERT INTO single_frame_candidates (id, task_id, path, status, params_json) "
                                  "VALUES ('c', 't', '/c.png', 'generated', ?1)",
                                  params[i].stored ? std::optional<std::string>(params[i].stored) : std::nullopt));
    // The comparison is on written text, so it also fixes the key order and the presence of each
    // null.
    EXPECT_EQ(json::write(task("t")["candidates"][0]["params"]), params[i].loaded) << "params case " << i;
  }

  // The list is all or nothing: ["a",null] loads as [] and not as ["a"]. White space around the
  // array is accepted but other trailing text is not, and the strings inside are kept untrimmed,
  // even when empty.
  const Case references[] = {
      {nullptr, "[]"},         {"", "[]"},
      {"null", "[]"},          {"[]", "[]"},
      {"[1,2]", "[]"},         {"not json", "[]"},
      {R"(["a"] x)", "[]"},    {" [\"a\"]\n ", R"(["a"])"},
      {R"(["a",null])", "[]"}, {R"([" a ",""])", R"([" a ",""])"},
  };
  for (std::size_t i = 0; i < std::size(references); ++i) {
    auto c = connect();
    ASSERT_TRUE(
        db::run_statement(c, "UPDATE single_frame_tasks SET references_json = ?1",
                          references[i].stored ? std::optional<std::string>(references[i].stored) : std::nullopt));
    EXPECT_EQ(json::write(task("t")["references"]), references[i].loaded) << "references case " << i;
  }

  // The upload list never reaches the page; it is read through the loaded record. Stored → entries as written.
  const Case uploads[] = {
      {nullptr, "[]"},
      {R"([{"source":"a","url":"u","version":2,"width":640,"height":null},["b","v",1,2,1]])",
       R"([{"source":"a","url":"u","width":640,"height":null,"version":2},)"
       R"({"source":"b","url":"v","width":1,"height":2,"version":1}])"},
      {R"([{"source":"a","url":"u","width":-1,"version":2}])",
       R"([{"source":"a","url":"u","width":-1,"height":null,"version":2}])"},
      {R"([{"source":"a","url":"u","version":2},{"source":"a","url":"w","version":2}])",
       R"([{"source":"a","url":"u","width":null,"height":null,"version":2},)"
       R"({"source":"a","url":"w","width":null,"height":null,"version":2}])"},
      {R"([{"source":"a","url":"u"},{"source":"b","url":"v","version":2}])", "[]"},  // one bad entry drops all
      {R"([{"source":"a","url":"u","version":2,"width":512.0}])", "[]"},
      {R"([{"source":"a","url":"u","version":2,"width":"512"}])", "[]"},
      {R"([{"source":"a","url":"u","version":9223372036854775808}])", "[]"},
  };
  // The loaded list is written out again, so the expected text is the normalised form: source,
  // url, width, height, version, with absent sizes as null. The array form follows the same order,
  // so ["b","v",1,2,1] becomes width 1, height 2, version 1. A width of -1 and a repeated source
  // both survive loading, but 512.0 or 9223372036854775808, one above the largest signed 64-bit
  // value, empties the list.
  for (std::size_t i = 0; i < std::size(uploads); ++i) {
    auto c = connect();
    ASSERT_TRUE(db::run_statement(c, "UPDATE single_frame_tasks SET reference_uploads_json = ?1",
                                  uploads[i].stored ? std::optional<std::string>(uploads[i].stored) : std::nullopt));
    auto t = single_frame::load_single_frame_task(c, "t");
    ASSERT_TRUE(t && *t);
    EXPECT_EQ(upload::write_reference_upload_list((*t)->reference_uploads), uploads[i].loaded) << "uploads " << i;
    EXPECT_FALSE(task("t").contains("referenceUploads"));
  }
}

// The two halves mark the limit of the lenient loading: absent values get defaults, while a value
// of the wrong storage class is an error for the caller to see.
TEST_F(SingleFrameStore, LoadFillsDefaultsAndFailsWholeOnAValueOfTheWrongKind) {
  exec(
      "INSERT INTO single_frame_tasks (id, source_type, status, created_at, updated_at) VALUES "
      "('t', 'blank', 'draft', '2024-01-01 00:00:00', '2024-01-02 00:00:00'), ('u', 'blank', 'draft', NULL, NULL)");
  // The older candidate is planted first, yet the reply must list "new" first, so the order comes
  // from created_at and not from insertion. The discarded one stays in the list.
  plant_candidate("old", "t", "/old.png", "discarded", "2024-01-01 00:00:00");
  plant_candidate("new", "t", "/new.png", "confirmed", "2024-01-03 00:00:00");
  // The SQL writes the integer 3 and the reply shows 3.0: the cost is always given as a
  // floating-point number, and an integer in this column is no type error.
  exec("UPDATE single_frame_candidates SET credits_cost = 3 WHERE id = 'new'");
  const Value t = task("t");
  // The whole reply is compared as text, so a renamed, added, dropped or moved key fails here. The
  // task's absent backend, model and aspect ratio are replaced by defaults, while the candidates
  // show empty strings for backend and model.
  EXPECT_EQ(json::write(t),
            R"({"id":"t","sourceType":"blank","sourceImagePath":null,"currentImagePath":null,"inputImageUrl":null,)"
            R"("maskImageUrl":null,"inputImageUploadWidth":null,"inputImageUploadHeight":null,)"
            R"("maskImageUploadWidth":null,"maskImageUploadHeight":null,"uploadCacheVersion":null,"references":[],)"
            R"("maskPath":null,"prompt":"","officialSpecialId":null,"officialSpecialName":null,"backend":"521.VE",)"
            R"("model":"Banana-pro-4k-1-1","aspectRatio":"1:1","imageSize":null,"marlixPreviewQuality":null,)"
            R"("marlixPreviewModeration":null,"status":"draft","errorMessage":null,"sourceBatchRunId":null,)"
            R"("sourceBatchItemId":null,"outputTargetPath":null,"stagingDir":null,)"
            R"("createdAt":"2024-01-01 00:00:00","updatedAt":"2024-01-02 00:00:00","candidates":[)"
            R"({"id":"new","taskId":"t","path":"/new.png","prompt":"","officialSpecialId":null,"backend":"",)"
            R"("model":"","params":null,"creditsCost":3.0,"cloudTaskId":null,"status":"confirmed",)"
            R"("createdAt":"2024-01-03 00:00:00"},)"
            R"({"id":"old","taskId":"t","path":"/old.png","prompt":"","officialSpecialId":null,"backend":"",)"
            R"("model":"","params":null,"creditsCost":null,"cloudTaskId":null,"status":"discarded",)"
            R"("createdAt":"2024-01-01 00:00:00"}]})");
  EXPECT_EQ(task("u")["createdAt"], nullptr);

  // This connection stays open while later steps change rows through exec, so each load must read
  // the current row.
  auto c = connect();
  auto none = single_frame::load_single_frame_task(c, "missing");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  // The candidate lookup takes the task id as well. "new" exists but belongs to "t", so asking for
  // it under "u" gives an empty result and not an error.
  auto other = single_frame::load_single_frame_candidate(c, "new", "u");  // the candidate of another task
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(*other);

  // A wrong storage class anywhere fails the whole load with the database layer's text.
  const std::pair<const char*, const char*> wrong[] = {
      {"UPDATE single_frame_tasks SET input_image_upload_width = 1.5 WHERE id = 't'",
       "Invalid column type Real at index: 6, name: input_image_upload_width"},
      {"UPDATE single_frame_tasks SET references_json = X'5B5D' WHERE id = 't'",
       "Invalid column type Blob at index: 12, name: references_json"},
      {"UPDATE single_frame_candidates SET credits_cost = 'x' WHERE id = 'old'",
       "Invalid column type Text at index: 8, name: credits_cost"},
  };
  // Leniency covers text only: a blob in references_json is not taken for an empty list. The last
  // case puts the fault in a candidate row, and the owning task fails with it. The index in each
  // message is the column's position in the query, so reordering the selected columns changes
  // these texts.
  for (const auto& [sql, text] : wrong) {
    const std::string before = dump();
    exec(sql);
    auto failed = single_frame::load_single_frame_task(c, "t");
    ASSERT_FALSE(failed.has_value()) << sql;
    EXPECT_EQ(failed.error(), text);
    EXPECT_EQ(error("get_single_frame_tasks", "{}"), text);  // the list does not hide it
    // Undoing the change lets each case see its own fault alone; the dump comparison proves that
    // the undo is complete and that the failed loads wrote nothing.
    exec("UPDATE single_frame_tasks SET input_image_upload_width = NULL, references_json = NULL");
    exec("UPDATE single_frame_candidates SET credits_cost = NULL WHERE id = 'old'");
    EXPECT_EQ(dump(), before);
  }
}

// One task is created, given values that only a run records, then edited four times, which shows
// what an edit replaces and what it must carry over.
TEST_F(SingleFrameStore, SaveTrimsDefaultsAndKeepsWhatAnEditMustNotLose) {
  // The id, the source path and the status are trimmed, while the prompt and the references are
  // stored exactly as typed, where white space may matter. No sourceType is sent: a source path
  // makes it "local_image", and without one it becomes "blank", as the task made further down
  // shows.
  const Value created =
      ok("create_single_frame_task", R"({"input":{"id":" t1 ","sourceImagePath":" /a.png ","prompt":"  keep  ",)"
                                     R"("references":[" r ",""],"status":" completed ","inputImageUrl":"https://h/a",)"
                                     R"("maskImageUrl":"https://h/m","token":"secret","baseUrl":"x"}})");
  EXPECT_EQ(created["id"], "t1");
  EXPECT_EQ(created["sourceType"], "local_image");
  EXPECT_EQ(created["sourceImagePath"], "/a.png");
  EXPECT_EQ(created["prompt"], "  keep  ");
  EXPECT_EQ(json::write(created["references"]), R"([" r ",""])");
  EXPECT_EQ(created["status"], "completed");
  EXPECT_EQ(created["marlixPreviewQuality"], "high");
  // A new task stores its empty upload list as "[]" rather than leaving the column NULL.
  EXPECT_EQ(scalar("SELECT reference_uploads_json FROM single_frame_tasks"), "[]");

  // The run recorded upload sizes and remembered references.
  exec(
      "UPDATE single_frame_tasks SET input_image_upload_width = 640, input_image_upload_height = 480, "
      "mask_image_upload_width = 64, mask_image_upload_height = 48, upload_cache_version = 2, "
      "reference_uploads_json = '[{\"source\":\"r\",\"url\":\"u\",\"version\":2}]', created_at = '2020-01-01 "
      "00:00:00'");
  // An upload size belongs to one URL, so it survives a save only if the same URL is sent again.
  // The second edit changes the input URL and loses 640 but keeps the mask's 64. The cache version
  // is shared by both sizes and is cleared only when neither is kept, as in the last edit, where
  // both URLs are absent.
  struct Edit {
    const char* input;
    const char* widths;  // input width, mask width, cache version after the save
  } edits[] = {
      {R"({"id":"t1","inputImageUrl":"https://h/a","maskImageUrl":"https://h/m","status":"Completed"})", "640|64|2"},
      {R"({"id":"t1","inputImageUrl":"https://h/b","maskImageUrl":"https://h/m"})", "NULL|64|2"},
      {R"({"id":"t1","maskImageUrl":"https://h/m"})", "NULL|64|2"},
      {R"({"id":"t1"})", "NULL|NULL|NULL"},
  };
  for (const auto& e : edits) {
    ok("update_single_frame_task", std::string(R"({"input":)") + e.input + "}");
    // NULL joined to text gives NULL in SQL, so each column is first turned into the word NULL;
    // otherwise one cleared column would blank the whole string.
    EXPECT_EQ(scalar("SELECT COALESCE(input_image_upload_width, 'NULL') || '|' || "
                     "COALESCE(mask_image_upload_width, 'NULL') || '|' || COALESCE(upload_cache_version, 'NULL') "
                     "FROM single_frame_tasks"),
              e.widths)
        << e.input;
    exec(
        "UPDATE single_frame_tasks SET input_image_upload_width = 640, mask_image_upload_width = 64, "
        "upload_cache_version = 2");
  }
  EXPECT_EQ(scalar("SELECT status FROM single_frame_tasks"), "draft");  // "Completed" is no status
  EXPECT_EQ(scalar("SELECT created_at FROM single_frame_tasks"), "2020-01-01 00:00:00");
  // The edits do not send the upload list, so the save has to carry it over from the stored row;
  // otherwise every edit would forget which references are already uploaded.
  EXPECT_EQ(scalar("SELECT reference_uploads_json FROM single_frame_tasks"),
            R"([{"source":"r","url":"u","version":2}])");
  // An update replaces the editable fields as a whole and does not merge: the edits left out the
  // prompt, so the earlier text is gone.
  EXPECT_EQ(scalar("SELECT prompt FROM single_frame_tasks"), "");

  // Without an id: a new one from the shared counter; update of an unknown id creates the task.
  const Value fresh = ok("update_single_frame_task", R"({"input":{"id":"   "}})");
  const std::string id = fresh["id"];
  EXPECT_TRUE(id.starts_with("single-task-")) << id;
  EXPECT_TRUE(id.ends_with("-0")) << id;
  EXPECT_EQ(fresh["sourceType"], "blank");
  const Value next = ok("create_single_frame_task", R"({"input":{}})");
  EXPECT_TRUE(std::string(next["id"]).ends_with("-1"));
  EXPECT_EQ(ok("update_single_frame_task", R"({"input":{"id":"nov"}})")["id"], "nov");
}

// Refusals come from reading the arguments, before the store is reached, so the exact texts matter
// to callers and the database has to stay as it was.
TEST_F(SingleFrameStore, TaskInputReaderRefusesBeforeAnythingIsSaved) {
  const std::string before = dump();
  // The case with both prompt and apiKey wrong reports the integer 2 although prompt stands first
  // in the text: the first error follows the reader's own order, not the order of the keys as
  // sent. An array is accepted in place of the object only with exactly 31 elements, so 30 are
  // refused by length even though all are null.
  const std::pair<const char*, const char*> cases[] = {
      {"{}",
       "invalid args `input` for command `create_single_frame_task`: command create_single_frame_task missing "
       "required key input"},
      {R"({"input":null})",
       "invalid args `input` for command `create_single_frame_task`: invalid type: null, expected struct "
       "SingleFrameTaskInput"},
      {R"({"input":{"references":[null]}})",
       "invalid args `input` for command `create_single_frame_task`: invalid type: null, expected a string"},
      {R"({"input":{"references":"a"}})",
       "invalid args `input` for command `create_single_frame_task`: invalid type: string \"a\", expected a "
       "sequence"},
      {R"({"input":{"isRefineMode":"true"}})",
       "invalid args `input` for command `create_single_frame_task`: invalid type: string \"true\", expected a "
       "boolean"},
      {R"({"input":{"imageSize":4}})",
       "invalid args `input` for command `create_single_frame_task`: invalid type: integer `4`, expected a string"},
      {R"({"input":{"prompt":1,"apiKey":2}})",
       "invalid args `input` for command `create_single_frame_task`: invalid type: integer `2`, expected a string"},
      {R"({"input":[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
       R"(null,null,null,null,null,null,null,null,null,null,null,null]})",
       "invalid args `input` for command `create_single_frame_task`: invalid length 30, expected struct "
       "SingleFrameTaskInput with 31 elements"},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(error("create_single_frame_task", args), text) << args;
  // One comparison after the loop is enough: a row saved by any of the cases would still be there.
  EXPECT_EQ(dump(), before);
  // Unknown keys and snake_case forms are skipped; 31 nulls read as all absent.
  EXPECT_EQ(ok("create_single_frame_task", R"({"input":{"source_type":"x","extra":[1]}})")["sourceType"], "blank");
  // The opening text holds one null and the loop adds 30 more, which gives the 31 elements the
  // reader asks for.
  std::string nulls = "[null";
  for (int i = 1; i < 31; ++i) nulls += ",null";
  EXPECT_EQ(ok("create_single_frame_task", R"({"input":)" + nulls + "]}")["status"], "draft");
}

// The list is checked first on empty tables, where it must be an empty array and not an error.
TEST_F(SingleFrameStore, ListNewestFirstAndDeleteWithItsCandidatesAndVersions) {
  EXPECT_EQ(json::write(ok("get_single_frame_tasks")), "[]");
  add_run("r");
  add_item("r", "i", 0, "completed");
  // "a" is inserted first but "b" has the later updated_at, so only an order by that column,
  // newest first, puts "b" at the front.
  exec(
      "INSERT INTO single_frame_tasks (id, source_type, status, updated_at) VALUES "
      "('a', 'blank', 'draft', '2024-01-01 00:00:00'), ('b', 'blank', 'draft', '2024-01-02 00:00:00')");
  plant_candidate("c", "a", "/c.png");
  // The version row names the run, the item, the task and the candidate, so all four are planted
  // before it. It lets the delete show that it removes versions as well as candidates.
  exec(
      "INSERT INTO batch_item_versions (id, batch_run_id, batch_item_id, single_frame_task_id, "
      "single_frame_candidate_id, output_target_path, replacement_path) VALUES ('v', 'r', 'i', 'a', 'c', '/o', "
      "'/c.png')");
  const Value list = ok("get_single_frame_tasks");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "b");
  EXPECT_EQ(list[1]["candidates"][0]["id"], "c");

  const std::string before = dump();
  // Unlike the save, the delete does not trim its id: " a " does not match "a", and a delete that
  // finds no row is an error that changes nothing.
  EXPECT_EQ(error("delete_single_frame_task", R"({"id":" a "})"), "单帧任务不存在或已删除");
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(json::write(ok("delete_single_frame_task", R"({"id":"a"})")), "null");
  // Both counts come back as text, so + joins them: no versions and no candidates read "00", not
  // 0.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batch_item_versions") + scalar("SELECT COUNT(*) FROM "
                                                                        "single_frame_candidates"),
            "00");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM single_frame_tasks"), "b");
}

// The planted row has an upload size for both the input and the mask, so the test can tell the
// mask's share from what must be left alone.
TEST_F(SingleFrameStore, MaskIsStoredWholeAndForgetsOnlyTheMaskUpload) {
  exec(
      "INSERT INTO single_frame_tasks (id, source_type, status, input_image_url, input_image_upload_width, "
      "mask_image_url, mask_image_upload_width, upload_cache_version) VALUES ('t', 'blank', 'draft', 'https://h/i', "
      "640, 'https://h/m', 64, 2)");
  // The length is given because the literal contains zero bytes; without it the string would end
  // at the first one. The 16 bytes are the 8-byte PNG signature, a 4-byte chunk length and the
  // chunk name IHDR.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const Value t = ok("save_single_frame_mask",
                     R"({"taskId":"t","maskDataUrl":"data:image/png;base64,)" + base64::encode(png) + R"("})");
  const fs::path mask = dir().path() / "data" / "single_frame" / "t" / "mask" / "mask.png";
  EXPECT_EQ(read_text_file(mask), png);
  EXPECT_EQ(t["maskPath"], mask.string());
  // A new mask makes the uploaded copy out of date, so its URL and size are cleared and the next
  // run cannot use the old mask. The cache version stays because the input image's size still
  // depends on it.
  EXPECT_EQ(t["maskImageUrl"], nullptr);
  EXPECT_EQ(t["maskImageUploadWidth"], nullptr);
  EXPECT_EQ(t["inputImageUploadWidth"], 640);
  EXPECT_EQ(t["uploadCacheVersion"], 2);
  EXPECT_EQ(listing(mask.parent_path()).size(), 1u);  // no temporary file left
  // Only the part after the comma is decoded, and the text before it may be empty. Here nothing
  // follows it, so the mask becomes an empty file and replaces the earlier one at the same path.
  ok("save_single_frame_mask", R"({"taskId":"t","maskDataUrl":","})");
  EXPECT_EQ(read_text_file(mask), "");

  const std::string before = dump();
  const auto files_before = everything();
  // Offsets in the decoding errors count from just after the comma: in "QUJD\nRA==" the line end,
  // symbol 10, stands at offset 4. Missing padding is refused as well. The task id becomes a
  // folder name, so an empty id, a dot name, a slash or a control character is turned down with
  // the same text as an unknown task.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"taskId":"t","maskDataUrl":"no comma"})", "蒙版数据格式异常"},
      {R"({"taskId":"t","maskDataUrl":"data:,QUJD\nRA=="})", "蒙版数据解码失败: Invalid symbol 10, offset 4."},
      {R"({"taskId":"t","maskDataUrl":"data:,QUJDRA"})", "蒙版数据解码失败: Invalid padding"},
      {R"({"taskId":"","maskDataUrl":","})", "单帧任务不存在"},
      {R"({"taskId":".","maskDataUrl":","})", "单帧任务不存在"},
      {R"({"taskId":"..","maskDataUrl":","})", "单帧任务不存在"},
      {R"({"taskId":"a/b","maskDataUrl":","})", "单帧任务不存在"},
      {R"({"taskId":"../../x","maskDataUrl":","})", "单帧任务不存在"},
      {R"({"taskId":"/abs","maskDataUrl":","})", "单帧任务不存在"},
      {R"({"taskId":"a\u0001b","maskDataUrl":","})", "单帧任务不存在"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(error("save_single_frame_mask", args), text) << args;
  EXPECT_EQ(dump(), before);
  // Comparing the files as well as the rows shows that a refused mask neither creates a folder nor
  // touches the existing mask.
  EXPECT_EQ(everything(), files_before);
  // An unknown but plain id: the file is written, the reply says the task does not exist.
  EXPECT_EQ(error("save_single_frame_mask", R"({"taskId":"ghost","maskDataUrl":","})"), "单帧任务不存在");
  EXPECT_TRUE(fs::exists(dir().path() / "data" / "single_frame" / "ghost" / "mask" / "mask.png"));
}

// The data folder has to be absent here, so the test builds its own core and calls the functions
// directly instead of going through the command table. No task row is planted: the missing folder
// is what the mask save reports.
TEST(SingleFrameNoDataFolder, MaskAndStagingNameTheMissingFolder) {
  TestCore t;
  t.core.settings.dirs.data.reset();
  auto mask = single_frame::save_single_frame_mask(t.core, "t", ",");
  ASSERT_FALSE(mask);
  EXPECT_EQ(mask.error(), "读取应用数据目录失败: No such file or directory (os error 2)");
  // The task has no staging folder of its own, which is what makes the function fall back to the
  // data folder and meet the error.
  single_frame::SingleFrameTaskDto task;
  task.id = "t";
  EXPECT_EQ(single_frame::resolve_single_frame_staging_dir(t.core, task).error(),
            "读取应用数据目录失败: No such file or directory (os error 2)");
}

TEST_F(SingleFrameStore, DiscardMovesTheCurrentImageToTheNewestRemainingCandidate) {
  // The source path is set so that the test can show it is never used as a fallback. Task "u"
  // exists only to ask for a candidate that belongs to "t".
  exec(
      "INSERT INTO single_frame_tasks (id, source_type, status, source_image_path, current_image_path) VALUES "
      "('t', 'blank', 'completed', '/src.png', '/c3.png'), ('u', 'blank', 'draft', NULL, NULL)");
  plant_candidate("c1", "t", "/c1.png", "generated", "2024-01-01 00:00:01");
  plant_candidate("c2", "t", "/c2.png", "discarded", "2024-01-01 00:00:02");
  plant_candidate("c3", "t", "/c3.png", "generated", "2024-01-01 00:00:03");
  // The confirmed candidate gets the earliest time, so it is the last choice when the newest
  // remaining candidate is looked for.
  plant_candidate("k", "t", "/k.png", "confirmed", "2024-01-01 00:00:00");

  const std::string before = dump();
  EXPECT_EQ(error("discard_single_frame_candidate", R"({"taskId":"t","candidateId":"k"})"), "已确认候选不能丢弃");
  EXPECT_EQ(error("discard_single_frame_candidate", R"({"taskId":"u","candidateId":"c1"})"), "候选图不存在");
  EXPECT_EQ(dump(), before);

  // With c3 gone, c2 is the newest by time but is already discarded, so the current image moves
  // past it to c1. The discarded c3 remains in the reply, still first because its time is the
  // latest.
  Value t = ok("discard_single_frame_candidate", R"({"taskId":"t","candidateId":"c3"})");
  EXPECT_EQ(t["currentImagePath"], "/c1.png");
  EXPECT_EQ(t["candidates"][0]["status"], "discarded");
  // Discarding a candidate a second time is no error, and since c2 is not the shown image the
  // current path is left alone.
  t = ok("discard_single_frame_candidate", R"({"taskId":"t","candidateId":"c2"})");  // not the current image
  EXPECT_EQ(t["currentImagePath"], "/c1.png");
  t = ok("discard_single_frame_candidate", R"({"taskId":"t","candidateId":"c1"})");
  EXPECT_EQ(t["currentImagePath"], "/k.png");  // the confirmed one is a fallback too, the source never
  // A confirmed candidate cannot be discarded, so its status is set back by SQL. Removing it
  // leaves no candidate, and the current image becomes null although the task still has /src.png
  // as its source.
  exec("UPDATE single_frame_candidates SET status = 'generated' WHERE id = 'k'");
  t = ok("discard_single_frame_candidate", R"({"taskId":"t","candidateId":"k"})");
  EXPECT_EQ(t["currentImagePath"], nullptr);
}

// One payload as the page sends it, with some members replaced (a value of nullptr removes the key).
std::string payload(std::map<std::string, const char*> changes = {}) {
  Value p = Value::object();
  const std::pair<const char*, const char*> base[] = {
      {"sendMode", "result"},
      {"batchRunId", "r"},
      {"batchItemId", "i"},
      {"fileName", "a.png"},
      {"originalPath", "/in/a.png"},
      {"currentResultPath", "/res/a.png"},
      {"outputTargetPath", "/tgt/a.png"},
      {"officialSpecialId", nullptr},
      {"officialSpecialName", nullptr},
      {"prompt", " 保持 "},
      {"backend", " xais "},
      {"model", "m"},
      {"aspectRatio", "3:4"},
      {"imageSize", "2K"},
  };
  // A nullptr in this base table puts an explicit null under the key, so the key is still present.
  for (const auto& [k, v] : base) p[k] = v ? Value(v) : Value();
  // Here nullptr has another meaning: it removes the key, which tests a missing field, while the
  // text "<null>" sends a present null. The map holds bare pointers, so a caller may pass c_str()
  // of a temporary only within the same full expression; the text is written out before the
  // function returns.
  for (const auto& [k, v] : changes) {
    if (v) {
      p[k] = std::string(v) == "<null>" ? Value() : Value(v);
    } else {
      p.erase(k);
    }
  }
  return json::write(p);
}

std::string payloads(std::initializer_list<std::string> list) {
  std::string out = R"({"payloads":[)";
  bool first = true;
  for (const auto& p : list) {
    // The entries are JSON text already and are joined as they are; quoting them again would turn
    // each object into a string.
    out += (first ? "" : ",") + p;
    first = false;
  }
  return out + "]}";
}

// A task made from a batch result is identified by run, item and mode. The test sends the same
// item in several modes, sends it again after edits, and then tries inputs that must leave rows
// and folders as they were.
TEST_F(SingleFrameStore, TasksFromBatchResultsFollowTheModeTable) {
  const fs::path output = dir().path() / "runs" / "r";
  add_run("r");
  // The run's output folder is where the staging folders are expected, so it is pointed into the
  // test's own directory.
  exec("UPDATE batch_runs SET output_dir = '" + output.string() + "'");
  add_item("r", "i", 0, "completed");
  exec("UPDATE batch_items SET input_image_url = 'https://h/original'");
  // The mode picks the images: "result" takes the result file and no URL, "original" takes the
  // input file and the item's uploaded URL, and "original_with_result" adds the result as a
  // reference. The mode is trimmed before it is matched, so " original " is accepted.
  const Value tasks = ok("create_single_frame_tasks_from_batch",
                         payloads({payload(), payload({{"sendMode", " original "}}),
                                   payload({{"sendMode", "original_with_result"}}), payload({{"sendMode", "  "}})}));
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[0]["sourceImagePath"], "/res/a.png");
  EXPECT_EQ(tasks[0]["inputImageUrl"], nullptr);
  EXPECT_EQ(json::write(tasks[0]["references"]), "[]");
  EXPECT_EQ(tasks[1]["sourceImagePath"], "/in/a.png");
  EXPECT_EQ(tasks[1]["inputImageUrl"], "https://h/original");
  EXPECT_EQ(json::write(tasks[2]["references"]), R"(["/res/a.png"])");
  // Four payloads give four replies but only three tasks, because the first and the last share
  // run, item and mode.
  EXPECT_EQ(tasks[3]["id"], tasks[0]["id"]);  // blank mode is "result": the same task again
  EXPECT_EQ(tasks[0]["sourceType"], "batch_result_rework");
  EXPECT_EQ(tasks[0]["status"], "draft");
  // The prompt keeps its outer blanks while the backend is trimmed, as it is a name to be matched.
  EXPECT_EQ(tasks[0]["prompt"], " 保持 ");
  EXPECT_EQ(tasks[0]["backend"], "xais");
  EXPECT_EQ(tasks[0]["marlixPreviewModeration"], "low");
  EXPECT_EQ(tasks[0]["outputTargetPath"], "/tgt/a.png");
  // The folder is output, staging, run, item, mode. The last part keeps the candidates of the
  // three tasks made from one item apart.
  EXPECT_EQ(tasks[0]["stagingDir"], (output / ".marlix_staging" / "r" / "i" / "result").string());
  EXPECT_TRUE(fs::is_directory(output / ".marlix_staging" / "r" / "i" / "original_with_result"));

  // A task that has candidates keeps what the user did with it; one without takes the new images.
  const std::string with = tasks[1]["id"], without = tasks[0]["id"];
  plant_candidate("c", with, "/c.png");
  // There is no WHERE, so all tasks get the same edits, and the difference seen below between the
  // two tasks comes from the planted candidate alone.
  exec("UPDATE single_frame_tasks SET prompt = 'edited', image_size = NULL, status = 'completed'");
  // The task with a candidate keeps /in/a.png and ignores /other.png, because its candidates were
  // made from the old image; the task without one moves to /res/b.png. The edited prompt survives
  // in both. The image size had been cleared to NULL, so the payload's 4K fills it.
  const Value again = ok(
      "create_single_frame_tasks_from_batch",
      payloads(
          {payload({{"sendMode", "original"}, {"originalPath", "/other.png"}, {"prompt", "new"}, {"imageSize", "4K"}}),
           payload({{"currentResultPath", "/res/b.png"}, {"prompt", "new"}})}));
  EXPECT_EQ(again[0]["id"], with);
  EXPECT_EQ(again[0]["sourceImagePath"], "/in/a.png");
  EXPECT_EQ(again[0]["prompt"], "edited");
  EXPECT_EQ(again[0]["status"], "completed");
  EXPECT_EQ(again[0]["imageSize"], "4K");
  EXPECT_EQ(again[1]["id"], without);
  EXPECT_EQ(again[1]["sourceImagePath"], "/res/b.png");
  EXPECT_EQ(again[1]["prompt"], "edited");

  // Without a run row the target's folder stands in; a bare file name has none.
  const Value orphan =
      ok("create_single_frame_tasks_from_batch",
         payloads({payload({{"batchRunId", "gone"}, {"outputTargetPath", (dir().path() / "x" / "t.png").c_str()}})}));
  EXPECT_EQ(orphan[0]["stagingDir"], (dir().path() / "x" / ".marlix_staging" / "gone" / "i" / "result").string());
  EXPECT_EQ(orphan[0]["inputImageUrl"], nullptr);

  const std::string rows = dump();
  const auto files = everything();
  const std::string reader = "invalid args `payloads` for command `create_single_frame_tasks_from_batch`: ";
  // The cases also fix which error wins. Reading errors come first, then blank ids, then the mode,
  // then the settings: an empty item id is reported before an empty backend, and an unknown mode
  // before it too. Keys and modes are case-sensitive, so "BatchRunId" leaves batchRunId missing
  // and "Original" is unknown.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"payloads":[]})", "请选择要发送到单帧的澜影结果"},
      {payloads({payload({{"fileName", nullptr}})}), reader + "missing field `fileName`"},
      {payloads({payload({{"batchRunId", "<null>"}})}), reader + "invalid type: null, expected a string"},
      {payloads({payload({{"BatchRunId", "r"}, {"batchRunId", nullptr}})}), reader + "missing field `batchRunId`"},
      {R"({"payloads":[["result","r","i","a","o","c","t",null,null,"p","b","m","1:1"]]})",
       reader + "invalid length 13, expected struct SendToSingleFramePayload with 14 elements"},
      {R"({"payloads":[7]})", reader + "invalid type: integer `7`, expected struct SendToSingleFramePayload"},
      {payloads({payload({{"batchRunId", "   "}})}), "发送到单帧失败：批次 ID不能为空"},
      {payloads({payload({{"batchItemId", ""}, {"backend", ""}})}), "发送到单帧失败：条目 ID不能为空"},
      {payloads({payload({{"backend", ""}, {"sendMode", "Original"}})}), "发送到单帧失败：未知发送模式 Original"},
      {payloads({payload({{"imageSize", " "}})}), "发送到单帧失败：图片尺寸不能为空"},
      {payloads({payload({{"batchRunId", "gone2"}, {"outputTargetPath", "t.png"}})}),
       "发送到单帧失败：无法解析输出目录"},
      {payloads({payload({{"batchItemId", "../../x"}})}), "创建单帧暂存目录失败: Invalid argument (os error 22)"},
      {payloads({payload({{"batchRunId", ".."}})}), "创建单帧暂存目录失败: Invalid argument (os error 22)"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(error("create_single_frame_tasks_from_batch", args), text) << args;
  // Ids that are no plain folder name, as run or as item: nothing is created anywhere.
  for (const char* id : {".", "..", "a/b", "../../x", "/abs", "a\x01b", "a\x7f"}) {
    for (const char* key : {"batchRunId", "batchItemId"}) {
      EXPECT_EQ(error("create_single_frame_tasks_from_batch", payloads({payload({{key, id}})})),
                "创建单帧暂存目录失败: Invalid argument (os error 22)")
          << key << " " << id;
    }
  }
  // The snapshots were taken before the refusals, so this covers all of them at once, and stray
  // staging folders would show up as well as rows.
  EXPECT_EQ(dump(), rows);
  EXPECT_EQ(everything(), files);

  // The first payloads stay done when a later one fails.
  EXPECT_EQ(
      error("create_single_frame_tasks_from_batch",
            payloads({payload({{"batchItemId", "j1"}}), payload({{"batchItemId", "j2"}}), payload({{"model", ""}})})),
      "发送到单帧失败：模型不能为空");
  // There is no rollback across the list. Sending the whole list again is harmless for the
  // finished entries, as the same run, item and mode lead back to the existing tasks.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM single_frame_tasks WHERE source_batch_item_id IN ('j1', 'j2')"), "2");
}

// The helpers around a run are called directly here, without a service: placing the output file,
// reading images for upload, judging remembered sizes, and writing the outcome to the rows.
TEST_F(SingleFrameStore, RunSupportPlacesCandidatesAndTrustsOnlyCurrentSizes) {
  namespace sf = single_frame;
  const fs::path staging = dir().path() / "staging";
  fs::create_directories(staging);
  write_text_file(dir().path() / "result.PNG", "r1");
  auto moved = sf::move_candidate_file(dir().path() / "result.PNG", staging);
  ASSERT_TRUE(moved) << moved.error();
  const std::string name = moved->filename().string();
  // The name is built from the time in milliseconds, a number that starts at 0, and the source's
  // extension with its case kept, so "result.PNG" ends in "-0.PNG".
  EXPECT_TRUE(name.starts_with("candidate-") && name.ends_with("-0.PNG")) << name;
  EXPECT_EQ(read_text_file(*moved), "r1");
  EXPECT_FALSE(fs::exists(dir().path() / "result.PNG"));
  // A name taken in the same millisecond is never replaced: the next number is used; with none free, the source
  // stays where it was.
  const auto at_42 = [] { return std::int64_t{42}; };
  write_text_file(staging / "candidate-42-0.jpg", "taken");
  write_text_file(staging / "candidate-42-1.jpg", "taken");
  write_text_file(dir().path() / "noext", "r2");
  auto second = sf::move_candidate_file(dir().path() / "noext", staging, at_42);
  ASSERT_TRUE(second) << second.error();
  // Numbers 0 and 1 are taken, so 2 is used. A source without an extension is given .jpg.
  EXPECT_EQ(*second, staging / "candidate-42-2.jpg");
  EXPECT_EQ(read_text_file(*second), "r2");
  EXPECT_EQ(read_text_file(staging / "candidate-42-1.jpg"), "taken");
  // Number 2 was used just above, so filling 3 to 999 leaves none of the thousand names free, and
  // the next move has to give up.
  for (int i = 3; i < 1000; ++i) write_text_file(staging / ("candidate-42-" + std::to_string(i) + ".jpg"), "taken");
  write_text_file(dir().path() / "late", "r3");
  auto full = sf::move_candidate_file(dir().path() / "late", staging, at_42);
  ASSERT_FALSE(full);
  // The text carries two errors, one for the move and one for the copy tried in its place. The
  // source must survive the failure, as it may be the only copy of a generated image.
  EXPECT_EQ(full.error(), "移动候选图失败: File exists (os error 17); File exists (os error 17)");
  EXPECT_EQ(read_text_file(dir().path() / "late"), "r3");
  // A file already in the staging folder moves to a fresh name (or stays, within the same millisecond).
  const auto again = sf::move_candidate_file(*moved, staging);
  ASSERT_TRUE(again);
  EXPECT_EQ(read_text_file(*again), "r1");
  auto missing = sf::move_candidate_file(dir().path() / "none.png", staging);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "移动候选图失败: No such file or directory (os error 2); No such file or directory (os error 2)");

  // Across file systems (when /dev/shm is one of its own): an exclusive copy, then the source goes.
  const fs::path shm = fs::path("/dev/shm") / ("marlix-sf-" + std::to_string(::getpid()));
  std::error_code ec;
  // Where /dev/shm is absent or cannot be written, creating the folder fails with an error code
  // and this part is skipped, so the test does not depend on the machine.
  if (fs::create_directories(shm, ec) && fs::status(shm).type() == fs::file_type::directory) {
    write_text_file(shm / "far.webp", "far");
    auto far = sf::move_candidate_file(shm / "far.webp", staging);
    ASSERT_TRUE(far) << far.error();
    EXPECT_TRUE(far->filename().string().ends_with(".webp"));
    EXPECT_EQ(read_text_file(*far), "far");
    EXPECT_FALSE(fs::exists(shm / "far.webp"));
    // This folder is outside the test's own directory, so it has to be removed by hand.
    fs::remove_all(shm);
  }

  // Images read for upload: regular files only, the name and type from the path.
  DiscardDiagnostics quiet;
  // The bytes are the word "taken" and no picture, yet the type is image/jpeg: it comes from the
  // .jpg extension and the content is not inspected.
  auto image = sf::read_upload_image(quiet, staging / "candidate-42-1.jpg", "single-main-reference");
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->bytes, "taken");
  EXPECT_EQ(image->mime_type, "image/jpeg");
  EXPECT_EQ(image->file_name, "candidate-42-1.jpg");
  const fs::path fifo = dir().path() / "fifo.png";
  // Opening a FIFO for reading normally waits until a writer appears, so a reader that did not
  // insist on regular files could hang here instead of returning an error.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(sf::read_upload_image(quiet, fifo, "x").error(), "读取图片失败: Invalid argument (os error 22)");
  EXPECT_EQ(sf::read_upload_image(quiet, dir().path() / "none.png", "x").error(),
            "读取图片失败: No such file or directory (os error 2)");

  write_text_file(staging / "out.png", "p");
  write_text_file(staging / "out.jpg", "j");
  // Both out.png and out.jpg exist and the .jpg is chosen, so the extensions are tried in a fixed
  // order. Without a match the result is empty and not an error.
  EXPECT_EQ(sf::find_candidate_output(staging, "out"), staging / "out.jpg");
  EXPECT_FALSE(sf::find_candidate_output(staging, "nothing"));

  sf::SingleFrameTaskDto t;
  t.id = "t";
  const struct {
    std::optional<std::int64_t> version, w, h;
    bool trusted;
  } sizes[] = {{2, 1024, 768, true},         {1, 1024, 768, false}, {2, 0, 768, false},
               {2, 4'294'967'296, 1, false}, {2, -1, 768, false},   {2, std::nullopt, 768, false},
               {std::nullopt, 1, 1, false}};
  // A remembered size is used only if the cache version is 2 and both sides are present, above
  // zero and within range: 4294967296 is one more than 32 unsigned bits can hold. Any failure
  // gives no size at all, never half of one.
  for (const auto& c : sizes) {
    t.upload_cache_version = c.version;
    t.input_image_upload_width = c.w;
    t.input_image_upload_height = c.h;
    EXPECT_EQ(sf::trusted_upload_size(t).has_value(), c.trusted) << c.w.value_or(-9);
  }
  // A staging path of blanks counts as absent and leads to the default folder below the data
  // folder. A path with any other text is taken exactly as stored, trailing blank included.
  t.staging_dir = "   ";
  EXPECT_EQ(sf::resolve_single_frame_staging_dir(core(), t).value(),
            dir().path() / "data" / "single_frame" / "t" / "candidates");
  t.staging_dir = "/s/x ";
  EXPECT_EQ(sf::resolve_single_frame_staging_dir(core(), t).value(), fs::path("/s/x "));
  t.staging_dir.reset();
  // The id is part of the path only when the default folder is used, so the stored staging path is
  // cleared first to bring the check on the id into play.
  t.id = "../t";
  EXPECT_EQ(sf::resolve_single_frame_staging_dir(core(), t).error(),
            "创建单帧暂存目录失败: Invalid argument (os error 22)");

  // The writers: absent sizes clear the columns; an empty upload list is stored as "[]".
  exec(
      "INSERT INTO single_frame_tasks (id, source_type, status, input_image_url, input_image_upload_width, "
      "upload_cache_version, reference_uploads_json) VALUES ('w', 'blank', 'generating', 'u', 5, 2, NULL)");
  auto c = connect();
  // Every absent argument clears its column instead of keeping the old value: URL, width and
  // version were planted, and the expected text shows three dashes for them between the status and
  // the message.
  ASSERT_TRUE(sf::mark_single_frame_task_failed(c, "w", "坏了", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt));
  EXPECT_EQ(scalar("SELECT status || COALESCE(input_image_url, '-') || COALESCE(input_image_upload_width, '-') || "
                   "COALESCE(upload_cache_version, '-') || error_message FROM single_frame_tasks WHERE id = 'w'"),
            "failed---坏了");
  ASSERT_TRUE(sf::save_reference_uploads(c, "w", {}));
  EXPECT_EQ(scalar("SELECT reference_uploads_json FROM single_frame_tasks WHERE id = 'w'"), "[]");
  // Completing the same row that has just failed shows that success removes the old error message,
  // which the page would otherwise go on showing beside the new image.
  ASSERT_TRUE(sf::mark_single_frame_task_completed(c, "w", "/cand.png", std::string("u2"), std::nullopt,
                                                   upload::PixelSize{3, 4}, std::nullopt, 2, "/stage"));
  // The status is not set on the row, so the "generated" seen below is what a new candidate starts
  // with.
  sf::NewCandidateRow row;
  row.id = "nc";
  row.task_id = "w";
  row.path = "/cand.png";
  row.credits_cost = 1.5;
  ASSERT_TRUE(sf::insert_single_frame_candidate(c, row));
  const Value w = task("w");
  EXPECT_EQ(w["status"], "completed");
  EXPECT_EQ(w["inputImageUploadHeight"], 4);
  EXPECT_EQ(w["stagingDir"], "/stage");
  EXPECT_EQ(w["errorMessage"], nullptr);
  EXPECT_EQ(w["candidates"][0]["status"], "generated");
  EXPECT_EQ(w["candidates"][0]["creditsCost"], 1.5);

  // The candidate's params are the task's settings in their stored form, readable back.
  auto loaded = sf::load_single_frame_task(c, "w");
  ASSERT_TRUE(loaded && *loaded);
  const auto params = sf::candidate_params_json(**loaded);
  ASSERT_TRUE(params);
  EXPECT_TRUE(sf::parse_candidate_params(*params).has_value());

  // The lifecycle event: keys sorted, absent error as null.
  sf::emit_single_frame_event(core().host, "task_failed", **loaded, "失败");
  // The cast relies on the fixture's core having a recording host, which keeps emitted events for
  // inspection.
  const auto events = static_cast<RecordingHost&>(core().host).events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second,
            R"({"errorMessage":null,"message":"失败","status":"completed","taskId":"w","type":"task_failed"})");
}

}  // namespace
}  // namespace marlix::testing
