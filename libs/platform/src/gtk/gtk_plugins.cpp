/*
 * Answers the page's plug-in commands, matching each by its full name in `handle`. Commands that
 * need no waiting reply on the spot; dialogs and the file manager request move the call into a
 * heap state, which the later callback answers and then deletes. `bind` must run before `handle`,
 * which reads the options without a null check. Dragging files out and dropping them in share no
 * data: the first fills the `drag_` members for GTK to ask for, the second joins two GTK signals,
 * in either order, into one event.
 */
#include "gtk_plugins.h"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <filesystem>

#include "common/log.h"
#include "gtk_handles.h"
#include "opener.h"

namespace platform::shell::gtk {

namespace {
constexpr std::string_view kTarget = "platform::shell::plugins";

using Reply = std::expected<common::Json, std::string>;

// A missing key and a value of the wrong type look the same to the caller: {"url": 5} is reported
// as a missing url.
std::optional<std::string> string_arg(const common::Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string file_uri(const std::string& path) {
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri ? std::string(uri.get()) : std::string();
}

// ---- dialogs ---------------------------------------------------------------

struct FileDialogState {
  // Lives from showing the dialog to its response. It holds the only reference this code has to
  // the dialog, so the response handler must release both.
  CommandCall call;
  GtkFileChooserNative* dialog;
  bool multiple;
};

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<FileDialogState*>(data);
  // Stays null when the user cancels, which the page receives as a successful answer, not an
  // error.
  common::Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (state->multiple) {
      answer = common::Json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f != nullptr; f = f->next) {
        answer.push_back(static_cast<char*>(f->data));
        // The list owns its strings: each is freed here once copied, and g_slist_free then frees
        // just the nodes.
        g_free(f->data);
      }
      g_slist_free(files);
    } else {
      GCharPtr name(gtk_file_chooser_get_filename(chooser));
      if (name) answer = std::string(name.get());
    }
  }
  state->call.reply(std::move(answer));
  g_object_unref(state->dialog);
  delete state;
}

// Entries of the wrong type are skipped one by one, so a malformed filter does not stop the
// dialog.
void add_filters(GtkFileChooser* chooser, const common::Json& filters) {
  if (!filters.is_array()) return;
  for (const auto& f : filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    if (f.contains("name") && f["name"].is_string())
      gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) continue;
        // Case-insensitive: "wav" -> "*.[wW][aA][vV]".
        std::string pattern = "*.";
        // "mp3" becomes "*.[mM][pP]3" and "*" becomes "*.*". Brackets and question marks are left
        // out because the pattern would read them as wildcards.
        for (char c : e.get<std::string>()) {
          if (std::isalpha(static_cast<unsigned char>(c))) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            pattern += ']';
          } else if (c == '*') {
            pattern += '*';
          } else if (c != '[' && c != ']' && c != '?') {
            pattern += c;
          }
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

struct MessageState {
  CommandCall call;
};

// Only OK and Yes count as true. Cancel, No and closing the dialog all answer false.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<MessageState*>(data);
  bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  state->call.reply(common::Json(yes));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  delete state;
}

// ---- drag-out --------------------------------------------------------------

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  // Runs when the drop target asks for the data, which is after start_drag has returned; that is
  // why the list is kept in a member. The pointers borrow from those strings, and the null entry
  // ends the array for GTK.
  auto* self = static_cast<Plugins*>(user);
  std::vector<char*> uris;
  for (auto& u : self->drag_uris_) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer user) {
  auto* self = static_cast<Plugins*>(user);
  // The picture is optional: with no path, or an image that cannot be loaded, the drag goes on
  // with GTK's default icon.
  if (self->drag_icon_.empty()) return;
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(self->drag_icon_.c_str(), &error);
  if (icon == nullptr) {
    if (error != nullptr) g_error_free(error);
    return;
  }
  gtk_drag_set_icon_pixbuf(context, icon, 0, 0);
  // The drag context holds its own reference to the picture by now.
  g_object_unref(icon);
}

// ---- drop ------------------------------------------------------------------

void on_drop_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* self = static_cast<Plugins*>(user);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  // Data can arrive more than once during one drag, so the newest list replaces the old one
  // instead of adding to it.
  self->dropped_uris_.clear();
  for (gchar** u = uris; *u != nullptr; ++u) self->dropped_uris_.emplace_back(*u);
  g_strfreev(uris);
  // The drop came first and was waiting for this data. Otherwise the list is kept until on_drop
  // looks for it.
  if (self->drop_pending_) self->emit_drop();
}

