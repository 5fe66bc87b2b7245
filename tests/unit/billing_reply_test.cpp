// The reader of the server's reply to a billing request: the object and two-value array forms, and what it refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "generation_client/billing_reply.hpp"

namespace marlix::testing {
namespace {

// A repeated key refuses the body even when the key is unknown: `x` twice fails, while a single
// unknown `other` is passed over.
TEST(BillingReply, ObjectOrTwoElementArrayAndNothingElse) {
  struct Case {
    const char* body;
    bool ok;
    // Null and absent both read as nullopt. Rows with `ok` false leave these empty, and they are
    // never compared.
    std::optional<std::string> id;
    std::optional<double> cost;
  } cases[] = {
      {R"({"task_id":"t-1","credits_cost":2,"other":[1]})", true, "t-1", 2.0},
      {R"(["t-2", 0.5])", true, "t-2", 0.5},
      {R"({"task_id":null})", true, std::nullopt, std::nullopt},
      {R"({"task_id":5,"credits_cost":1})", false, {}, {}},
      {R"({"task_id":"t","credits_cost":"1"})", false, {}, {}},
      {R"({"task_id":"t","task_id":"u"})", false, {}, {}},
      {R"({"x":1,"x":2,"task_id":"t"})", false, {}, {}},
      {R"(["t"])", false, {}, {}},
      {R"(["t",1,2])", false, {}, {}},
      {"{\"task_id\":\"t\"} \t\r\n", true, "t", std::nullopt},
      {R"({"task_id":"t"} x)", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = billing::parse_billing_task_response(c.body);
    // A mismatch ends the test here, so `r` is not dereferenced below without a value; the error
    // is read only when there is one.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (!c.ok) continue;
    EXPECT_EQ(r->task_id, c.id);
    EXPECT_EQ(r->credits_cost, c.cost);
  }
}

}  // namespace
}  // namespace marlix::testing
