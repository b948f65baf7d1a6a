/*
 * Shows the app's page in a WebKitGTK view inside one GTK window and carries the page's calls to
 * the Bridge. open_window() builds all of it and navigate() then loads the page. A call travels as
 * a DOM event from the page's script world to the bridge's world, from there as a script message
 * to on_script_message(), and on to the bridge. Signal handlers decide navigations, refuse
 * permissions and cancel downloads. A timer pings the page and has a stuck one loaded again;
 * closed_ and view_ keep late callbacks from touching a destroyed window.
 */
#include "webkit_shell.h"

#include <cstdio>
#include <vector>

#include "asset_scheme.h"
#include "gio_opener.h"
#include "gtk_dialogs.h"
#include "main_thread.h"
#include "shell/navigation_policy.h"
#include "shell/opener_scope.h"
#include "shell/startup.h"

namespace quenbrix::linux_shell {

namespace {

// The bridge's handler lives in a script world of its own that only the app's top-level
// page runs code in, so frames (artifact previews among them) never see it. The page's
// world reaches it through a DOM event on the top document, which a cross-origin frame
// cannot touch.
constexpr const char* kBridgeWorld = "quenbrix-bridge";
// kBridgeWorldScript spells this name out as messageHandlers.quenbrix, so the two have to change
// together.
constexpr const char* kHandlerName = "quenbrix";

// Captured when the page-side bridge is made, so page code replacing these later cannot
// redirect calls.
constexpr const char* kPostToBridgeWorld =
    R"JS(((dispatch, CallEvent, target) => (text) => {
    dispatch.call(target, new CallEvent("quenbrix:call", { detail: text }));
  })(EventTarget.prototype.dispatchEvent, CustomEvent, document))JS";

// The event name has to match the one kPostToBridgeWorld dispatches. A detail that is not a string
// is dropped. The origin and the top-frame flag are read at the moment of the call and travel
// beside the text, so page code cannot set them through the event.
constexpr const char* kBridgeWorldScript = R"JS((() => {
  "use strict";
  if (window.top !== window) {
    return;
  }
  const handler = window.webkit.messageHandlers.quenbrix;
  document.addEventListener("quenbrix:call", (event) => {
    if (typeof event.detail === "string") {
      handler.postMessage({
        top: window.top === window,
        origin: window.location.origin,
        call: event.detail,
      });
    }
  });
})();)JS";

// A property that is missing or not a string reads as "", so callers cannot tell either from an
// empty value.
std::string string_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value = adopt(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) {
    return "";
  }
  // As bytes: a string sent apart from a call may hold U+0000, where a C string would end.
  GBytes* bytes = jsc_value_to_string_as_bytes(value.get());
  if (bytes == nullptr) {
    return "";
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // GLib may give a null pointer for zero bytes; the empty literal stands in for it. The bytes are
  // copied here, before they are released.
  std::string text(data != nullptr ? data : "", data != nullptr ? size : 0);
  g_bytes_unref(bytes);
  return text;
}

// Strict on the type: a truthy value such as 1 or "true" still reads as false, as does a missing
// property.
bool boolean_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value = adopt(jsc_value_object_get_property(object, name));
  return value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
}

// Nothing the page asks for (camera, location, notifications, clipboard reading...) is
// granted.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  // TRUE marks the request as handled, so WebKit's default handler does not run after the refusal.
  return TRUE;
}

// An allow-list, so an action not named here, custom items included, is dropped. NO_ACTION has to
// stay in it because separators report that action, and on_context_menu() sorts those out in its
// second pass.
bool kept_in_context_menu(WebKitContextMenuAction action) {
  switch (action) {
  case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:
  case WEBKIT_CONTEXT_MENU_ACTION_COPY:
  case WEBKIT_CONTEXT_MENU_ACTION_CUT:
  case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
  case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
  case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
  case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
  case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
  case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
  case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
  case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
  case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
  case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
  case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
  case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
  case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
  case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
  case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    return true;
  default:
    return false;
  }
}