gboolean on_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user) {
  auto* self = static_cast<Plugins*>(user);
  self->drop_pending_ = true;
  // The data may already be here (fetched while the drag moved) or arrive next.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* s = static_cast<Plugins*>(p);
        // Run from the idle queue, after the current signal is done. If on_drop_data has sent the
        // event meanwhile, the flag is already clear and nothing is sent twice; if the data is
        // still missing, the flag stays set and on_drop_data sends the event.
        if (s->drop_pending_ && !s->dropped_uris_.empty()) s->emit_drop();
        return G_SOURCE_REMOVE;
      },
      self);
  return FALSE;  // WebKit still delivers the DOM drop events
}

}  // namespace

void Plugins::emit_drop() {
  drop_pending_ = false;
  common::Json paths = common::Json::array();
  for (const auto& u : dropped_uris_) {
    GCharPtr path(g_filename_from_uri(u.c_str(), nullptr, nullptr));
    if (path) paths.push_back(std::string(path.get()));
  }
  dropped_uris_.clear();
  if (!paths.empty() && emit_) emit_("drag-drop", common::Json{{"paths", std::move(paths)}});
}

// The raw pointers are borrowed: `options` and `launch_urls` are read at each command and must
// outlive this object's use. The shell calls this after attach_drop_target, which is why emit_drop
// tests `emit_`.
void Plugins::bind(GtkApplication* app, GtkWindow* window, WebKitWebView* view, const ShellOptions* options,
                   const std::vector<std::string>* launch_urls, QuitFn quit, EmitFn emit) {
  app_ = app;
  window_ = window;
  view_ = view;
  options_ = options;
  launch_urls_ = launch_urls;
  quit_ = std::move(quit);
  emit_ = std::move(emit);
}

// The handlers receive `this` as a plain pointer, so this object must not move or go away while
// the view can still signal.
void Plugins::attach_drop_target(GtkWidget* view) {
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drop_data), this);
}

void Plugins::handle(CommandCall call) {
  // A reference into `call`: once a handler has moved the call away, the name must not be read
  // again.
  const std::string& n = call.name;
  if (n == "plugin:app|version") return call.reply(common::Json(options_->app_version));
  if (n == "plugin:app|name") return call.reply(common::Json(options_->app_name));
  if (n == "plugin:app|identifier") return call.reply(common::Json(options_->app_identifier));
  if (n == "plugin:app|shell_version") {
    return call.reply(common::Json(
        fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version())));
  }
  if (n == "plugin:deep-link|get_current") {
    // A start without addresses answers null, not an empty array.
    if (launch_urls_ == nullptr || launch_urls_->empty()) return call.reply(common::Json(nullptr));
    return call.reply(common::Json(*launch_urls_));
  }
  if (n == "plugin:opener|open_url") return open_url(call);
  if (n == "plugin:opener|reveal_item_in_dir") return reveal(call);
  if (n == "plugin:dialog|open") return file_dialog(call, false);
  if (n == "plugin:dialog|save") return file_dialog(call, true);
  if (n == "plugin:dialog|message") return message_dialog(call);
  if (n == "plugin:drag|start_drag") return start_drag(call);
  if (n == "plugin:process|exit" || n == "plugin:process|restart") {
    int code = 0;
    // A missing or non-integer code leaves 0.
    if (call.args.is_object() && call.args.contains("code") && call.args["code"].is_number_integer())
      code = call.args["code"].get<int>();
    bool restart = n == "plugin:process|restart";
    common::log::info(kTarget, restart ? "restart requested by the interface" : "exit requested by the interface");
    call.reply(common::Json(nullptr));
    // Goes last, since it ends the application's main loop; for a restart the shell starts the
    // program again only after that loop has returned.
    if (quit_) quit_(code, restart);
    return;
  }
  call.reply(std::unexpected(fmt::format("Command {} not found", n)));
}

