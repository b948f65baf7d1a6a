#include "run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include "app/command_table.h"
#include "app/setup_app.h"
#include "asset_scheme.h"
#include "cancel/cancellations.h"
#include "embedded_tables.h"
#include "linux_app.h"
#include "main_thread.h"
#include "runtime/task_runtime.h"
#include "secret_service_store.h"
#include "secrets/credential_store.h"
#include "shell/page_source.h"
#include "shell/startup.h"
#include "storage/data_dir.h"
#include "webkit_shell.h"

namespace quenbrix::linux_shell {

namespace {

Result<AppManifest> build_context() {
  return build_app_manifest(embedded_page_assets(), embedded_window_icons());
}

PageSource page_source_or_exit(std::string_view development_server) {
  if (development_server.empty()) {
    return embedded_page_source(kAppOrigin, kAppPageUrl);
  }
  Result<PageSource> page = development_page_source(development_server);
  if (!page) {
    std::fprintf(stderr, "quenbrix: running the application failed: %s\n", page.error().c_str());
    end_process(kStartupFailureExitCode);
  }
  return std::move(page).value();
}

ShellOptions shell_options(bool automation, PageSource page) {
  ShellOptions options;
  options.page = std::move(page);
  options.automation = automation;
  if (Result<std::filesystem::path> data = default_app_data_dir()) {
    options.web_data_dir = *data / "webview";
    options.web_cache_dir =
        std::filesystem::path(g_get_user_cache_dir()) / kAppIdentifier / "webview";
    // Made here, before the web view makes them with the usual mode: the data folder (its
    // parent) and the web view's own hold what only the user may read.
    (void)create_folder(*options.web_data_dir);
    (void)create_folder(*options.web_cache_dir);
  }
  return options;
}

// A request to stop (the session ending, a kill from the terminal) closes the window the
// way the user would, so the web view keeps what it stored.
void close_on_stop_signals(WebKitShell& shell) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        +[](gpointer data) -> gboolean {
          static_cast<WebKitShell*>(data)->close_window();
          return G_SOURCE_CONTINUE;
        },
        &shell);
  }
}

} // namespace

void run(int argc, char** argv, std::vector<CommandSpec> extra_commands,
         std::string_view development_server, NavigationDecided navigation_decided) {
  // The one argument the program knows, given by the end-to-end tests' driver.
  const bool automation = argc == 2 && std::string_view(argv[1]) == "--automation";
  g_set_prgname(kAppIdentifier);
  g_set_application_name("Quenbrix");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "quenbrix: running the application failed: cannot open the display\n");
    end_process(kStartupFailureExitCode);
  }
  mark_main_thread();
  const PageSource page = page_source_or_exit(development_server);
  install_credential_store(make_secret_service_store());

  // Everything below lives until the process ends: worker threads may still be using it
  // when the window closes, so none of it is ever destroyed.
  std::unique_ptr<WebKitShell> shell;
  const auto main_window = [&shell]() { return shell ? shell->window() : nullptr; };
  auto plugins = std::make_unique<LinuxPlugins>(main_window);
  auto cancellations = std::make_unique<Cancellations>();
  auto runtime = std::make_unique<TaskRuntime>();
  std::vector<CommandSpec> table = command_table();
  std::move(extra_commands.begin(), extra_commands.end(), std::back_inserter(table));
  auto dispatcher = std::make_unique<CommandDispatcher>(std::move(table), *cancellations, *runtime);

  const auto manifest = std::make_unique<AppManifest>(build_context_or_exit(build_context));
  auto app = std::make_shared<LinuxApp>(manifest->opener_scope, main_window);
  ShellOptions options = shell_options(automation, page);
  options.navigation_decided = std::move(navigation_decided);
  shell = std::make_unique<WebKitShell>(*manifest, std::move(options));
  const DispatchCommand dispatch = [&served = *dispatcher](CommandCall call) {
    return served.dispatch_command(std::move(call));
  };
  auto bridge = std::make_unique<Bridge>(*shell, dispatch, *plugins, app, *manifest, page.origin);

  shell->open_window(*bridge);
  shell->navigate(page.start_url);
  close_on_stop_signals(*shell);
  // Before the loop serves anything, so the page's first command sees the set-up done.
  setup_app(*app);
  gtk_main();
  end_process(0);
}

} // namespace quenbrix::linux_shell
