// The desktop shell on GTK 3 + WebKitGTK 4.1: a single-instance GtkApplication
// (second launches hand their velmora:// addresses over D-Bus), one window
// with a web view, the page and asset schemes, the invoke bridge, events to
// the page, and the shell's plug-in commands.

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

#include "automation.h"
#include "bridge_scripts.h"
#include "common/json.h"
#include "common/log.h"
#include "file_body_stream.h"
#include "gtk_handles.h"
#include "gtk_plugins.h"
#include "main_thread.h"
#include "media_capture.h"
#include "opener.h"
#include "platform/shell/content_policy.h"
#include "platform/shell/deep_link.h"
#include "platform/shell/desktop_shell.h"
#include "platform/shell/local_file.h"

namespace platform::shell::gtk {

namespace {
constexpr std::string_view kTarget = "platform::shell::gtk";

std::string header_reason(int status) {
  const char* r = soup_status_get_phrase(static_cast<guint>(status));
  return r != nullptr ? r : "";
}

}  // namespace

// ---------------------------------------------------------------------------
// The shell state shared by the GTK callbacks (lives on the main thread).

struct Shell : std::enable_shared_from_this<Shell> {
  ShellOptions options;
  std::string page_origin;  // "velmora://localhost/"
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;    // owned by the application
  WebKitWebView* view = nullptr;  // owned by the window
  std::vector<std::string> launch_urls;
  bool restart_requested = false;
  bool automation = false;  // a WebDriver session may take the view (tests of the real window)
  int exit_code = 0;
  std::shared_ptr<class GtkWindowHandle> handle;
  Plugins plugins;
  // Where the values of command replies are made: the script context of the
  // page's latest message, the one WebKit reads replies in. A context of our
  // own puts a second script engine beside WebKit's on the main thread; with
  // one, the window crashed now and then under load (memory freed twice in
  // the script engine's allocator). Held here, so that a reply that comes
  // after WebKit let the context go still has one; the next message's
  // replaces it.
  JSCContext* reply_context = nullptr;  // released by run() once the loop has ended

  void take_reply_context(JSCContext* context) {
    if (context == reply_context) return;
    g_object_ref(context);
    if (reply_context != nullptr) g_object_unref(reply_context);
    reply_context = context;
  }