// The menu keeps editing entries only: no reload, navigation, download or new window.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // Walks a copy because removing an entry changes the menu's own list. The copy is shallow: the
  // entries still belong to the menu, and g_list_free() releases the list nodes alone.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* item = items; item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    if (!kept_in_context_menu(webkit_context_menu_item_get_stock_action(entry))) {
      webkit_context_menu_remove(menu, entry);
    }
  }
  g_list_free(items);
  // Separators left at the ends or side by side go too.
  bool last_was_separator = true;
  items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* item = items; item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    const bool separator = webkit_context_menu_item_is_separator(entry);
    // Starting with last_was_separator true makes a leading separator count as a repeated one. For
    // separator, Copy, separator, separator, Paste, the first and fourth entries go, which leaves
    // Copy, separator, Paste.
    if (separator && (last_was_separator || item->next == nullptr)) {
      webkit_context_menu_remove(menu, entry);
      continue;
    }
    last_was_separator = separator;
  }
  g_list_free(items);
  // TRUE keeps WebKit from showing the menu, so a menu with nothing left in it does not pop up.
  return webkit_context_menu_get_n_items(menu) == 0;
}

// Backs up on_decide_policy(), which already ignores responses the view cannot show: a download
// that still starts in this context is cancelled here.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

// A link meant for elsewhere opens in the browser when the user followed it.
void open_outside(WebKitNavigationAction* action, const std::string& uri,
                  const std::vector<std::string>& scope) {
  // Both conditions are needed: without the gesture, a script could open browser pages by itself,
  // and the scope limits which addresses may leave the app. A failed launch is only logged, since
  // the navigation is refused in either case.
  if (webkit_navigation_action_is_user_gesture(action) && in_opener_scope(scope, uri)) {
    Status opened = launch_default_for_uri(uri);
    if (!opened) {
      std::fprintf(stderr, "quenbrix: could not open a link: %s\n", opened.error().c_str());
    }
  }
}

// WebKit's allow-list patterns name a scheme, a host and a path, never a port; the window
// shows no page of another port (the navigation policy), and the bridge checks the port.
std::string user_script_pattern(const std::string& origin) {
  const std::size_t host = origin.find("://") + 3;
  const std::size_t port = origin.rfind(':');
  const bool has_port = port > host && origin.back() != ']';
  return (has_port ? origin.substr(0, port) : origin) + "/*";
}

// Where the page is loaded again after its web process was ended or lost: the fragment
// tells the page to take the user back to where they were.
std::string recovered_page_url(const std::string& start_url) {
  return start_url.substr(0, start_url.find('#')) + "#recovered";
}

} // namespace

// page_pattern_ is computed from options_ because the parameter has been moved from by then;
// options_ therefore has to be declared before page_pattern_ in the class. No GTK or WebKit object
// is made until open_window().
WebKitShell::WebKitShell(const AppManifest& manifest, ShellOptions options)
    : manifest_(manifest), options_(std::move(options)),
      page_pattern_(user_script_pattern(options_.page.origin)) {}

// Adds a script that runs in top frames before the document's own scripts, on addresses matching
// page_pattern_. A null world means the page's own world. content_ has to exist already. The
// address list is null-terminated, as WebKit expects, and our reference to the script is dropped
// once the manager holds its own.
void WebKitShell::add_page_script(const char* source, const char* world) {
  const char* const pages[] = {page_pattern_.c_str(), nullptr};
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, pages, nullptr)
          : webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             pages, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  webkit_user_script_unref(script);
}

WebKitShell::~WebKitShell() {
  // The timer carries a bare pointer to this object, so it must not outlive it. Zero means no
  // timer: on_watch_tick() resets the id when it ends the source itself, since GLib complains
  // about removing a source that is gone.
  if (watch_timer_ != 0) {
    g_source_remove(watch_timer_);
  }
}

void WebKitShell::open_window(Bridge& bridge) {
  // The order matters. The bridge is kept first because install_bridge_handler() calls it; the
  // context and the content manager come before the view, which takes both at construction; the
  // view comes before the window that holds it. The bridge is not owned here and has to stay alive
  // while signals can arrive.
  bridge_ = &bridge;
  context_ = adopt(create_context());
  content_ = adopt(webkit_user_content_manager_new());
  install_bridge_handler();
  create_view();
  create_window();
  watch_responsiveness();
}