// A failure can reach the page in two ways: as the command's error when the program cannot be
// started, or as a later event when it starts and then exits with an error.
void Plugins::open_url(CommandCall& call) {
  auto url = string_arg(call.args, "url");
  if (!url) return call.reply(std::unexpected(invalid_args("url", "open_url", "missing required key url")));
  // Without an authority no address is allowed at all.
  if (options_->authority == nullptr || !opener_allows(*options_->authority, *url)) {
    return call.reply(std::unexpected(fmt::format("Not allowed to open url {}", *url)));
  }
  // A program that starts and gives up at once (a browser refusing to run
  // as root) is reported to the page after the reply, as an event.
  LaunchParams params{.what = "address", .on_outcome = [emit = emit_, url = *url](const LaunchOutcome& outcome) {
                        // An unknown exit status and status 0 are both silent. `emit` and `url`
                        // are copies, because this may run after open_url has returned.
                        if (!emit || !outcome.exit_status || *outcome.exit_status == 0) return;
                        emit(std::string(kLaunchFailedEvent),
                             common::Json{{"url", url},
                                          {"app", outcome.app},
                                          {"exitStatus", *outcome.exit_status},
                                          {"reason", launch_failure_reason(outcome, ::geteuid() == 0)}});
                      }};
  if (auto opened = launch_default_for_uri(*url, params); !opened) {
    return call.reply(std::unexpected(fmt::format("Failed to open url {}: {}", *url, opened.error())));
  }
  call.reply(common::Json(nullptr));
}

namespace {
// Without a file manager on the bus: open the folder itself in its default application.
std::expected<common::Json, std::string> open_folder(const std::string& folder) {
  // Also the fallback when the file manager call fails, so the error text tells the user which
  // folder to open by hand.
  if (auto opened = launch_default_for_uri(file_uri(folder), {.what = "folder"}); !opened) {
    return std::unexpected(
        fmt::format("No file manager could show {}: {}. Open that folder yourself.", folder, opened.error()));
  }
  return common::Json(nullptr);
}
}  // namespace

// Takes a "paths" array or a single "path". An array, even one without strings, wins: {"paths":
// [], "path": "/a"} is refused as missing paths.
void Plugins::reveal(CommandCall& call) {
  std::vector<std::string> paths;
  if (call.args.is_object() && call.args.contains("paths") && call.args["paths"].is_array()) {
    for (const auto& p : call.args["paths"]) {
      if (p.is_string()) paths.push_back(p.get<std::string>());
    }
  } else if (auto p = string_arg(call.args, "path")) {
    paths.push_back(*p);
  }
  if (paths.empty()) {
    return call.reply(std::unexpected(invalid_args("paths", "reveal_item_in_dir", "missing required key paths")));
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& p : paths) {
    std::error_code ec;
    // One missing item refuses the whole request before anything is shown. The builder is cleared
    // on this way out because no GVariant has taken over its contents.
    if (!std::filesystem::exists(p, ec)) {
      g_variant_builder_clear(&uris);
      return call.reply(std::unexpected(fmt::format("Failed to reveal {}: no such file or folder", p)));
    }
    g_variant_builder_add(&uris, "s", file_uri(p).c_str());
  }

  // Keeps the call and the fallback folder alive until the bus answers.
  struct State {
    CommandCall call;
    std::string folder;
  };
  // Only the first path decides the fallback: for "/a/x.wav" and "/b/y.wav" it is "/a". From here
  // on `call` is moved from, so replies go through `state`.
  auto* state = new State{std::move(call), std::filesystem::path(paths.front()).parent_path().string()};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // No session bus means no file manager to ask, so the folder is opened right away.
  if (bus == nullptr) {
    g_variant_builder_clear(&uris);
    state->call.reply(open_folder(state->folder));
    delete state;
    return;
  }
  // Asynchronous, so the window stays responsive while the file manager starts. The 5000 ms limit
  // makes a silent one end as an error, which leads to the fallback. g_variant_new uses up the
  // builder, and the empty string is the startup id.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (r != nullptr) {
          g_variant_unref(r);
          s->call.reply(common::Json(nullptr));
        } else {
          GErrorPtr e(error);
          s->call.reply(open_folder(s->folder));
        }
        delete s;
      },
      state);
  // Drops only our reference; the call under way keeps the connection alive.
  g_object_unref(bus);
}

