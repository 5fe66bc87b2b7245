// The remembered log-in token and other named secrets in the Secret Service (libsecret), asynchronously on the
// GTK main context. There is no clear-text fallback: without a Secret Service a store simply fails.
#include <libsecret/secret.h>

#include "core_state/build_config.hpp"
#include "json/writer.hpp"
#include "shell/gtk/shell.hpp"

namespace marlix::gtk_shell {
namespace {

// The schema is static because the asynchronous calls may still use it after the starting function
// has returned. Items are told apart by the one string attribute "account"; the null entry ends
// the attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      build_config::kAppIdentifier,
      SECRET_SCHEMA_NONE,
      {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

// Takes over the error: its message is copied into the text before g_clear_error frees it. A null
// error gives "unknown error".
commands::Answer failure(const char* what, GError* error) {
  std::string text = std::string(what) + ": " + (error ? error->message : "unknown error");
  g_clear_error(&error);
  return {false, text};
}

// Takes back the Respond allocated by credential_get, so it is freed on each return path. A name
// with nothing stored is no failure: secret and error are both null, and the answer is the JSON
// text null.
void on_lookup(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<shell::Respond> respond(static_cast<shell::Respond*>(data));
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_finish(result, &error);
  if (error) return (*respond)(failure("读取系统凭据失败", error));
  (*respond)({true, secret ? json::quote(secret) : "null"});
  if (secret) secret_password_free(secret);
}

void on_stored(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<shell::Respond> respond(static_cast<shell::Respond*>(data));
  GError* error = nullptr;
  if (!secret_password_store_finish(result, &error)) return (*respond)(failure("保存系统凭据失败", error));
  (*respond)({true, "null"});
}

void on_cleared(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<shell::Respond> respond(static_cast<shell::Respond*>(data));
  GError* error = nullptr;
  secret_password_clear_finish(result, &error);  // FALSE with no error: there was nothing to remove
  if (error) return (*respond)(failure("删除系统凭据失败", error));
  (*respond)({true, "null"});
}

}  // namespace

// The callback must outlive this call, so a heap copy travels as user data and on_lookup deletes
// it. The last nullptr ends the variadic attribute list.
void Shell::credential_get(std::string name, shell::Respond respond) {
  secret_password_lookup(schema(), nullptr, on_lookup, new shell::Respond(std::move(respond)), "account", name.c_str(),
                         nullptr);
}

// The product name is only the label a keyring program shows; lookups go by account. Storing under
// an account that already exists in the collection replaces its secret.
void Shell::credential_set(std::string name, std::string value, shell::Respond respond) {
  secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, context_.product_name.c_str(), value.c_str(), nullptr,
                        on_stored, new shell::Respond(std::move(respond)), "account", name.c_str(), nullptr);
}

// Deleting a name that was never stored also answers with success, since on_cleared looks at the
// error and not at the returned boolean.
void Shell::credential_delete(std::string name, shell::Respond respond) {
  secret_password_clear(schema(), nullptr, on_cleared, new shell::Respond(std::move(respond)), "account", name.c_str(),
                        nullptr);
}

}  // namespace marlix::gtk_shell