  // Answers a message of the page with a JSON text (main thread only).
  void answer(WebKitScriptMessageReply* reply, const std::string& text) {
    JSCValue* value = jsc_value_new_string(reply_context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  bool page_is_ours() const {
    if (view == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string_view(uri).starts_with(page_origin);
  }

  void deliver_event(const std::string& event, const common::Json& payload) {
    if (!page_is_ours()) return;
    std::string script = fmt::format("window.__VELMORA__ && window.__VELMORA__.__dispatch({}, {});",
                                     common::Json(event).dump(-1, ' ', true, common::Json::error_handler_t::replace),
                                     payload.dump(-1, ' ', true, common::Json::error_handler_t::replace));
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // A message to the page's channel `id`; the shim puts messages back in
  // `index` order.
  void deliver_channel(std::uint64_t id, std::uint64_t index, const common::Json& message) {
    if (!page_is_ours()) return;
    std::string script = fmt::format("window.__VELMORA__ && window.__VELMORA__.__channel({}, {}, {});", id, index,
                                     message.dump(-1, ' ', true, common::Json::error_handler_t::replace));
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void create_window();
  void handle_urls(std::vector<std::string> urls);
  void on_invoke(WebKitScriptMessageReply* reply, JSCValue* value);
  void dispatch(CommandCall call);
};

class GtkWindowHandle final : public WindowHandle {
 public:
  GtkWindowHandle(std::weak_ptr<Shell> shell, std::string label) : shell_(std::move(shell)), label_(std::move(label)) {}

  void emit(std::string_view event, const common::Json& payload) override {
    post_to_main([shell = shell_, event = std::string(event), payload]() {
      if (auto s = shell.lock()) s->deliver_event(event, payload);
    });
  }

  common::Result<void> open_devtools(std::string_view label) override {
    if (label != label_ || closed_.load()) return common::fail("Main window not found");
    post_to_main([shell = shell_]() {
      auto s = shell.lock();
      if (!s || s->view == nullptr) return;
      WebKitSettings* settings = webkit_web_view_get_settings(s->view);
      webkit_settings_set_enable_developer_extras(settings, TRUE);
      webkit_web_inspector_show(webkit_web_view_get_inspector(s->view));
    });
    return {};
  }

  void mark_closed() { closed_.store(true); }

 private:
  std::weak_ptr<Shell> shell_;
  std::string label_;
  std::atomic<bool> closed_{false};
};

// A channel of the page, named in a command's arguments as "__CHANNEL__:<id>".
class PageChannel final : public Channel {
 public:
  PageChannel(std::weak_ptr<Shell> shell, std::uint64_t id) : shell_(std::move(shell)), id_(id) {}

  void send(const common::Json& message) override {
    const std::uint64_t index = next_.fetch_add(1);
    post_to_main([shell = shell_, id = id_, index, message]() {
      if (auto s = shell.lock()) s->deliver_channel(id, index, message);
    });
  }

  static std::optional<std::uint64_t> parse(const common::Json& value) {
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!value.is_string()) return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() > prefix.size() + 15) {
      return std::nullopt;
    }
    std::uint64_t id = 0;
    for (char c : text.substr(prefix.size())) {
      if (c < '0' || c > '9') return std::nullopt;
      id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return id;
  }

 private:
  std::weak_ptr<Shell> shell_;
  std::uint64_t id_;
  std::atomic<std::uint64_t> next_{0};
};

// ---------------------------------------------------------------------------
// Schemes.

namespace {

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, GInputStream* stream,
            gint64 length, const std::vector<std::pair<std::string, std::string>>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), header_reason(status).c_str());
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // The header map replaces the response's headers: name the type there too.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish(request, status, content_type, stream, static_cast<gint64>(g_bytes_get_size(bytes)), headers);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string request_host(WebKitURISchemeRequest* request) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return {};
  const char* host = g_uri_get_host(uri);
  std::string out = host != nullptr ? host : "";
  g_uri_unref(uri);
  return out;
}

std::string request_path(WebKitURISchemeRequest* request) {
  // The raw (still encoded) path: the asset scheme decodes it itself.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return {};
  std::string out = g_uri_get_path(uri);
  g_uri_unref(uri);
  return out;
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (request_host(request) != "localhost" || shell->options.assets == nullptr) {
    finish_bytes(request, 404, "text/plain", "", {});
    return;
  }
  auto answer = resolve_asset(*shell->options.assets, request_path(request));
  if (!answer) {
    common::log::error(kTarget, answer.error().message);
    finish_bytes(request, 500, "text/plain", "", {});
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (!shell->options.content_security_policy.empty()) {
    headers.emplace_back("Content-Security-Policy", shell->options.content_security_policy);
  }
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  finish_bytes(request, answer->status, answer->content_type, std::move(answer->body), headers);
}

void serve_local(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (request_host(request) != "localhost") {
    finish_bytes(request, 404, "text/plain", "", {});
    return;
  }
  std::optional<std::string> range;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
  }
  LocalFileResponse r = serve_local_file(request_path(request), range, shell->options.scope);
  r.headers.emplace_back("Access-Control-Allow-Origin", shell->page_origin.substr(0, shell->page_origin.size() - 1));
  r.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
  if (!r.file_body) {
    finish_bytes(request, r.status, r.content_type, std::move(r.body), r.headers);
    return;
  }
  // Read in pieces by the web view off the main thread: no range is loaded whole.
  const auto length = static_cast<gint64>(r.file_body->size());
  GInputStream* in = file_body_stream_new(std::move(r.file_body));
  finish(request, r.status, r.content_type, in, length, r.headers);
  g_object_unref(in);
}

// Navigation: only our own pages load in the window; web, mail and phone
// addresses go to the system (within the opener's scope), the rest is dropped.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  bool ours = uri.starts_with(shell->page_origin) || uri == "about:blank" || uri == "about:srcdoc";
  if (ours && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (!ours && shell->options.authority != nullptr && opener_allows(*shell->options.authority, uri)) {
    (void)launch_default_for_uri(uri, {.what = "address"});  // logs a failure itself
  } else if (!ours) {
    common::log::warn(kTarget, fmt::format("Navigation to {} refused", uri));
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<Shell*>(data)->on_invoke(reply, value);
  return TRUE;
}

void on_close_request(GtkWidget*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->handle) shell->handle->mark_closed();
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->handle) shell->handle->mark_closed();
  shell->view = nullptr;
  shell->window = nullptr;
}

}  // namespace

void Shell::create_window() {
  WebKitWebContext* context = webkit_web_context_get_default();

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {nullptr, nullptr};
  std::string pattern = page_origin + "*";
  allow[0] = pattern.c_str();
  WebKitUserScript* shim = webkit_user_script_new(kPageShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, shim);
  webkit_user_script_unref(shim);
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(kRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, relay);
  webkit_user_script_unref(relay);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kInvokeHandler).c_str(),
                   G_CALLBACK(on_invoke_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kInvokeHandler, kBridgeWorld);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  enable_media_capture(settings, options.mock_capture_devices);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                      "settings", settings, "is-controlled-by-automation", automation, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  answer_permission_requests(view, &page_origin);
  plugins.attach_drop_target(GTK_WIDGET(view));