// Shows the dialog and returns without an answer; on_file_dialog_response gives it later.
void Plugins::file_dialog(CommandCall& call, bool save) {
  // The settings may sit under "options" or directly in the arguments.
  common::Json opts = call.args.is_object() && call.args.contains("options") ? call.args["options"] : call.args;
  if (!opts.is_object()) opts = common::Json::object();
  bool directory = opts.value("directory", false);
  // Saving names a single file, so "multiple" is ignored there, just as "directory" is below.
  bool multiple = !save && opts.value("multiple", false);
  std::string title = opts.contains("title") && opts["title"].is_string() ? opts["title"].get<std::string>() : "";
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), window_, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (opts.contains("filters")) add_filters(chooser, opts["filters"]);
  // Without a starting place GTK opens on "Recent", which a fresh account
  // leaves empty and whose list has to load before typed paths are handled:
  // start in the home folder instead.
  if (!opts.contains("defaultPath") || !opts["defaultPath"].is_string()) {
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  } else {
    std::filesystem::path p = opts["defaultPath"].get<std::string>();
    std::error_code ec;
    // An existing folder is opened itself. Otherwise "/home/u/take.wav" opens "/home/u", and
    // "take.wav" is filled in as the name only when saving.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  auto* state = new FileDialogState{std::move(call), dialog, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  common::log::info(kTarget, save ? "save dialog shown" : "open dialog shown");
}

// An unknown "kind" falls back to an information box and unknown "buttons" to a single OK, so only
// a missing message is an error.
void Plugins::message_dialog(CommandCall& call) {
  auto message = string_arg(call.args, "message");
  if (!message) return call.reply(std::unexpected(invalid_args("message", "message", "missing required key message")));
  std::string kind = string_arg(call.args, "kind").value_or("info");
  std::string buttons = string_arg(call.args, "buttons").value_or("Ok");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  GtkButtonsType b = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                     : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                           : GTK_BUTTONS_OK;
  // A plain information box that offers a choice is shown as a question; warnings and errors keep
  // their type.
  if (b != GTK_BUTTONS_OK && type == GTK_MESSAGE_INFO) type = GTK_MESSAGE_QUESTION;
  // The text goes through "%s", so percent signs in the message are not taken as format codes.
  GtkWidget* dialog =
      gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, b, "%s", message->c_str());
  if (auto title = string_arg(call.args, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  auto* state = new MessageState{std::move(call)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), state);
  gtk_widget_show(dialog);
}

// Answers once the drag has begun, not when it ends, so the page does not learn here whether the
// files were dropped.
void Plugins::start_drag(CommandCall& call) {
  std::vector<std::string> uris;
  if (call.args.is_object() && call.args.contains("item") && call.args["item"].is_array()) {
    for (const auto& p : call.args["item"]) {
      if (p.is_string()) {
        std::string uri = file_uri(p.get<std::string>());
        // A path that cannot become an address, such as a relative one, is left out; the drag is
        // refused only when none remain.
        if (!uri.empty()) uris.push_back(std::move(uri));
      }
    }
  }
  if (uris.empty()) return call.reply(std::unexpected(invalid_args("item", "start_drag", "missing required key item")));
  // Stored before the drag begins, since GTK's callbacks read both members, and only after the
  // check above, so a refused request leaves the earlier values alone.
  drag_uris_ = std::move(uris);
  drag_icon_ = string_arg(call.args, "image").value_or("");

  if (drag_source_ == nullptr) {
    // A widget of our own is the drag source, so the web view's own drag
    // handling stays untouched.
    drag_source_ = gtk_invisible_new();
    // No container owns this widget, so its floating reference is taken over here and it is kept
    // for later drags.
    g_object_ref_sink(drag_source_);
    gtk_widget_realize(drag_source_);
    g_signal_connect(drag_source_, "drag-data-get", G_CALLBACK(on_drag_data_get), this);
    g_signal_connect(drag_source_, "drag-begin", G_CALLBACK(on_drag_begin), this);
  }
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  GdkEvent* event = gtk_get_current_event();
  // Button 1 is the one held down, and -1, -1 lets GTK take the start position from the event.
  GdkDragContext* context = gtk_drag_begin_with_coordinates(drag_source_, targets, GDK_ACTION_COPY, 1, event, -1, -1);
  // gtk_get_current_event returns a copy that is ours to free, or null outside event handling.
  if (event != nullptr) gdk_event_free(event);
  gtk_target_list_unref(targets);
  if (context == nullptr) return call.reply(std::unexpected(std::string("Failed to start drag")));
  call.reply(common::Json(nullptr));
}

}  // namespace platform::shell::gtk
