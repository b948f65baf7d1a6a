/*
 * Runs the real program under WebKitWebDriver and lets a test drive its page, capture its windows
 * and read its log. One TestWorld, built on first use, holds the display, session bus and fake
 * HTTP server shared by the sessions of a test process, while a TestProfile supplies the home
 * folders and environment. An AppSession starts the driver, has it launch the program, finds that
 * program's pid and waits for the page; scripts then travel through driver_ to the page. Readiness
 * is found by polling files, bus answers, page state or log text up to a deadline, and a failed
 * start throws with what the log says.
 */
#include "app_session.h"

#include "navigation_log.h"
#include "x11_windows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quenbrix::e2e {

using namespace std::chrono_literals;

namespace {

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller starts a process that reads it.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The timeout bounds the waiting, not the condition: a slow ready() is never interrupted, and an
// exception from it ends the poll. The steady clock keeps a change of system time from stretching
// or cutting the wait.
template <class Ready> bool poll(std::chrono::milliseconds timeout, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  // A last check catches a condition that came true during the final sleep, and gives a zero
  // timeout one try.
  return ready();
}

// What every child of the harness runs with, on top of the variables it sets itself.
Environment base_environment() {
  Environment environment;
  const Environment outer = current_environment();
  // Nothing else is inherited, so HOME, DISPLAY or the bus address reach a child only if its
  // caller sets them. The sanitizer options pass through so that instrumented builds keep their
  // settings.
  for (const char* kept : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const auto found = outer.find(kept); found != outer.end()) {
      environment[kept] = found->second;
    }
  }
  // The fallback is for a missing PATH; one that is set but empty was copied above and stays
  // empty.
  if (environment.count("PATH") == 0) {
    environment["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  }
  environment["LANG"] = "C.UTF-8";
  return environment;
}

} // namespace

fs::path app_binary() {
  return QUENBRIX_APP_BINARY;
}
fs::path app_with_test_commands_binary() {
  return QUENBRIX_APP_WITH_TEST_COMMANDS_BINARY;
}
fs::path app_without_page_binary() {
  return QUENBRIX_APP_WITHOUT_PAGE_BINARY;
}
fs::path app_with_dev_server_binary() {
  return QUENBRIX_APP_WITH_DEV_SERVER_BINARY;
}
// A file that cannot be opened yields an empty string, which the polling callers rely on while a
// file does not exist yet. Reading to the end of the stream, without asking for the size, also
// suits /proc files, which report a size of zero.
std::string read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path artifact_dir() {
  const fs::path dir = QUENBRIX_E2E_ARTIFACT_DIR;
  fs::create_directories(dir);
  return dir;
}

WorkDir::WorkDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  // Draws again while the name is taken, so two harnesses on one machine do not share a folder. A
  // draw of 42 gives quenbrix-e2e-42 under the system's temporary folder.
  do {
    path_ = fs::temp_directory_path() / ("quenbrix-e2e-" + std::to_string(random()));
  } while (fs::exists(path_));
  fs::create_directories(path_);
}

WorkDir::~WorkDir() {
  // The overload with an error code is used because a destructor must not throw; what cannot be
  // removed is left behind.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

TestDisplay::TestDisplay(const fs::path& work) {
  // A display that is already set is used as it is, so xvfb_ stays null and no server is started.
  // An empty DISPLAY counts as none.
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && display[0] != '\0') {
    name_ = display;
    return;
  }
  // Xvfb writes the display number it chose to the descriptor given; a file will do.
  const fs::path number_file = work / "display-number";
  // Opened without O_CLOEXEC, because Xvfb must inherit the descriptor across exec under the very
  // number passed in its arguments.
  const int fd = open(number_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    throw std::runtime_error("cannot make " + number_file.string());
  }
  const std::string fd_text = std::to_string(fd);
  xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", "-displayfd", fd_text,
                                                                  "-screen", "0", "1280x900x24",
                                                                  "-nolisten", "tcp", "-noreset"},
                                         base_environment(), work / "xvfb.log");
  // Closed only after the child has been started with its own copy; closing earlier would leave
  // -displayfd pointing at nothing.
  close(fd);
  const bool started = poll(30s, [&] {
    const std::string text = read_file_text(number_file);
    // The newline shows that the number is complete. Without this test a half-written "1" of "12"
    // would be taken for display 1.
    return !text.empty() && text.back() == '\n';
  });
  if (!started) {
    throw std::runtime_error("Xvfb did not start: " + read_file_text(work / "xvfb.log"));
  }
  std::string number = read_file_text(number_file);
  // Drops the newline the poll waited for: "99\n" becomes "99" and the name ":99".
  number.pop_back();
  name_ = ":" + number;
}