  window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window, options.window.title.c_str());
  const int icon = options.window.icon_size;
  if (icon > 0 && options.window.icon_rgba.size() == static_cast<size_t>(icon) * icon * 4) {
    GBytes* pixels = g_bytes_new(options.window.icon_rgba.data(), options.window.icon_rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon, icon, icon * 4);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  // The configured first size, made to fit the screen's work area: a window
  // wider or taller than the screen cannot be moved back onto it without a
  // window manager, and is awkward with one.
  int first_width = options.window.width;
  int first_height = options.window.height;
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      if (area.width > 0 && area.height > 0) {
        first_width = std::min(first_width, area.width);
        first_height = std::min(first_height, area.height);
      }
    }
  }
  gtk_window_set_default_size(window, first_width, first_height);
  GdkGeometry geometry{};
  geometry.min_width = options.window.min_width;
  geometry.min_height = options.window.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_close_request), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);

  webkit_web_view_load_uri(view, page_origin.c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);

  handle = std::make_shared<GtkWindowHandle>(weak_from_this(), options.window.label);
  plugins.bind(
      this->app, window, view, &options, &launch_urls,
      [this](int code, bool restart) {
        exit_code = code;
        restart_requested = restart;
        g_application_quit(G_APPLICATION(app));
      },
      // Held weakly: a launch watch may report after the window is gone.
      [shell = weak_from_this()](const std::string& event, const common::Json& payload) {
        if (auto s = shell.lock()) s->deliver_event(event, payload);
      });
  if (options.on_ready) options.on_ready(handle);
}

void Shell::handle_urls(std::vector<std::string> urls) {
  if (urls.empty()) return;
  if (window == nullptr) {
    launch_urls = urls;
    return;
  }
  common::Json list = common::Json::array();
  for (auto& u : urls) list.push_back(u);
  deliver_event("deep-link://new-url", list);
  gtk_window_present(window);
}

