#include "main_thread.h"

#include <glib.h>

#include <memory>
#include <thread>

namespace quenbrix::linux_shell {

namespace {

std::thread::id main_thread_id;

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
  std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)).reset();
}

} // namespace

void mark_main_thread() {
  main_thread_id = std::this_thread::get_id();
}

bool on_main_thread() {
  return std::this_thread::get_id() == main_thread_id;
}

void post_to_main(std::function<void()> task) {
  // GLib owns the task until it has run; the idle source frees it.
  auto* owned = std::make_unique<std::function<void()>>(std::move(task)).release();
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, owned, delete_task);
}

} // namespace quenbrix::linux_shell