SessionBus::SessionBus(const fs::path& work) : work_(work) {
  const fs::path socket = work / "session-bus";
  address_ = "unix:path=" + socket.string();
  // The bus listens on this one socket, and its policy lets any client own any name and send to
  // any destination, so the keyring can claim its name without installed policy files.
  write_text(work / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>" +
                 address_ +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                 "<allow own=\"*\"/></policy></busconfig>\n");
  // With --nofork the daemon stays the process that was started, so daemon_ refers to the bus
  // itself and not to a parent that has exited.
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + (work / "bus.conf").string(),
                               "--nofork", "--nopidfile"},
      base_environment(), work / "dbus.log");
  // The socket file appears once the daemon has bound its address. The keyring connects to it, so
  // it is started after this wait.
  if (!poll(30s, [&] { return fs::exists(socket); })) {
    throw std::runtime_error("dbus-daemon did not start: " + read_file_text(work / "dbus.log"));
  }
  start_keyring(work);
}

std::string SessionBus::gdbus_call(const fs::path& work, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gdbus", "call", "--session"};
  argv.insert(argv.end(), args.begin(), args.end());
  Environment environment = base_environment();
  environment["DBUS_SESSION_BUS_ADDRESS"] = address_;
  const fs::path answer = work / "gdbus-answer.txt";
  // An answer left by an earlier call must not be read as this one's, above all when start_keyring
  // polls with the same file. The exit status is not looked at here; callers judge by the text.
  fs::remove(answer);
  ChildProcess call(argv, environment, answer);
  call.wait_exit(10s);
  return read_file_text(answer);
}

