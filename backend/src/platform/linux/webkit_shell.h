#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "glib_ptr.h"
#include "shell/bridge.h"
#include "shell/page_source.h"
#include "shell/responsiveness_watch.h"
#include "shell/web_engine.h"

// The window from the manifest, hosting the page in a WebKitGTK web view: the asset
// scheme, persistent web storage, the bridge's scripts and handler, and the policies that
// keep the window on the app's own page.
namespace quenbrix::linux_shell {

struct ShellOptions {
  // The page the window shows and keeps to.
  PageSource page;
  // WebKitWebDriver is driving the program (end-to-end tests).
  bool automation = false;
  // Where the web view keeps local storage and the like; none: nothing is kept.
  std::optional<std::filesystem::path> web_data_dir;
  std::optional<std::filesystem::path> web_cache_dir;
  // Told of each navigation the view asked about and whether it was let through; only test
  // programs watch, to know a refused one was decided before they look at the window.
  std::function<void(const std::string& uri, bool allowed)> navigation_decided;
};

class WebKitShell final : public WebEngine {
public:
  WebKitShell(const AppManifest& manifest, ShellOptions options);
  ~WebKitShell() override;
  WebKitShell(const WebKitShell&) = delete;
  WebKitShell& operator=(const WebKitShell&) = delete;

  // Creates the window and its web view, serving calls to `bridge`; shows it.
  void open_window(Bridge& bridge);
  GtkWindow* window() const { return window_; }

  void navigate(const std::string& url) override;
  void eval(const std::string& script, std::function<void()> done) override;
  void dispatch(std::function<void()> task) override;
  void init(const std::string& script) override;

  // Closes the window as the user would, ending the event loop.
  void close_window();

private:
  WebKitWebContext* create_context();
  void install_bridge_handler();
  void create_view();
  void create_window();
  void connect_view_signals();
  void set_window_icons();
  void add_page_script(const char* source, const char* world);
  // Pings the page now and then; a page stuck in a script (an artifact's endless loop) gets
  // a new web process and is loaded again, told that it was recovered.
  void watch_responsiveness();
  void ping_page();
  void recover_stuck_page();
  void load_page_again();

  static gboolean on_watch_tick(gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);

  const AppManifest& manifest_;
  const ShellOptions options_;
  const std::string page_pattern_; // the page's origin as a user-script allow-list entry
  Bridge* bridge_ = nullptr;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  WebKitWebView* view_ = nullptr; // owned by the window
  GtkWindow* window_ = nullptr;
  bool page_committed_ = false;
  bool closed_ = false;
  ResponsivenessWatch watch_;
  guint watch_timer_ = 0;
};

} // namespace quenbrix::linux_shell
