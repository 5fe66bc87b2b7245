// Credentials never reach the log: by key name, by remembered value, and after "Bearer ".
#include <gtest/gtest.h>

#include "diagnostics/redaction.hpp"
#include "diagnostics_fixture.hpp"
#include "json/builders.hpp"

namespace marlix::diagnostics {
namespace {

using testing::DiagnosticsCore;
using testing::without_stamps;

TEST(Redaction, CredentialKeysByName) {
  // Camel case, underscores, hyphens and capitals all occur, so the match may depend on neither
  // letter case nor one separator. The key is streamed into the failure, since all names share one
  // assertion.
  for (const char* key :
       {"token", "Authorization", "apiKey", "api_key", "xais_service_key", "ai521_api_key", "image_host_api_key",
        "toapis_api_key", "nb_session_token", "X-Api-Key", "password", "client_secret", "Cookie"}) {
    EXPECT_TRUE(is_credential_key(key)) << key;
  }
  // Near misses that a plain substring search would wrongly redact: max_tokens and has_token_x
  // contain token, keyword and key_count contain key. Their values are useful in a log and have to
  // stay readable.
  for (const char* key : {"task_id", "has_token_x", "max_tokens", "keyword", "key_count", "backend", "message",
                          "cloud_server", "attachment"}) {
    EXPECT_FALSE(is_credential_key(key)) << key;
  }
}

TEST(Redaction, TextsLoseRememberedSecretsAndBearerCredentials) {
  SecretRedactor r;
  r.remember("sk-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKL");
  r.remember("0123456789abcdef0123456789abcdef");
  r.remember("abc");  // too short to be a credential: left alone
  struct Case {
    std::string in;
    std::string out;
  };
  // A remembered value is replaced wherever it stands, so the first row keeps &x=1 behind the key.
  // After Bearer, in the three spellings shown, the credential runs up to the comma or line end,
  // and the blanks before it are kept. A final Bearer with nothing behind it stays as it is.
  const std::vector<Case> cases = {
      {"POST https://h/api?key=0123456789abcdef0123456789abcdef&x=1", "POST https://h/api?key=[redacted]&x=1"},
      {"401: sk-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKL invalid", "401: [redacted] invalid"},
      {"Authorization: Bearer eyJhbGciOi.xyz, next", "Authorization: Bearer [redacted], next"},
      {"bearer   tok-1\nBEARER tok-2", "bearer   [redacted]\nBEARER [redacted]"},
      {"abc abc 上传失败 Bearer", "abc abc 上传失败 Bearer"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.redact_text(c.in), c.out) << c.in;
}

// End to end: what a careless caller might log, decrypted from the file.
TEST(Redaction, TheRunFileHoldsNoCredential) {
  DiagnosticsCore t;
  const std::string token = "tok_5f1c9a0e7b2d4c6a8e0f1a3b5c7d9e1f";
  const std::string service_key = "xk0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL";
  const std::string host_key = "0123456789abcdef0123456789abcdef";
  // The test registers these two by value but not token, which leaves its key name and the word
  // Bearer to give it away.
  remember_secret(t.core->diagnostics, service_key);
  remember_secret(t.core->diagnostics, host_key);
  start_diagnostics_run(t.core->diagnostics, t.core->settings.dirs,
                        json::sorted_object({{"cloud_server", "http://127.0.0.1:1"}, {"token", token}}));
  // Each detail takes another path: a flag that must survive, a credential key inside a nested
  // object, a remembered value inside an address, a credential key inside an array, and a null
  // under a credential key, which stays null.
  record_event(
      t.core->diagnostics, "error", "server_generation_failed", "请求失败: Authorization: Bearer " + token,
      json::sorted_object({{"has_token", true},
                           {"headers", json::sorted_object({{"Authorization", "Bearer " + token}})},
                           {"url", "https://img.example/api/1/upload?key=" + host_key},
                           {"keys", json::Value::array({json::sorted_object({{"xais_service_key", service_key}})})},
                           {"apiKey", nullptr}}));
  t.flush();
  const std::string plain = t.decrypt(*t.core->diagnostics.current_file());
  for (const auto& secret : {token, service_key, host_key}) EXPECT_EQ(plain.find(secret), std::string::npos);
  EXPECT_EQ(
      without_stamps(plain),
      R"({"event":"run_started","level":"info","summary":{"cloud_server":"http://127.0.0.1:1","token":"[redacted]"},"ts":0})"
      "\n"
      R"({"details":{"apiKey":null,"has_token":true,"headers":{"Authorization":"[redacted]"},"keys":[{"xais_service_key":"[redacted]"}],"url":"https://img.example/api/1/upload?key=[redacted]"},"event":"server_generation_failed","level":"error","message":"请求失败: Authorization: Bearer [redacted]","ts":0})");
}

}  // namespace
}  // namespace marlix::diagnostics