std::string SessionBus::secret_tool(const std::vector<std::string>& args,
                                    const std::string& input) const {
  const fs::path input_file = work_ / "secret-tool-input.txt";
  const fs::path answer = work_ / "secret-tool-answer.txt";
  write_text(input_file, input);
  fs::remove(answer);
  // The first argument after the script becomes $0, here the input file, and the rest become "$@".
  // Arguments {"lookup", "k", "v"} thus run secret-tool lookup k v with the file as standard
  // input, and no value needs shell quoting. The exec makes the awaited process secret-tool
  // itself.
  std::vector<std::string> argv{"sh", "-c", "exec secret-tool \"$@\" < \"$0\"",
                                input_file.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Environment environment = base_environment();
  environment["DBUS_SESSION_BUS_ADDRESS"] = address_;
  ChildProcess tool(argv, environment, answer);
  tool.wait_exit(10s);
  // The input can be a secret to store, so it goes as soon as the tool has ended.
  fs::remove(input_file);
  return read_file_text(answer);
}

void SessionBus::start_keyring(const fs::path& work) {
  const fs::path home = work / "keyring-home";
  fs::create_directories(home / ".local/share");
  fs::create_directories(work / "keyring-runtime");
  // A runtime folder is expected to be open to its owner alone.
  fs::permissions(work / "keyring-runtime", fs::perms::owner_all);
  Environment environment = base_environment();
  environment["HOME"] = home.string();
  environment["XDG_DATA_HOME"] = (home / ".local/share").string();
  environment["XDG_RUNTIME_DIR"] = (work / "keyring-runtime").string();
  environment["DBUS_SESSION_BUS_ADDRESS"] = address_;
  // A throwaway password on standard input unlocks (and first creates) the login keyring.
  keyring_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"sh", "-c",
                               "printf %s pass | exec gnome-keyring-daemon --foreground --unlock "
                               "--components=secrets"},
      environment, work / "keyring.log");
  const std::vector<std::string> owner{"--dest",
                                       "org.freedesktop.DBus",
                                       "--object-path",
                                       "/org/freedesktop/DBus",
                                       "--method",
                                       "org.freedesktop.DBus.NameHasOwner",
                                       "org.freedesktop.secrets"};
  // The bus itself answers this question, with "(true,)" once the daemon has claimed the name, so
  // asking does not need the secrets service to be up.
  if (!poll(30s, [&] { return gdbus_call(work, owner).find("true") != std::string::npos; })) {
    throw std::runtime_error("gnome-keyring-daemon did not start: " +
                             read_file_text(work / "keyring.log"));
  }
  const std::vector<std::string> service{"--dest", "org.freedesktop.secrets", "--object-path",
                                         "/org/freedesktop/secrets", "--method"};
  auto read_alias = service;
  read_alias.insert(read_alias.end(), {"org.freedesktop.Secret.Service.ReadAlias", "default"});
  // An alias that is not set reads as the bare path '/'. The quotes in the search matter: a set
  // alias prints '/org/freedesktop/...', which also begins with a slash but does not contain
  // "'/'". Clients storing in the default collection then reach the unlocked login keyring.
  if (gdbus_call(work, read_alias).find("'/'") != std::string::npos) {
    auto set_alias = service;
    set_alias.insert(set_alias.end(), {"org.freedesktop.Secret.Service.SetAlias", "default",
                                       "/org/freedesktop/secrets/collection/login"});
    gdbus_call(work, set_alias);
  }
}

