#pragma once

#include <functional>
#include <future>
#include <memory>

// GTK and WebKit may be touched on the main thread only. These helpers carry work there
// from any thread.
namespace quenbrix::linux_shell {

// Records the calling thread as the main thread; called once at start-up.
void mark_main_thread();
bool on_main_thread();

// Runs the task on the main loop soon; safe from any thread.
void post_to_main(std::function<void()> task);

// Starts `begin` on the main thread and blocks the calling worker until `begin`'s callback
// gives the answer; the main loop keeps running meanwhile. Not for the main thread.
template <class T> T wait_on_main(std::function<void(std::function<void(T)>)> begin) {
  auto answer = std::make_shared<std::promise<T>>();
  std::future<T> result = answer->get_future();
  post_to_main([begin = std::move(begin), answer] {
    auto given = std::make_shared<bool>(false);
    begin([answer, given](T value) {
      if (!*given) {
        *given = true;
        answer->set_value(std::move(value));
      }
    });
  });
  return result.get();
}

} // namespace quenbrix::linux_shell
