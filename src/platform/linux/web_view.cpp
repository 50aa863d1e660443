// The web view: persistent website data, the app's own URI scheme serving the embedded assets,
// the navigation policy (nothing but the app origin), and the page lifecycle.
#include <string>

#include "core/known_folders.h"
#include "platform/linux/desktop_app.h"

namespace orvelo::platform {
namespace {

// Requests whose path begins with this go to the app's invoke handler instead of the embedded
// assets. The trailing slash is part of the match, so what follows it is passed on without a
// leading slash.
constexpr std::string_view kInvokePrefix = "/__orvelo/invoke/";

// substr clamps to the length of `s`, so a string shorter than the prefix compares unequal instead
// of reading past its end: "ab" against "abc" gives false.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Takes `bytes`.
void respond(WebKitURISchemeRequest* request, guint status, const char* reason, GBytes* bytes, const std::string& mime,
             const std::string& csp, const std::string& allow_origin = {}) {
  // The size is read while this function still holds its reference to `bytes`, which is given up
  // two lines below.
  const gint64 size = gint64(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so dropping ours here leaves them alive until
  // the stream is done. The response does the same for the stream after the next unref.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, reason);
  // The web view takes the bare MIME type; text assets are UTF-8 anyway.
  if (!mime.empty()) webkit_uri_scheme_response_set_content_type(response, mime.substr(0, mime.find(';')).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header keeps the full value. For "text/html; charset=utf-8" the response's content type
  // above was cut to "text/html", while this line still carries the charset.
  if (!mime.empty()) soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The overload below leaves `allow_origin` at its default, so answers made from a string carry
  // no such header. A caller that needs one must use the GBytes form.
  if (!allow_origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Serves a string body without copying its bytes. The string is moved into a heap object, and the
// GBytes points into that object and deletes it when its last reference goes. The heap object
// matters even for short strings, whose characters live inside the string itself and would vanish
// with a local one.
void respond(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body, const std::string& mime,
             const std::string& csp) {
  auto* owned = new std::string(std::move(body));
  respond(request, status, reason,
          g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                     owned),
          mime, csp);
}

// WebKit calls this for each request on the app's scheme, with the `app` pointer registered in
// create_web_view. The checks run in order: origin, requesting view, invoke path, then asset
// lookup, so neither an invoke call nor an asset is reached before the first two have passed.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
  auto& app = *static_cast<DesktopApp*>(p);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* path_c = webkit_uri_scheme_request_get_path(request);
  const std::string path = path_c ? path_c : "/";
  if (!starts_with(uri, app.context().origin() + "/") && uri != app.context().origin())
    return respond(request, 404, "Not Found", {}, "text/plain", {});
  if (webkit_uri_scheme_request_get_web_view(request) != app.view())
    return respond(request, 403, "Forbidden", {}, "text/plain", {});
  // For "/__orvelo/invoke/save" the handler receives "save". That is a view into the local `path`,
  // so it must not be kept after this function returns. This test precedes the asset lookup, so an
  // asset under the prefix could not be served.
  if (starts_with(path, kInvokePrefix)) return app.on_invoke_request(request, std::string_view(path).substr(kInvokePrefix.size()));
  auto asset = serve_embedded(app.context(), path);
  if (!asset) return respond(request, 404, "Not Found", {}, "text/plain", {});
  respond(request, 200, "OK", std::move(asset->body), asset->mime, asset->csp);
}

// TRUE tells WebKit that the decision was settled here; FALSE leaves it to WebKit's default
// handling. Each branch that returns TRUE must therefore have called use or ignore first.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer p) {
  auto& app = *static_cast<DesktopApp*>(p);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string_view u = uri ? uri : "";
      // Frames the page makes itself (about:blank, srcdoc) stay; every other origin is refused.
      if (app.context().is_page_uri(u) || u == "about:blank" || u == "about:srcdoc")
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // New windows are refused whatever their address, the app's own pages included. on_create
    // below also declines, by returning no widget.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Start is the one load event acted on, so the app drops its page state as the next load begins, a
// reload included, and not once the new page is already running.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<DesktopApp*>(p)->on_page_reset();
}

// When the web process dies, the page is gone without a new load having started, so
// on_load_changed cannot be relied on for the reset and it is made here. The app hears of the lost
// process first, then resets the page state.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED            ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                        : "was terminated";
  g_warning("the web process %s", why);
  static_cast<DesktopApp*>(p)->on_web_process_gone();
  static_cast<DesktopApp*>(p)->on_page_reset();
}

// The app's result goes straight back to WebKit, where TRUE means the message has been handled.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer p) {
  return static_cast<DesktopApp*>(p)->on_user_message(message);
}

// TRUE tells WebKit that the message is dealt with, so on_page_message takes on the duty of
// answering through `reply`.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
  static_cast<DesktopApp*>(p)->on_page_message(value, reply);
  return TRUE;
}

}  // namespace

// Builds the context before the view, since the view takes its context at construction. The caller
// gets the view unparented and, through `context_out`, the reference to the web context that is
// not released here. The handlers hold a plain pointer to `app` with no destroy notification, so
// `app` must outlive both objects.
WebKitWebView* create_web_view(DesktopApp& app, WebKitWebContext** context_out) {
  const AppContext& ctx = app.context();
  WebKitWebsiteDataManager* data = nullptr;
  // Without an app data directory the view still works, but on an ephemeral data manager: cookies
  // and local storage then last no longer than the session.
  if (auto dir = app_data_dir()) {
    const std::string base = (*dir / "webview").string();
    const std::string cache = (*dir / "webview-cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The scheme's handler and its security traits are set on the context before a view exists, so
  // the first load already finds them. Marking the scheme secure lets its pages count as a secure
  // context, and marking it CORS-enabled lets cross-origin requests to it take part in CORS.
  webkit_web_context_register_uri_scheme(web_context, ctx.scheme.c_str(), on_scheme_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, ctx.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ctx.scheme.c_str());
  // The bridge's web extension sits beside the program; without it the page calls by message alone.
  if (auto dir = app.resource_dir()) {
    const std::string ext = (*dir / "web-extensions").string();
    webkit_web_context_set_web_extensions_directory(web_context, ext.c_str());
    // The page origin is handed to the extensions as their start-up data. Web processes are given
    // this when they launch, so it has to be set before the view loads a page.
    webkit_web_context_set_web_extensions_initialization_user_data(web_context, g_variant_new_string(ctx.page_origin().c_str()));
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // The detail after "::" must equal the name registered on the next line, or on_message is not
  // called.
  g_signal_connect(content, "script-message-with-reply-received::orvelo", G_CALLBACK(on_message), &app);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "orvelo", nullptr);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", gboolean(ctx.developer_extras), "enable-write-console-messages-to-stdout", FALSE,
      "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  // The view keeps its own references to both objects, so the ones from their creation are
  // released here.
  g_object_unref(content);
  g_object_unref(settings);

  // These are connected before the view is returned, so the navigation policy and the page reset
  // already apply to the first load the caller starts.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &app);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &app);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &app);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &app);
  *context_out = web_context;
  return view;
}

}  // namespace orvelo::platform
