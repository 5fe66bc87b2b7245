// The view's web context: persistent data folders (web storage survives a restart), the page and asset schemes,
// the bridge script and message handler, and the navigation policy that keeps the view on the page's origin.
#include <cstring>

#include "shell/common/opener_scope.hpp"
#include "shell/common/permissions.hpp"
#include "shell/gtk/shell.hpp"

namespace marlix::gtk_shell {

// Runs before the page's own scripts and gives them window.__marlix, frozen and not redefinable,
// so page code cannot swap it; a second run returns at the first check. Left-out args are sent as
// {}, while null stays null. Failures reach the caller as plain strings, not Error objects. A
// reply of 9007199254740993 comes unchanged from invokeText, but invoke parses it to
// 9007199254740992.
const char* const kBridgeScript = R"JS((() => {
  if (window.__marlix) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.marlix;
  if (!handler) return;
  const errorText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));
  // The reply is the value's JSON text as the core wrote it; invokeText hands it over unparsed, for callers that
  // keep numbers JSON.parse would round.
  const invokeText = async (cmd, args) => {
    try {
      return await handler.postMessage(JSON.stringify({ cmd, args: args === undefined ? {} : args }));
    } catch (e) {
      throw errorText(e);
    }
  };
  const invoke = async (cmd, args) => JSON.parse(await invokeText(cmd, args));
  // The listeners live in the page's event hub (page/src/ipc/event-hub.ts), the one both of the page's transports
  // use; the page attaches it when it starts (again when the development server reloads its code). Until then no
  // one can be listening, and an event goes nowhere.
  let hub = null;
  const attach = (h) => {
    hub = h;
  };
  const listen = (name, cb) => (hub ? hub.listen(name, cb) : Promise.reject('the page has not attached its event hub'));
  const emit = (name, payloadText) => {
    if (hub) hub.deliver(name, JSON.parse(payloadText));
  };
  Object.defineProperty(window, '__marlix', {
    value: Object.freeze({ transport: 'window', invoke, invokeText, listen, attach, _emit: emit }),
    writable: false,
    configurable: false,
  });
})();)JS";

namespace {

void on_page_scheme(WebKitURISchemeRequest* request, gpointer self) {
  serve_page_request(*static_cast<Shell*>(self), request);
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self) {
  serve_asset_request(*static_cast<Shell*>(self), request);
}

// The page's postMessage promise settles through reply, not through the return value; TRUE only
// tells WebKit that the message has been taken.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Shell*>(self)->handle_page_message(value, reply);
  return TRUE;
}

// Navigations stay on the page's origin. Links the user follows to web, mail or telephone addresses go to the
// system's handler; anything else (a dropped file, a redirect, a script leading the view away) is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer self) {
  auto& shell = *static_cast<Shell*>(self);
  // Other decisions, such as those on responses, get FALSE and so fall to WebKit's default
  // handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A missing address becomes an empty target, so that std::string is never built from null.
  const std::string target = uri ? uri : "";
  // The pass is asked for only when the target is off the page's origin, because || stops at the
  // first true side. A new-window request never enters this branch, even for the page's own
  // origin, so no second view is opened.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (shell::is_page_origin(target, shell.context().dev_origin) || shell.take_foreign_navigation_pass())) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  const bool followed_link =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // Handing the link to the system does not end the decision: control goes on to the refusal
  // below, so the view stays where it is whether or not the opening worked.
  if (followed_link && shell::check_open_url(target)) {
    if (auto st = shell.open_url(target); !st) g_warning("opening %s failed: %s", target.c_str(), st.error().c_str());
  }
  // Reached also for links that were opened outside, since the view itself did not follow them.
  shell.note_refused_navigation();
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Committed is the point where the new document replaces the old one. At the earlier load events
// the old page can still stay, for instance when the navigation is refused, and its listeners must
// then be kept.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document has none of the old one's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(self)->page_reloaded();
}

}  // namespace

// Builds the context first, then the content manager with script and handler, then the view,
// because the view takes both only at construction. The shell's address is given to every callback
// without a reference or a destroy notice, so the shell must outlive the view and the context. The
// caller receives the view with its floating reference and, through context_out, the context's own
// reference to release.
WebKitWebView* create_page_view(Shell& shell, const std::filesystem::path& data_dir,
                                const std::filesystem::path& cache_dir, WebKitWebContext** context_out) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager.
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, "marlix", on_page_scheme, &shell, nullptr);
  webkit_web_context_register_uri_scheme(context, "marlix-asset", on_asset_scheme, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure keeps content of these schemes from being treated as mixed content; CORS-enabled lets a
  // page on one origin, such as the development server's, send cross-origin requests to them.
  for (const char* scheme : {"marlix", "marlix-asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string page_pattern = std::string(shell::kPageOrigin) + "/*";
  // A null-terminated list with room for two patterns: without a development origin allow[1] stays
  // null and ends the list after the page's own pattern.
  const char* allow[] = {page_pattern.c_str(), nullptr, nullptr};
  // Declared outside the if because allow keeps only a pointer into it, which must stay valid
  // until the script is created.
  std::string dev_pattern;
  if (!shell.context().dev_origin.empty()) {
    dev_pattern = shell.context().dev_origin + "/*";
    allow[1] = dev_pattern.c_str();
  }
  // Top frame only, so an embedded frame gets no bridge, and at document start, so that
  // window.__marlix exists before the page's first script looks for it.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so that no early message finds nobody listening.
  g_signal_connect(content, "script-message-with-reply-received::marlix", G_CALLBACK(on_script_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "marlix", nullptr);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The view now keeps the content manager alive; the context is not released here because its
  // reference goes to the caller.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_html5_local_storage(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Needs both the automation context and the environment variable; either alone leaves the
  // console output off.
  if (shell.context().automation && g_getenv("MARLIX_TEST_CONSOLE")) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  *context_out = context;
  return view;
}

}  // namespace marlix::gtk_shell
