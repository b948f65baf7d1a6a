/*
 * Hands addresses and paths to the desktop's default programs and shows items in the file manager.
 * A path is checked, turned into a file address and then launched the same way as any other
 * address. Revealing an item asks the file manager over the session bus and falls back to opening
 * a folder when that does not work. GioOpener is the entry for other threads: it moves the launch
 * to the main thread and waits for its result.
 */
#include "gio_opener.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "glib_ptr.h"
#include "main_thread.h"
#include "shell/opener_scope.h"
#include "storage/file_error.h"

namespace quenbrix::linux_shell {

namespace {

// A relative path gets the same "No such file or directory" text as a missing one. Links are
// followed, so a dangling link counts as missing.
Status existing_absolute(const std::string& path) {
  std::error_code error;
  if (path.empty() || !std::filesystem::path(path).is_absolute() ||
      !std::filesystem::exists(path, error)) {
    return fail(describe_errno(ENOENT));
  }
  return {};
}

// Runs a main-thread opener call from whichever thread asks.
Status on_main(std::function<Status()> call) {
  // Waiting for the main thread while running on it would never end, so the call is made directly
  // there.
  if (on_main_thread()) {
    return call();
  }
  return wait_on_main<Status>(
      [call = std::move(call)](std::function<void(Status)> answer) { answer(call()); });
}

// Carries the path and the answer callback across the asynchronous bus call. It is released to
// GLib when the call starts, and on_show_items takes it back and frees it.
struct RevealJob {
  std::string path;
  std::function<void(Status)> done;
};

// Opens the folder that holds the item, or the item itself when it is a folder: "/home/a/x.pdf"
// opens "/home/a", while "/home/a" opens itself. The result of that launch becomes the caller's
// answer.
void show_folder_instead(RevealJob& job) {
  const std::filesystem::path item(job.path);
  const std::string folder =
      std::filesystem::is_directory(item) ? job.path : item.parent_path().string();
  job.done(launch_default_for_path(folder));
}

void on_show_items(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
  GError* raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw_error);
  // Held only so that it is freed: whatever went wrong, including the timeout of 5000 ms, leads to
  // the folder being opened instead.
  GErrorPtr error(raw_error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    job->done({});
    return;
  }
  show_folder_instead(*job);
}

} // namespace

Status launch_default_for_uri(const std::string& uri) {
  GdkDisplay* display = gdk_display_get_default();
  GObjectPtr<GdkAppLaunchContext> context;
  if (display != nullptr) {
    context = adopt(gdk_display_get_app_launch_context(display));
  }
  GError* raw_error = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(
      uri.c_str(), context ? G_APP_LAUNCH_CONTEXT(context.get()) : nullptr, &raw_error);
  GErrorPtr error(raw_error);
  if (!launched) {
    return fail(error_text(error.get(), "no application can open this address"));
  }
  return {};
}

Status launch_default_for_path(const std::string& path) {
  if (Status exists = existing_absolute(path); !exists) {
    return exists;
  }
  GError* raw_error = nullptr;
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (!uri) {
    return fail(error_text(error.get(), "not a path"));
  }
  return launch_default_for_uri(uri.get());
}

void reveal_in_file_manager(const std::string& path, std::function<void(Status)> done) {
  if (Status exists = existing_absolute(path); !exists) {
    done(exists);
    return;
  }
  // `done` is moved into the job here, so from this point on the caller can be answered only
  // through the job.
  auto job = std::make_unique<RevealJob>(RevealJob{path, std::move(done)});
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr || !uri) {
    if (bus != nullptr) {
      g_object_unref(bus);
    }
    show_folder_instead(*job);
    return;
  }
  // "^as" reads the array up to the null pointer and copies the strings, so both may go out of
  // scope before the reply comes.
  const char* uris[] = {uri.get(), nullptr};
  // The file manager interface most desktops offer; it selects the item in its folder.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, on_show_items, job.release());
  // The pending call keeps the connection alive by itself.
  g_object_unref(bus);
}

Status GioOpener::open_url(const std::string& url) {
  if (!in_opener_scope(scope_, url)) {
    return fail(opener_refusal_text(url));
  }
  return on_main([url] { return launch_default_for_uri(url); });
}

Status GioOpener::open_path(const std::string& path) {
  return on_main([path] { return launch_default_for_path(path); });
}

} // namespace quenbrix::linux_shell
