// The history file taken apart without parsing: only texts in exactly the writer's form are taken, and every text
// taken reads as a valid history that writes back byte for byte the same; anything else is left to the reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canvas/document.hpp"
#include "canvas/history_text.hpp"
#include "canvas/store.hpp"
#include "json/record.hpp"
#include "support/text.hpp"

namespace marlix::canvas {
namespace {

// Entries with what the writer escapes, numbers of every kind the scan takes, nesting, sizes and defaults.
const char* const kEntries[] = {
    R"({"v":"marlix-canvas.v0","id":"c1","title":"t \"引\\号\" \n\t\u0001","nodes":[{"id":"n1","kind":"text",)"
    R"("params":{"a":[1,-2,0,2.5,-0.0,0.0001,123456789012345.0,9007199254740991],"b":{"x":null,"y":true,"z":false},)"
    R"("text":"猫"},"position":{"x":100.0,"y":-0.5},"size":{"width":240.0,"height":160.25}},{"id":"n2","kind":"x",)"
    R"("params":{},"position":{"x":0.0,"y":0.1}}],"edges":[{"id":"e1","from":{"node":"n1","port":"text"},)"
    R"("to":{"node":"n2","port":"prompt"}}],"assets":[{"id":"a","kind":"image","src":"/x.png"}],)"
    R"("variables":[{"name":"v","default":{"a":[1],"b":"x"}},{"name":"w"}],"created_at":"2026-01-01T00:00:00Z",)"
    R"("updated_at":"2026-01-02T00:00:00Z"})",
    R"({"v":"other","id":"c1","title":"","nodes":[],"edges":[],"assets":[],"variables":[]})",
};

std::string history_of(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]";
}

// What the store would write for the text after reading it whole; none when the reader refuses it.
std::optional<std::string> rewritten(const std::string& text) {
  auto list = json::read_whole<std::vector<CanvasDocument>>(text);
  if (!list) return std::nullopt;
  std::vector<std::string> entries;
  for (const auto& doc : *list) entries.push_back(canvas_history_entry_text(doc));
  return history_of(entries);
}

TEST(CanvasHistoryText, TheWritersFormIsTakenApartAsItStands) {
  const std::vector<std::string> entries(std::begin(kEntries), std::end(kEntries));
  for (std::size_t n = 0; n <= entries.size(); ++n) {
    const std::vector<std::string> some(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string text = history_of(some);
    ASSERT_EQ(rewritten(text), text) << "the fixture is the writer's own form";
    const auto taken = canonical_history_entries(text);
    ASSERT_TRUE(taken.has_value()) << text;
    EXPECT_EQ(std::vector<std::string>(taken->begin(), taken->end()), some);
  }
}

TEST(CanvasHistoryText, OtherFormsAreLeftToTheReader) {
  const std::string e = kEntries[1];
  const auto with = [&e](const std::string& from, const std::string& to) {
    std::string s = e;
    s.replace(s.find(from), from.size(), to);
    return "[" + s + "]";
  };
  struct Case {
    std::string text;
    bool valid;  // whether the reader takes it (and so the store rewrites it in its own form)
  };
  const Case cases[] = {
      {"[" + e + "]\n", true},                                                 // a final line break
      {"[ " + e + "]", true},                                                  // white space
      {with(R"("title":"")", R"("title":"","extra":1)"), true},                // an unknown key
      {with(R"("v":"other","id":"c1")", R"("id":"c1","v":"other")"), true},    // keys in another order
      {with(R"("variables":[])", R"("variables":[],"created_at":"")"), true},  // an empty time is left out
      {with(R"("title":"")", R"("title":"\u00e9")"), true},                    // an escape the writer does not make
      {with(R"("title":"")", R"("title":"\/")"), true},
      {with(R"("nodes":[])", R"("nodes":[{"id":"n","kind":"k","params":{},"position":{"x":1,"y":2.0}}])"), true},
      {with(R"("nodes":[])", R"("nodes":[{"id":"n","kind":"k","params":{},"position":{"x":1e2,"y":2.0}}])"), true},
      {with(R"("nodes":[])", R"("nodes":[{"id":"n","kind":"k","params":{},"position":{"x":1.50,"y":2.0}}])"), true},
      {with(R"("nodes":[])", R"("nodes":[{"id":"n","kind":"k","params":{},"position":{"x":0.000001,"y":2.0}}])"), true},
      {with(R"("nodes":[])", R"("nodes":[{"id":"n","kind":"k","params":{},"position":{"x":0.1,"y":2.0},"size":null}])"),
       true},
      {with(R"("nodes":[])", R"("nodes":[{"id":"n","kind":"k","params":{"b":1,"a":2},"position":{"x":0.1,"y":2.0}}])"),
       true},
      {with(R"("nodes":[])", R"("nodes":[{"id":"n","kind":"k","params":{"a":-0},"position":{"x":0.1,"y":2.0}}])"),
       true},
      {with(R"("variables":[])", R"("variables":[{"name":"v","default":null}])"), true},
      {"[" + e + "," + e + "]x", false},                             // trailing characters
      {"[" + e, false},                                              // cut short
      {with(R"("title":"")", R"("title":"a","title":"b")"), false},  // a key twice
      {with(R"("title":"")", R"("title":1)"), false},                // a wrong type
      {with(R"(,"edges":[])", ""), false},                           // a missing field
      {with(R"("nodes":[])", R"("nodes":[{"id":"n","kind":"k","params":null,"position":{"x":0.1,"y":2.0}}])"), false},
      {with(R"("nodes":[])", R"("nodes":[{"id":"n","kind":"k","params":{"a":)" + std::string(123, '[') +
                                 std::string(123, ']') + R"(},"position":{"x":0.1,"y":2.0}}])"),
       false},  // 128 levels
      {"", false},
      {"\xEF\xBB\xBF[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(canonical_history_entries(c.text).has_value()) << c.text;
    EXPECT_EQ(rewritten(c.text).has_value(), c.valid) << c.text;
  }
  // Bytes that are no UTF-8 (an overlong form, a surrogate, past U+10FFFF, a sequence cut short) are the reader's
  // to refuse, also inside a text.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE7\x8C", "\x80"}) {
    const std::string text = with(R"("title":"")", R"("title":"a)" + std::string(bad) + R"(b")");
    EXPECT_FALSE(canonical_history_entries(text).has_value()) << text;
    EXPECT_FALSE(text::is_valid_utf8(text));
  }
  EXPECT_TRUE(canonical_history_entries(with(R"("title":"")", "\"title\":\"\xF0\x9F\x90\x88 \xE7\x8C\xAB\"")));
}

// Every change of one byte of the writer's form is either refused by the scan or still the writer's form: the scan
// never takes a text that reads otherwise than it stands, or not at all.
TEST(CanvasHistoryText, NoChangedByteIsTakenUnlessTheTextIsStillTheWritersForm) {
  const std::string text = history_of({kEntries[0], kEntries[1]});
  const std::string bytes = "\"\\{}[],:.-+0159eEnutlf \x01x\x80\xBF\xC3\xE7\xED\xF4";
  int taken = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (const char b : bytes) {
      for (const bool insert : {false, true}) {
        std::string changed = text;
        if (insert) {
          changed.insert(at, 1, b);
        } else {
          if (changed[at] == b) continue;
          changed[at] = b;
        }
        if (!canonical_history_entries(changed)) continue;
        ++taken;
        EXPECT_TRUE(text::is_valid_utf8(changed)) << "taken at " << at << ": " << changed;
        EXPECT_EQ(rewritten(changed), changed) << "taken at " << at << ": " << changed;
      }
    }
  }
  EXPECT_GT(taken, 0) << "some changes (a digit, a letter in a text) are still the writer's form";
}

}  // namespace
}  // namespace marlix::canvas