WebKitWebContext* WebKitShell::create_context() {
  WebKitWebsiteDataManager* data = nullptr;
  // Without a data folder the view uses an ephemeral store, so nothing the page saves outlasts the
  // process. With a data folder but no cache folder, the cache goes into "cache" inside the data
  // folder.
  if (options_.web_data_dir) {
    const std::string data_dir = options_.web_data_dir->string();
    const std::string cache_dir =
        (options_.web_cache_dir ? *options_.web_cache_dir : *options_.web_data_dir / "cache")
            .string();
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                           "base-cache-directory", cache_dir.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so ours can go.
  g_object_unref(data);
  // One local page: no need for a browser's caches.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(context, manifest_);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return context;
}

void WebKitShell::install_bridge_handler() {
  // The part after "::" limits the signal to messages for this handler. It is connected before the
  // handler is registered, so that no message can arrive with nobody listening.
  const std::string signal = std::string("script-message-received::") + kHandlerName;
  g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(content_.get(), kHandlerName,
                                                                       kBridgeWorld);
  add_page_script(kBridgeWorldScript, kBridgeWorld);
  // Hands the bridge a JavaScript expression whose value is a function taking the call's text. It
  // is meant for the page's world, while the script added just above listens in the bridge's
  // world.
  bridge_->install(kPostToBridgeWorld);
}

void WebKitShell::create_view() {
  GObjectPtr<WebKitSettings> settings = adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  webkit_settings_set_enable_page_cache(settings.get(), FALSE);
  webkit_settings_set_enable_html5_local_storage(settings.get(), TRUE);
  // A development server sends none of our policy; the view then applies it to its pages.
  const std::string& policy = options_.page.view_policy;
  // The context, the content manager, the automation flag and the default policy can be set only
  // while the view is constructed. An empty policy is passed as null, which leaves pages under
  // whatever policy they bring. The new view's floating reference is taken by the window in
  // create_window(), so view_ itself owns nothing.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "settings", settings.get(),
                   "user-content-manager", content_.get(), "is-controlled-by-automation",
                   options_.automation ? TRUE : FALSE, "default-content-security-policy",
                   policy.empty() ? nullptr : policy.c_str(), nullptr));
  connect_view_signals();
}

void WebKitShell::connect_view_signals() {
  // Connected before navigate() starts the first load, so that load passes the policy decision
  // too. Handlers that need no state of the shell get a null pointer instead of `this`.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  // No page gets a window of its own; what a new window would show goes to the browser
  // through the policy decision before.
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  // A page calling window.close() leaves the same way as a stop signal does, through
  // close_window().
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     static_cast<WebKitShell*>(self)->close_window();
                   }),
                   this);
}

void WebKitShell::create_window() {
  const WindowConfig& config = manifest_.window;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);

  set_window_icons();

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // However the window goes, clean-up happens here. closed_ is set first so that anything the
  // bridge triggers while closing finds the shell shut. view_ is cleared because the window
  // destroys its child with it. Quitting the main loop lets run() go on to end the process.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<WebKitShell*>(data);
                     self->closed_ = true;
                     self->view_ = nullptr;
                     self->bridge_->close();
                     gtk_main_quit();
                   }),
                   this);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void WebKitShell::set_window_icons() {
  // Each pixbuf is only borrowed from its loader, so the loaders have to live until the window has
  // taken its own references. An icon that fails to decode is skipped and the others are still
  // used.
  std::vector<GObjectPtr<GdkPixbufLoader>> loaders;
  GList* pixbufs = nullptr;
  for (const WindowIcon& icon : manifest_.window_icons) {
    GObjectPtr<GdkPixbufLoader> loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (loader &&
        gdk_pixbuf_loader_write(loader.get(), icon.png.data(), icon.png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
      pixbufs = g_list_append(pixbufs, gdk_pixbuf_loader_get_pixbuf(loader.get()));
      loaders.push_back(std::move(loader));
    }
  }
  // The window keeps its own references; the list and the loaders go.
  gtk_window_set_icon_list(window_, pixbufs);
  g_list_free(pixbufs);
}

void WebKitShell::close_window() {
  // May be called repeatedly, for instance by two stop signals: the destroy handler has set
  // closed_ by then, and window_, which is not cleared, is not used again.
  if (!closed_ && window_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

void WebKitShell::navigate(const std::string& url) {
  // Before the view exists and after the window has closed, the request is silently dropped.
  if (!closed_ && view_ != nullptr) {
    webkit_web_view_load_uri(view_, url.c_str());
  }
}

void WebKitShell::eval(const std::string& script, std::function<void()> done) {
  // Here the script is dropped and `done` is not called, so a caller cannot rely on hearing back
  // once the window has closed. In an open window `done` runs whether the script succeeded or
  // failed.
  if (closed_ || view_ == nullptr) {
    return;
  }
  using Done = std::function<void()>;
  // The callback outlives this call on the heap: release() hands it to WebKit as plain data, and
  // the completion lambda takes ownership back, which frees it on every path.
  auto owned = std::make_unique<Done>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        // The value is not needed; a failing script is the page's own business.
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value != nullptr) {
          g_object_unref(value);
        }
        if (*done) {
          (*done)();
        }
      },
      owned.release());
}

