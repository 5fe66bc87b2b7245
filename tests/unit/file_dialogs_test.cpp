// The three picker commands through the dispatcher, with the dialog answered by the test host.
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "lib/file_pickers.hpp"
#include "test_core.hpp"

namespace marlix::lib {
namespace {

// Runs one command with an empty object as payload and blocks until its reply arrives. The lambda
// holds done by reference, so returning before the future is ready would leave it dangling; get()
// prevents that.
commands::Answer call(testing::TestCore& t, const std::string& name) {
  const commands::Dispatcher dispatcher(commands::command_table());
  std::promise<commands::Answer> done;
  auto reply = std::make_shared<commands::Reply>([&](commands::Answer a) { done.set_value(std::move(a)); });
  EXPECT_EQ(dispatcher.dispatch(t.core, commands::Call{name, commands::Payload::of(json::Value::object()), reply}),
            commands::Dispatched::Handled);
  // Gives up this function's own reference before the wait, so that from here on the reply lives
  // only as long as the command side holds it.
  reply.reset();
  return done.get_future().get();
}

DialogAnswer chose(std::vector<std::filesystem::path> paths) {
  return DialogAnswer{std::move(paths), false};
}

TEST(FileDialogs, AnswersAndCancels) {
  testing::TestCore t;
  struct Case {
    const char* command;
    DialogAnswer answer;
    const char* reply;
  } cases[] = {
      {"select_directory", chose({"/data/输入"}), R"("/data/输入")"},
      {"select_directory", {}, "null"},
      {"select_image_file", chose({"/a/photo.JPG"}), R"("/a/photo.JPG")"},
      {"select_image_file", {}, "null"},
      {"select_image_file", DialogAnswer{{}, true}, "null"},
      {"select_image_files", chose({"/a/2.png", "/a/1.png"}), R"(["/a/2.png","/a/1.png"])"},
      {"select_image_files", {}, "[]"},
      // A name that is not valid UTF-8 is answered with U+FFFD in its place.
      {"select_image_file", chose({std::string("/a/b\xff.png")}), "\"/a/b\xEF\xBF\xBD.png\""},
  };
  for (auto& c : cases) {
    // The answer has to be queued before the call, because call() does not return until the
    // command has replied.
    t.host.queue_dialog_answer(c.answer);
    const auto a = call(t, c.command);
    EXPECT_TRUE(a.ok) << c.command;
    EXPECT_EQ(a.text, c.reply) << c.command;
  }
  const auto requests = t.host.dialog_requests();
  // One request per case, in table order, so index 0 is the folder picker, 2 the single image and
  // 5 the image list. The assertion stops the test before a short vector is indexed.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].mode, DialogRequest::Mode::PickFolder);
  EXPECT_TRUE(requests[0].filters.empty());
  EXPECT_EQ(requests[2].mode, DialogRequest::Mode::OpenFile);
  EXPECT_EQ(requests[5].mode, DialogRequest::Mode::OpenFiles);
  for (std::size_t i : {2u, 5u}) {
    ASSERT_EQ(requests[i].filters.size(), 1u);
    EXPECT_EQ(requests[i].filters[0].name, "Images");
    EXPECT_EQ(requests[i].filters[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));
  }
}

}  // namespace
}  // namespace marlix::lib