FakeServer::FakeServer() {
  const auto record = [this](const httplib::Request& request, httplib::Response&) {
    // Handlers run on the server's own threads while a test may be calling requests(), so both
    // take the mutex.
    std::lock_guard guard(mutex_);
    requests_.push_back({request.method, request.path, request.body});
    // Unhandled passes the request on to the normal routes; recording never answers it.
    return httplib::Server::HandlerResponse::Unhandled;
  };
  server_.set_pre_routing_handler(record);
  // Binding happens here and not in the thread, so the port is known, and a failure can throw,
  // before the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("the fake server cannot listen");
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakeServer::~FakeServer() {
  // The thread sits in listen_after_bind until the server stops, so joining first would wait
  // forever.
  server_.stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard guard(mutex_);
  // Returns a copy made under the lock, which the caller can walk through while further requests
  // arrive.
  return requests_;
}

TestProfile::TestProfile() {
  fs::create_directories(home() / ".local/share");
  fs::create_directories(home() / ".config");
  fs::create_directories(home() / ".cache");
  fs::create_directories(root() / "runtime");
  fs::permissions(root() / "runtime", fs::perms::owner_all);
  install_fake_browser();
}

// Stands in for the desktop's browser and file manager: every address or folder the
// program opens is written to a file.
void TestProfile::install_fake_browser() const {
  const fs::path script = root() / "fake-browser.sh";
  // Appends one line per call, so several opened addresses are kept in order.
  write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_urls_file().string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  write_text(home() / ".local/share/applications/quenbrix-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                 "x-scheme-handler/mailto;x-scheme-handler/tel;inode/directory;\nNoDisplay=true\n");
  // These defaults make the test entry win over other applications installed for the same types.
  // Keep the list in step with the MimeType line above.
  std::string defaults = "[Default Applications]\n";
  for (const char* type : {"x-scheme-handler/http", "x-scheme-handler/https",
                           "x-scheme-handler/mailto", "x-scheme-handler/tel", "inode/directory"}) {
    defaults += std::string(type) + "=quenbrix-test-browser.desktop\n";
  }
  write_text(home() / ".config/mimeapps.list", defaults);
}

Environment TestProfile::environment(const std::string& display, const std::string& bus,
                                     const std::string& endpoint) const {
  // Later settings win: the base, then the profile's values, then QUENBRIX_E2E_EXTRA_ENV, then
  // extra_.
  Environment environment = base_environment();
  environment["HOME"] = home().string();
  environment["XDG_DATA_HOME"] = (home() / ".local/share").string();
  environment["XDG_CONFIG_HOME"] = (home() / ".config").string();
  environment["XDG_CACHE_HOME"] = (home() / ".cache").string();
  environment["XDG_RUNTIME_DIR"] = (root() / "runtime").string();
  environment["XDG_DATA_DIRS"] = "/usr/local/share:/usr/share";
  environment["DISPLAY"] = display;
  // Windows are looked up and captured through X11, so the program must not pick another backend.
  environment["GDK_BACKEND"] = "x11";
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus;
  environment["PENNORK_ENDPOINT"] = endpoint;
  environment["NO_AT_BRIDGE"] = "1";
  environment["GTK_A11Y"] = "none";
  // Only for the tests: as root under Xvfb the web view's sandbox and DMA-BUF renderer
  // cannot work. The program never sets these itself.
  environment["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  environment["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  // What a test adds: NAME=value, one a line.
  if (const char* extra = std::getenv("QUENBRIX_E2E_EXTRA_ENV")) {
    std::istringstream lines(extra);
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first equals sign, so "A=b=c" sets A to "b=c"; a line without one is
      // skipped, and "A=" sets an empty value.
      const std::size_t equals = line.find('=');
      if (equals != std::string::npos) {
        environment[line.substr(0, equals)] = line.substr(equals + 1);
      }
    }
  }
  for (const auto& [name, value] : extra_) {
    environment[name] = value;
  }
  return environment;
}

std::string TestProfile::default_path() {
  return base_environment()["PATH"];
}

TestWorld& TestWorld::get() {
  // Built on the first call and kept until the process exits. If the constructor throws, the next
  // call tries again.
  static TestWorld world;
  return world;
}

// Both members take the path of work_, so work_ must be declared before them; it is then also
// destroyed after them, once their processes are done with the folder.
TestWorld::TestWorld() : display_(work_.path()), bus_(work_.path()) {}

AppSession::AppSession(const TestProfile& profile, fs::path binary)
    : display_(TestWorld::get().display().name()), log_(profile.program_log()),
      port_(free_local_port()), home_(profile.home()), driver_(port_) {
  TestWorld& world = TestWorld::get();
  const Environment environment =
      profile.environment(display_, world.bus().address(), world.api().base_url() + "/v1");
  // The program runs in the user's home, as a desktop launch does: a save dialog without a
  // folder offers the working folder, which must not be the build tree.
  webdriver_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)}, environment,
      log_, profile.home());
  if (!poll(30s, [&] { return driver_.ready(); })) {
    throw std::runtime_error("WebKitWebDriver did not start:\n" + log_text());
  }
  const Json capabilities{
      {"alwaysMatch",
       {{"webkitgtk:browserOptions",
         {{"binary", binary.string()}, {"args", Json::array({"--automation"})}}}}}};
  driver_.new_session(capabilities);
  // The program exists only once new_session has made the driver launch it, so its pid cannot be
  // looked up sooner.
  find_app_process(binary);
  driver_.set_script_timeout(30s);
  // A complete document is not enough: invoke() calls window.__QUENBRIX__, so that object must be
  // there too.
  if (!wait_for("document.readyState === 'complete' && !!window.__QUENBRIX__", 60s)) {
    throw std::runtime_error("the page did not load:\n" + log_text());
  }
}