namespace {

// One message of the page, answered exactly once: the first answer goes to
// the page (on the main thread, whatever thread gave it); a second one is
// logged and dropped; a call dropped without an answer is answered with
// "Command {name} ended without an answer". Once the window is gone nothing
// is sent.
class PendingReply {
 public:
  PendingReply(std::weak_ptr<Shell> shell, WebKitScriptMessageReply* reply)
      : shell_(std::move(shell)), reply_(webkit_script_message_reply_ref(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (!answered_.load()) send(std::unexpected(fmt::format("Command {} ended without an answer", command_)));
  }

  void set_command(std::string name) { command_ = std::move(name); }

  void answer(std::expected<common::Json, std::string> r) {
    if (answered_.exchange(true)) {
      common::log::error(kTarget, "a command answered twice; the second answer is dropped",
                         {common::log::field("command", command_)});
      return;
    }
    send(std::move(r));
  }

 private:
  void send(std::expected<common::Json, std::string> r) {
    // The reply goes back as a JSON text {"ok": value} or {"err": text}; the
    // relay script unwraps it.
    common::Json envelope = r ? common::Json{{"ok", std::move(*r)}} : common::Json{{"err", std::move(r.error())}};
    std::string text = envelope.dump(-1, ' ', false, common::Json::error_handler_t::replace);
    post_to_main([shell = shell_, reply = reply_, text = std::move(text)]() {
      if (auto s = shell.lock()) s->answer(reply, text);
      webkit_script_message_reply_unref(reply);
    });
  }

  std::weak_ptr<Shell> shell_;
  WebKitScriptMessageReply* reply_;
  std::string command_ = "invoke";
  std::atomic<bool> answered_{false};
};

}  // namespace

void Shell::on_invoke(WebKitScriptMessageReply* reply, JSCValue* value) {
  take_reply_context(jsc_value_get_context(value));
  // Shared by every copy of the call's reply function; the last copy to go
  // answers a call that nobody answered.
  auto pending = std::make_shared<PendingReply>(weak_from_this(), reply);
  CommandCall call;
  call.window_label = options.window.label;
  call.reply = [pending](std::expected<common::Json, std::string> r) { pending->answer(std::move(r)); };
  call.open_channel = [shell = weak_from_this()](const common::Json& value) -> std::shared_ptr<Channel> {
    auto id = PageChannel::parse(value);
    if (!id) return nullptr;
    return std::make_shared<PageChannel>(shell, *id);
  };

  if (!page_is_ours() || !jsc_value_is_string(value)) {
    call.reply(std::unexpected(not_allowed_by_acl("invoke")));
    return;
  }
  char* text = jsc_value_to_string(value);
  // Read with the nesting limit: the arguments are copied (here, on the main
  // thread, and again by the command), and a copy recurses once per level.
  auto parsed = common::json::parse(text);
  g_free(text);
  if (!parsed && parsed.error().kind == common::json::kTooDeep) {
    call.reply(std::unexpected("invalid invoke message: " + parsed.error().message));
    return;
  }
  common::Json message = parsed ? std::move(*parsed) : common::Json();
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    call.reply(std::unexpected(std::string("invalid invoke message")));
    return;
  }
  call.name = message["cmd"].get<std::string>();
  pending->set_command(call.name);
  if (message.contains("args") && !message["args"].is_null()) call.args = message["args"];
  dispatch(std::move(call));
}

void Shell::dispatch(CommandCall call) {
  if (call.name.starts_with("plugin:")) {
    if (options.authority == nullptr) {
      call.reply(std::unexpected(not_allowed_by_acl(call.name)));
      return;
    }
    auto allowed = check_command(*options.authority, call.name,
                                 CallOrigin{.window = call.window_label, .webview = call.window_label, .local = true});
    if (!allowed) {
      call.reply(std::unexpected(allowed.error().message));
      return;
    }
    const std::string_view rest = std::string_view(call.name).substr(std::string_view("plugin:").size());
    if (auto module = options.plugin_modules.find(std::string(rest.substr(0, rest.find('|'))));
        module != options.plugin_modules.end() && module->second) {
      module->second(std::move(call));
      return;
    }
    plugins.handle(std::move(call));
    return;
  }
  std::string name = call.name;
  auto reply = call.reply;
  if (!options.on_command || !options.on_command(std::move(call))) {
    reply(std::unexpected(fmt::format("Command {} not found", name)));
  }
}

// ---------------------------------------------------------------------------