// The way in for worker threads: eval() and navigate() touch the view directly and so belong on
// the main thread.
void WebKitShell::dispatch(std::function<void()> task) {
  post_to_main(std::move(task));
}

void WebKitShell::init(const std::string& script) {
  // Needs the content manager, so it works only once open_window() has made it. The script takes
  // effect from the next document load, not in a page already shown.
  add_page_script(script.c_str(), nullptr);
}

// Plain alert and confirm calls show native boxes; the page waits for the answer as it
// would for the web view's own, and is not stuck meanwhile.
gboolean WebKitShell::on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog,
                                       gpointer data) {
  auto* self = static_cast<WebKitShell*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    // FALSE leaves the remaining kinds, such as prompt, to WebKit's own dialog.
    return FALSE;
  }
  MessageDialog box;
  box.title = "Quenbrix";
  box.message = webkit_script_dialog_get_message(dialog);
  box.buttons = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? std::vector<std::string>{"OK", "Cancel"}
                                                     : std::vector<std::string>{"OK"};
  // The extra reference keeps the dialog alive after this handler returns, and WebKit holds the
  // page's script until the dialog is closed. Each reference taken here is given back in the
  // answer callback.
  webkit_script_dialog_ref(dialog);
  // The page's script stands still while the box is open and cannot answer pings, so the watch is
  // told; otherwise a user who takes long to answer would look like a stuck page.
  self->watch_.dialog_opened();
  GtkWindow* parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  present_message(parent, box, [self, dialog, type](std::string label) {
    // Closing the box without a button gives the label "", which is not "OK" and so counts as
    // Cancel.
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
      webkit_script_dialog_confirm_set_confirmed(dialog, label == "OK");
    }
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    self->watch_.dialog_closed(ResponsivenessWatch::Clock::now());
  });
  return TRUE;
}

void WebKitShell::watch_responsiveness() {
  // GLib takes this number as milliseconds, so kPingInterval has to stay in that unit.
  const auto interval = static_cast<guint>(ResponsivenessWatch::kPingInterval.count());
  watch_timer_ = g_timeout_add(interval, on_watch_tick, this);
}

gboolean WebKitShell::on_watch_tick(gpointer data) {
  auto* self = static_cast<WebKitShell*>(data);
  if (self->closed_ || self->view_ == nullptr) {
    // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared for the destructor's
    // sake.
    self->watch_timer_ = 0;
    return G_SOURCE_REMOVE;
  }
  // No pings before the first document is committed: a slow start is not a stuck page, and a web
  // process lost that early is handled in on_web_process_terminated().
  if (!self->page_committed_) {
    return G_SOURCE_CONTINUE;
  }
  switch (self->watch_.tick(ResponsivenessWatch::Clock::now())) {
  case ResponsivenessWatch::Step::ping:
    self->ping_page();
    break;
  case ResponsivenessWatch::Step::recover:
    self->recover_stuck_page();
    break;
  case ResponsivenessWatch::Step::wait:
    break;
  }
  return G_SOURCE_CONTINUE;
}

void WebKitShell::ping_page() {
  struct Ping {
    WebKitShell* shell;
    std::uint64_t number;
  };
  // The number from watch_.sent() travels with the ping, so the watch can tell which ping an
  // answer belongs to.
  auto ping = std::make_unique<Ping>(Ping{this, watch_.sent(ResponsivenessWatch::Clock::now())});
  // Runs when the page's thread gets to it, or fails at once when the page is gone.
  webkit_web_view_evaluate_javascript(
      view_, "0", -1, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ping> ping(static_cast<Ping*>(data));
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value != nullptr) {
          g_object_unref(value);
        }
        // The result is not examined, so a failed evaluation counts as an answer as well; a page
        // is stuck when this callback does not come. The raw shell pointer has to stay valid until
        // then, and run() keeps the shell until the process ends.
        if (!ping->shell->closed_) {
          ping->shell->watch_.answered(ping->number);
        }
      },
      ping.release());
}