AppSession::~AppSession() {
  try {
    close();
  } catch (const std::exception&) {
    // Stopping the processes below is what matters now.
  }
  // Reached whether or not close() succeeded. The program is the driver's child, not the
  // harness's, so it is stopped by pid, and before the drivers.
  if (app_pid_ > 0) {
    stop_foreign_process(app_pid_, 3000ms);
  }
  reconnected_driver_.reset();
  if (webdriver_) {
    webdriver_->stop();
  }
}

void AppSession::find_app_process(const fs::path& binary) {
  const pid_t driver = webdriver_->pid();
  poll(30s, [&] {
    for (const pid_t child : children_of(driver)) {
      std::error_code error;
      // Matching is by the resolved executable, so the binary must be given as an absolute path
      // without symbolic links. A child that ends meanwhile sets the error and compares unequal.
      // If the time runs out, app_pid_ is left unchanged, and its users test it for being
      // positive.
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == binary) {
        app_pid_ = child;
        return true;
      }
    }
    return false;
  });
}

Json AppSession::run(const std::string& script, const Json& args) {
  return driver_.execute(script, args);
}

Json AppSession::run_async(const std::string& script, const Json& args) {
  // WebDriver adds its callback after the given arguments: with two of them, done is arguments[2].
  // The script must call it, or the script timeout ends the call.
  return driver_.execute_async("const done = arguments[arguments.length - 1];\n" + script, args);
}

InvokeOutcome AppSession::invoke(const std::string& cmd, const Json& args) {
  // A rejected command comes back as ok false with the error's text, not as an exception. JSON has
  // no undefined, so a command returning nothing yields value null and text "null". The text is
  // serialised in the page itself.
  const Json outcome = run_async(
      "window.__QUENBRIX__.invoke(arguments[0], arguments[1]).then("
      "(value) => done({ ok: true, value: value === undefined ? null : value,"
      " text: JSON.stringify(value === undefined ? null : value) }),"
      "(error) => done({ ok: false, value: String(error), text: JSON.stringify(String(error)) }));",
      Json::array({cmd, args}));
  return {outcome.at("ok").get<bool>(), outcome.at("value"), outcome.at("text").get<std::string>()};
}

bool AppSession::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
  return poll(timeout, [&] {
    try {
      // The double negation turns any result, such as an element or a string, into the boolean
      // that get expects.
      return run("return !!(" + expression + ");").get<bool>();
    } catch (const WebDriverError&) {
      // A script can fail while the page is being replaced, so an error from the driver counts as
      // not yet.
      return false;
    }
  });
}

bool AppSession::reload_to_chat(std::chrono::milliseconds timeout) {
  // The mark disappears with the old document. Without it the old page, still complete and showing
  // its composer, could satisfy the wait before the reload begins.
  run("window.__before_reload = true; location.reload();");
  return wait_for("!window.__before_reload && document.readyState === 'complete'"
                  " && !!document.querySelector('.composer textarea')",
                  timeout);
}

fs::path AppSession::screenshot_window(const std::string& name) {
  const std::optional<X11Window> window = find_window(display_, kWindowTitle);
  // With no matching window the whole screen is captured, so a failing test still gets a picture.
  return capture(window ? std::to_string(window->id) : "root", name);
}

fs::path AppSession::screenshot_screen(const std::string& name) {
  return capture("root", name);
}

fs::path AppSession::screenshot_x_window(unsigned long id, const std::string& name) {
  return capture(std::to_string(id), name);
}

// The window is "root" or an X window id in decimal. The returned path says where the picture
// belongs, not that import succeeded; its messages go to import.log.
fs::path AppSession::capture(const std::string& window, const std::string& name) {
  const fs::path path = artifact_dir() / (name + ".png");
  Environment environment = base_environment();
  environment["DISPLAY"] = display_;
  ChildProcess import({"import", "-window", window, path.string()}, environment,
                      artifact_dir() / "import.log");
  import.wait_exit(20s);
  return path;
}