namespace {

std::vector<std::string> scheme_urls(GFile** files, gint n, std::string_view scheme) {
  std::vector<std::string> urls;
  for (gint i = 0; i < n; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (uri != nullptr && is_deep_link(uri, scheme)) urls.emplace_back(uri);
    g_free(uri);
  }
  return urls;
}

void on_activate(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window == nullptr) {
    shell->create_window();
  } else {
    gtk_window_present(shell->window);
  }
}

void on_open(GApplication*, GFile** files, gint n, const gchar*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto urls = scheme_urls(files, n, shell->options.url_scheme);
  if (shell->window == nullptr) {
    shell->launch_urls = urls;
    shell->create_window();
    return;
  }
  shell->handle_urls(std::move(urls));
}

bool session_bus_available() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    common::log::warn(kTarget, fmt::format("no session bus, running without single-instance forwarding: {}",
                                           error != nullptr ? error->message : "unknown"));
    if (error != nullptr) g_error_free(error);
    return false;
  }
  g_object_unref(bus);
  return true;
}

class GtkDesktopShell final : public DesktopShell {
 public:
  common::Result<int> run(ShellOptions options, int argc, char** argv) override {
    mark_main_thread();
    auto shell = std::make_shared<Shell>();
    shell->options = std::move(options);
    shell->page_origin = shell->options.page_scheme + "://localhost/";
    shell->options.content_security_policy =
        add_policy_origins(shell->options.content_security_policy, shell->options.storage_origins);

    if (!gtk_init_check(&argc, &argv)) return common::fail("failed to open the display");

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, shell->options.page_scheme.c_str(), serve_page, shell.get(),
                                           nullptr);
    webkit_web_context_register_uri_scheme(context, shell->options.asset_scheme.c_str(), serve_local, shell.get(),
                                           nullptr);
    shell->automation = automation_requested(argc, argv);
    if (shell->automation) {
      allow_automation(
          context, [s = shell.get()] { return s->view; }, shell->options.app_name, shell->options.app_version);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const std::string& s : {shell->options.page_scheme, shell->options.asset_scheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }

    GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
    if (!session_bus_available()) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    shell->app = gtk_application_new(shell->options.application_id.c_str(), flags);
    g_signal_connect(shell->app, "activate", G_CALLBACK(on_activate), shell.get());
    g_signal_connect(shell->app, "open", G_CALLBACK(on_open), shell.get());
    // SIGTERM and SIGINT end the loop like closing the window does.
    auto quit_on_signal = [](gpointer app) -> gboolean {
      g_application_quit(G_APPLICATION(app));
      return G_SOURCE_CONTINUE;
    };
    guint term = g_unix_signal_add(SIGTERM, quit_on_signal, shell->app);
    guint intr = g_unix_signal_add(SIGINT, quit_on_signal, shell->app);

    // Only addresses of our scheme reach GApplication: it would treat any
    // other argument as a file to open.
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
      if (is_deep_link(argv[i], shell->options.url_scheme)) args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(shell->app), static_cast<int>(args.size() - 1), args.data());
    g_source_remove(term);
    g_source_remove(intr);
    bool restart = shell->restart_requested;
    int code = shell->exit_code != 0 ? shell->exit_code : status;
    if (shell->handle) shell->handle->mark_closed();
    g_object_unref(shell->app);
    shell->app = nullptr;
    // Answers still under way stay in the queue: the loop no longer runs them.
    g_clear_object(&shell->reply_context);

    if (restart) {
      // After an update the new program is not this one: the application
      // names what to start.
      std::string program = "/proc/self/exe";
      if (shell->options.restart_executable) program = shell->options.restart_executable().string();
      common::log::info(kTarget, "restarting", {common::log::field("program", program)});
      char* restart_argv[] = {program.data(), nullptr};
      ::execv(program.c_str(), restart_argv);
      return common::fail(fmt::format("failed to restart {}: {}", program, std::strerror(errno)));
    }
    return code;
  }
};

}  // namespace

}  // namespace platform::shell::gtk

namespace platform::shell {
std::unique_ptr<DesktopShell> make_desktop_shell() { return std::make_unique<gtk::GtkDesktopShell>(); }
}  // namespace platform::shell
