#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "processes.h"
#include "webdriver_client.h"

// The end-to-end harness: the real program in a real window under Xvfb, driven through
// WebKitWebDriver, with a home folder of its own and a fake API server on 127.0.0.1.
namespace quenbrix::e2e {

namespace fs = std::filesystem;

// Where the tests' programs, screenshots and logs are.
fs::path app_binary();
fs::path app_with_test_commands_binary();
fs::path app_without_page_binary();
// The program as a development build makes it, its server named by QUENBRIX_TEST_DEV_SERVER.
fs::path app_with_dev_server_binary();
fs::path artifact_dir();
// Waits until `done` holds; false when it never did. The limit only ends a failing test.
bool poll_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The whole content of a file, empty when it cannot be read.
std::string read_file_text(const fs::path& path);

inline constexpr const char* kWindowTitle = "Quenbrix — GLM-5.2";

// A temporary folder, removed at the end.
class WorkDir {
public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// The X display: the one DISPLAY names, or an Xvfb started for the tests.
class TestDisplay {
public:
  explicit TestDisplay(const fs::path& work);
  const std::string& name() const { return name_; }

private:
  std::unique_ptr<ChildProcess> xvfb_;
  std::string name_;
};

// A D-Bus session bus of the tests' own, so nothing reaches the developer's desktop. It
// starts nothing on demand; a gnome-keyring daemon with an unlocked login keyring serves
// the Secret Service on it, so the program's keys have somewhere to go.
class SessionBus {
public:
  explicit SessionBus(const fs::path& work);
  const std::string& address() const { return address_; }
  // Runs secret-tool against the tests' keyring with `input` on its standard input, and
  // gives what it printed (a looked-up secret is printed without a line end).
  std::string secret_tool(const std::vector<std::string>& args,
                          const std::string& input = "") const;

private:
  void start_keyring(const fs::path& work);
  std::string gdbus_call(const fs::path& work, const std::vector<std::string>& args);

  fs::path work_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> keyring_;
  std::string address_;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
};

// The stand-in for the chat API (PENNORK_ENDPOINT points here): records what it is sent
// and answers 404 unless a test installs handlers on `server()` before the program starts.
class FakeServer {
public:
  FakeServer();
  ~FakeServer();
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;
  httplib::Server& server() { return server_; }

private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// A user of the program: HOME and the XDG folders under one temporary root, kept across
// restarts of the program.
class TestProfile {
public:
  TestProfile();
  const fs::path& root() const { return work_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path data_dir() const { return home() / ".local/share/com.tervok.quenbrix"; }
  // A file the fake browser appends each address it is asked to open to.
  fs::path opened_urls_file() const { return root() / "opened-urls.txt"; }
  // The output of the program and its driver, over every start on this profile.
  fs::path program_log() const { return root() / "program.log"; }
  Environment environment(const std::string& display, const std::string& bus,
                          const std::string& endpoint) const;
  // A variable the program gets from its next start on, over the usual one of that name.
  void set_variable(const std::string& name, const std::string& value) { extra_[name] = value; }
  // The PATH the program would get without set_variable.
  static std::string default_path();

private:
  void install_fake_browser() const;
  WorkDir work_;
  Environment extra_;
};

// Everything a test needs around the program; made once per test program.
class TestWorld {
public:
  static TestWorld& get();
  const TestDisplay& display() const { return display_; }
  const SessionBus& bus() const { return bus_; }
  FakeServer& api() { return api_; }

private:
  TestWorld();
  WorkDir work_;
  TestDisplay display_;
  SessionBus bus_;
  FakeServer api_;
};

struct InvokeOutcome {
  bool ok = false;
  Json value;       // the result, or the failure text
  std::string text; // the result as JSON text, its keys in the order the page received them
};

// One run of the program under WebKitWebDriver, from start to a closed window.
class AppSession {
public:
  explicit AppSession(const TestProfile& profile, fs::path binary = app_binary());
  ~AppSession();
  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

  WebDriverClient& driver() { return driver_; }
  pid_t app_pid() const { return app_pid_; }
  const std::string& display() const { return display_; }

  Json run(const std::string& script, const Json& args = Json::array());
  // `script` ends by calling `done(value)`.
  Json run_async(const std::string& script, const Json& args = Json::array());
  // Calls window.__QUENBRIX__.invoke(cmd, args) in the page.
  InvokeOutcome invoke(const std::string& cmd, const Json& args = Json::object());
  // Waits until the script expression is truthy; false when it never became so. The limit
  // only ends a failing test; a loaded machine takes its time.
  bool wait_for(const std::string& expression,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Loads the page again and waits for the new one, loaded, to show the chat's composer. The
  // old page answers until the new one replaces it, so it is marked and waited out.
  bool reload_to_chat(std::chrono::milliseconds timeout);
  // The program's window, and the whole screen, as PNG files under artifact_dir().
  fs::path screenshot_window(const std::string& name);
  fs::path screenshot_screen(const std::string& name);
  // Any top-level window of the display, a dialog say, by its X id.
  fs::path screenshot_x_window(unsigned long id, const std::string& name);
  // Closes the window as the user would and waits for the program to end.
  void close();
  // A new driver session on the running program, for when its web process was ended (which
  // ends the driver's session with it): the driver that started the program stays, since
  // the program is its child.
  void reconnect();
  std::string log_text() const;
  // Where the program's output ends now, and waiting until `text` shows in it past `from`
  // (a place log_size() gave).
  std::size_t log_size() const;
  bool wait_for_log(const std::string& text, std::size_t from = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // What the test programs print of the window's navigation decisions, since the log was at
  // `from`: waiting until a navigation to `address` (or one starting so) was refused, and
  // whether any was let through.
  bool wait_for_refused_navigation(const std::string& address, std::size_t from) const;
  bool let_a_navigation_through_since(std::size_t from) const;
  // WebKit puts the page's navigations to the window in the order the page asked for them:
  // once one asked for now is refused, any asked for before it has been decided.
  bool wait_until_earlier_navigations_decided(std::size_t from);

private:
  void find_app_process(const fs::path& binary);
  fs::path capture(const std::string& window, const std::string& name);

  std::string display_;
  fs::path log_;
  int port_;
  std::unique_ptr<ChildProcess> webdriver_;
  std::unique_ptr<ChildProcess> reconnected_driver_;
  fs::path home_;
  WebDriverClient driver_;
  pid_t app_pid_ = -1;
};

// The end of a test on the chat page: the program's output printed when the test failed, the
// key it stored removed (the tests of one program share the keyring, and the others expect
// it without a key), and the test's extra environment dropped.
void end_chat_page_test(AppSession* session, bool failed);

} // namespace quenbrix::e2e