void AppSession::close() {
  if (driver_.has_session()) {
    driver_.delete_session();
  }
  if (app_pid_ > 0) {
    // Gives the program time to end by itself; running out of time is not reported, and the
    // destructor stops what is left.
    poll(10s, [&] { return !process_alive(app_pid_); });
  }
}

void AppSession::reconnect() {
  // The driver that started the program told it where its inspector listens.
  std::string inspector;
  std::istringstream environ(read_file_text("/proc/" + std::to_string(app_pid_) + "/environ"));
  // Entries in /proc environ are separated by NUL bytes, not newlines.
  for (std::string entry; std::getline(environ, entry, '\0');) {
    if (entry.rfind("WEBKIT_INSPECTOR_SERVER=", 0) == 0) {
      inspector = entry.substr(entry.find('=') + 1);
    }
  }
  if (inspector.empty()) {
    throw std::runtime_error("the program has no inspector address to reconnect to");
  }
  const int port = free_local_port();
  // This driver attaches to the running program through --target and launches nothing, so it needs
  // none of the profile's environment. The first driver is left running.
  reconnected_driver_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port),
                               "--target=" + inspector},
      current_environment(), log_, home_);
  // From here run(), invoke() and the waits go through the new driver.
  driver_ = WebDriverClient(port);
  if (!poll(30s, [&] { return driver_.ready(); })) {
    throw std::runtime_error("WebKitWebDriver did not start again:\n" + log_text());
  }
  // Capabilities are empty because there is no binary to start. The script timeout belongs to a
  // session, so it is set again.
  driver_.new_session(Json{{"alwaysMatch", Json::object()}});
  driver_.set_script_timeout(30s);
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return poll(timeout, done);
}

std::string AppSession::log_text() const {
  return read_file_text(log_);
}

std::size_t AppSession::log_size() const {
  return log_text().size();
}

bool AppSession::wait_for_log(const std::string& text, std::size_t from,
                              std::chrono::milliseconds timeout) const {
  return poll(timeout, [&] {
    const std::string log = log_text();
    // The search starts at an offset taken earlier with log_size(): passing 500 ignores a match at
    // 200. An offset beyond the end counts as no match.
    return from <= log.size() && log.find(text, from) != std::string::npos;
  });
}

bool AppSession::wait_for_refused_navigation(const std::string& address, std::size_t from) const {
  // This is a plain substring search, so a longer address that starts with the given one matches
  // as well.
  return wait_for_log(kNavigationRefused + address, from);
}

bool AppSession::let_a_navigation_through_since(std::size_t from) const {
  // Looks once without waiting, so call wait_until_earlier_navigations_decided() first; otherwise
  // a navigation still undecided would read as not let through.
  const std::string log = log_text();
  return from <= log.size() && log.find(kNavigationAllowed, from) != std::string::npos;
}

bool AppSession::wait_until_earlier_navigations_decided(std::size_t from) {
  // Asks for one more navigation as a marker. Once its refusal is in the log, navigations decided
  // before it are there too.
  run("location.href = '/after-earlier-navigations';");
  return wait_for_refused_navigation("quenbrix://app/after-earlier-navigations", from);
}

void end_chat_page_test(AppSession* session, bool failed) {
  if (failed && session != nullptr) {
    std::cerr << "---- program output ----\n" << session->log_text() << "\n";
  }
  if (session != nullptr && session->driver().has_session()) {
    // The keyring belongs to the shared TestWorld, so a key left here would be seen by the next
    // test. Deleting it goes through the page and therefore needs a live session.
    session->invoke("delete_api_key");
  }
  // Cleared even without a session, since the variable sits in the harness's own environment and
  // would reach the next profile.
  unsetenv("QUENBRIX_E2E_EXTRA_ENV");
}

} // namespace quenbrix::e2e