void WebKitShell::recover_stuck_page() {
  std::fprintf(stderr, "quenbrix: the page did not answer for %lld s; its web process is ended "
                       "and the page loaded again\n",
               static_cast<long long>(ResponsivenessWatch::kUnresponsiveLimit.count() / 1000));
  // The watch is restarted first, so the silence of the old page is not held against the new one.
  // Ending the process on purpose is reported with the BY_API reason, which
  // on_web_process_terminated() ignores; the page is therefore loaded again once, from here.
  watch_.page_started();
  webkit_web_view_terminate_web_process(view_);
  load_page_again();
}

void WebKitShell::load_page_again() {
  // The bridge is told now and not just when the new document commits, because the old page is
  // already gone and the load takes time.
  bridge_->page_changed();
  navigate(recovered_page_url(options_.page.start_url));
}

void WebKitShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer data) {
  auto* self = static_cast<WebKitShell*>(data);
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  // A message still under way when the window closes is dropped, as is one that is not an object.
  if (self->closed_ || self->view_ == nullptr || !jsc_value_is_object(message)) {
    return;
  }
  // The page's address is the shell's own word on the origin; the bridge world's report
  // has to agree with it.
  const char* page = webkit_web_view_get_uri(self->view_);
  const std::string origin = page != nullptr ? origin_of(page) : std::string();
  // On a mismatch the call still reaches the bridge, but with an empty origin in place of either
  // claim, which leaves the verdict to the bridge.
  const bool agreed = string_property(message, "origin") == origin;
  CallSource source{agreed ? origin : std::string(), boolean_property(message, "top")};
  self->bridge_->receive(string_property(message, "call"), source);
}

gboolean WebKitShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebKitShell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show would become a download; there are none.
    if (!webkit_response_policy_decision_is_mime_type_supported(
            WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // FALSE leaves a response the view can show to WebKit's default handling.
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* requested = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = requested != nullptr ? requested : "";
  const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
  // A new-window request is refused even for the app's own address: such a link goes to
  // open_outside(), where it opens only if the user followed it and the opener scope covers it.
  const bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                       may_navigate_to(uri, self->options_.page.origin);
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    // Refused; a link the user followed, or a new window, goes to the browser instead.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      open_outside(action, uri, self->manifest_.opener_scope);
    }
    webkit_policy_decision_ignore(decision);
  }
  // The observer hears of navigations and new windows after the decision has been made, so it
  // cannot change it. Responses return earlier and are not reported.
  if (self->options_.navigation_decided) {
    self->options_.navigation_decided(uri, allowed);
  }
  return TRUE;
}

void WebKitShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebKitShell*>(data);
  // Commit is the point where the new document has replaced the old one, so the view's address now
  // names what is really shown. From the first commit on, on_watch_tick() may ping and a lost web
  // process leads to a reload instead of an exit.
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->page_committed_ = true;
    self->watch_.page_started();
    self->bridge_->page_changed();
    // The policy lets frames load their inline documents but cannot tell the top frame
    // from a frame there: should the top frame have gone to one, the app's page comes back.
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !is_app_document(uri, self->options_.page.origin)) {
      self->navigate(self->options_.page.start_url);
    }
  }
}

void WebKitShell::on_web_process_terminated(WebKitWebView*,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
  auto* self = static_cast<WebKitShell*>(data);
  // Ended by API means that recover_stuck_page() did it and loads the page itself; reacting here
  // too would load it twice.
  if (self->closed_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    return;
  }
  // With no page ever shown there is nothing to recover, and loading again could fail the same way
  // without end, so this counts as a failed start.
  if (!self->page_committed_) {
    std::fprintf(stderr, "quenbrix: running the application failed: the web view's process "
                         "ended before the page loaded\n");
    end_process(kStartupFailureExitCode);
  }
  std::fprintf(stderr, "quenbrix: the web view's process ended; reloading the page\n");
  self->watch_.page_started();
  self->load_page_again();
}

void WebKitShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                        gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quenbrix");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver asks for a view to control and gets the one already in the window, not a new one.
  // create_view() made it with the automation flag set, which WebKit requires of a view handed out
  // here.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<WebKitShell*>(self)->view_;
                   }),
                   data);
}

} // namespace quenbrix::linux_shell
