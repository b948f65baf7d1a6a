#pragma once

#include <functional>
#include <string>

namespace quenbrix {

// The few things the shell asks of the web view hosting the page. One implementation per
// platform; the bridge and its tests see only this.
class WebEngine {
public:
  virtual ~WebEngine() = default;
  // Loads an address in the top-level page. Main thread only.
  virtual void navigate(const std::string& url) = 0;
  // Runs script in the page's top frame; `done` runs on the main thread once the page has
  // run it (or cannot any more). Main thread only.
  virtual void eval(const std::string& script, std::function<void()> done = {}) = 0;
  // Runs the task on the main thread soon. Safe from any thread; replies from worker
  // threads always travel this way.
  virtual void dispatch(std::function<void()> task) = 0;
  // Adds a script that runs in the app's top-level page before the page's own scripts.
  virtual void init(const std::string& script) = 0;
};

} // namespace quenbrix
