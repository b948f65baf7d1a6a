#include <gtest/gtest.h>

#include "app_session.h"
#include "icon_sizes.h"
#include "x11_windows.h"

namespace quenbrix::e2e {
namespace {

using namespace std::chrono_literals;

const char* const kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:; "
    "connect-src ipc: http://ipc.localhost; frame-src 'self' data: about: blob:; object-src "
    "'none'; base-uri 'none'; form-action 'none'";

// Prints the program's output when a test fails, so the failure can be read.
class ShellTest : public ::testing::Test {
protected:
  void TearDown() override {
    if (HasFailure() && session_) {
      std::cerr << "---- program output ----\n" << session_->log_text() << "\n";
    }
  }
  AppSession& start(fs::path binary = app_binary()) {
    session_ = std::make_unique<AppSession>(profile_, std::move(binary));
    return *session_;
  }

  TestProfile profile_;
  std::unique_ptr<AppSession> session_;
};

TEST_F(ShellTest, PageLoadsWithItsTitleFontAndFirstRunView) {
  AppSession& app = start();
  // Without a stored key the page leaves "Loading…" for the first-run page.
  ASSERT_TRUE(
      app.wait_for("document.querySelector('#app h1')?.textContent === 'Welcome to Quenbrix 👋'"));
  EXPECT_EQ(app.driver().title(), "Quenbrix — GLM-5.2");
  // The typeface files are served as fonts: the Latin subset loads for the visible text.
  const Json loaded =
      app.run_async("document.fonts.ready.then(() => done([...document.fonts]"
                    ".filter((face) => face.status === 'loaded').map((face) => face.family)));");
  EXPECT_NE(loaded.dump().find("Inter Variable"), std::string::npos) << loaded.dump();
  const fs::path page = app.screenshot_window("window-first-run");
  const fs::path screen = app.screenshot_screen("screen-first-run");
  EXPECT_GT(fs::file_size(page), 1000u);
  EXPECT_GT(fs::file_size(screen), 1000u);
}

TEST_F(ShellTest, UnknownCommandRejectsWithTheNotFoundText) {
  AppSession& app = start();
  const InvokeOutcome outcome = app.invoke("nope");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, "Command nope not found");
}

TEST_F(ShellTest, CommandRoundTripReadsAndWritesTheSettingsFile) {
  AppSession& app = start();
  InvokeOutcome read = app.invoke("get_memory_settings");
  ASSERT_TRUE(read.ok) << read.value;
  EXPECT_EQ(read.value,
            (Json{{"about_you", ""}, {"custom_instructions", ""}, {"auto_memory", true}}));
  const Json settings{{"about_you", "  I write C++  "},
                      {"custom_instructions", "Be brief."},
                      {"auto_memory", false}};
  InvokeOutcome saved = app.invoke("set_memory_settings", {{"settings", settings}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, nullptr);
  read = app.invoke("get_memory_settings");
  EXPECT_EQ(read.value["about_you"], "I write C++");
  EXPECT_EQ(read.value["auto_memory"], false);
  EXPECT_NE(read_file_text(profile_.data_dir() / "settings.json").find("\"about_you\": \"I write C++\""),
            std::string::npos);
  EXPECT_EQ(app.log_text().find("write C++"), std::string::npos) << "payloads are not logged";
}

TEST_F(ShellTest, KeysGoToTheSecretServiceAndNeverToTheLog) {
  AppSession& app = start();
  InvokeOutcome has_key = app.invoke("has_api_key");
  ASSERT_TRUE(has_key.ok) << has_key.value;
  EXPECT_EQ(has_key.value, false) << "a fresh profile has no key";
  const std::string key = "scw-secret-0123456789-abcde";
  const InvokeOutcome saved = app.invoke("save_api_key", {{"key", "  " + key + "  "}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(app.invoke("has_api_key").value, true);
  EXPECT_EQ(app.invoke("get_key_hint").value, "abcde");
  app.close();
  EXPECT_EQ(app.log_text().find(key), std::string::npos) << "the key reached the log";
  for (const auto& item : fs::recursive_directory_iterator(profile_.root())) {
    if (item.is_regular_file()) {
      EXPECT_EQ(read_file_text(item.path()).find(key), std::string::npos)
          << "the key is in clear in " << item.path();
    }
  }
}

TEST_F(ShellTest, ArgumentFailuresReachThePageAsText) {
  AppSession& app = start();
  const InvokeOutcome outcome = app.invoke("cancel_request");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, "invalid args `requestId` for command `cancel_request`: command "
                           "cancel_request missing required key requestId");
}

TEST_F(ShellTest, ChannelDeliversEveryMessageInOrderBeforeTheAnswer) {
  AppSession& app = start(app_with_test_commands_binary());
  const Json result = app.run_async(R"JS(
    const bridge = window.__QUENBRIX__;
    const events = [];
    let answered_after = -1;
    const id = bridge.transformCallback((event) => events.push(event), false);
    bridge.invoke("e2e_stream", { request: { count: 3000, size: 200 }, onEvent: "__CHANNEL__:" + id })
      .then((value) => {
        answered_after = events.length;
        done({ value, events: events.length, answered_after,
               in_order: events.every((event, i) => event.index === i &&
                 (i === events.length - 1 ? event.end === true : event.message.n === i)),
               last: events[events.length - 1] });
      }, (error) => done({ error: String(error) }));
  )JS");
  ASSERT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result["value"], 3000);
  EXPECT_EQ(result["events"], 3001);
  EXPECT_EQ(result["answered_after"], 3001);
  EXPECT_EQ(result["in_order"], true);
  EXPECT_EQ(result["last"], (Json{{"index", 3000}, {"end", true}}));
}

// Calls and answers of several megabytes go in pieces both ways; they arrive whole (a piece
// boundary between the two halves of a character among them) and in order with the short
// calls made right after them.
TEST_F(ShellTest, LongCallsAndAnswersArriveWholeAndInOrder) {
  AppSession& app = start(app_with_test_commands_binary());
  const Json result = app.run_async(R"JS(
    const invoke = window.__QUENBRIX__.invoke;
    // Characters outside the first plane throughout, at both parities of a piece's end.
    const texts = [
      "😀".repeat(1300000),
      "a" + "😀é'\\\" ".repeat(400000),
      "b".repeat(3 << 20),
    ];
    const answers = [];
    const calls = [];
    texts.forEach((text, i) => {
      calls.push(invoke("e2e_echo", { text }).then((value) => answers.push([i, value === text, value.length])));
      calls.push(invoke("e2e_echo", { text: "short " + i }).then((value) => answers.push([i, value])));
    });
    Promise.all(calls).then(() => done(answers), (error) => done({ error: String(error) }));
  )JS");
  EXPECT_EQ(result, Json::parse(R"([[0,true,2600000],[0,"short 0"],[1,true,2800001],[1,"short 1"],
                                   [2,true,3145728],[2,"short 2"]])"));
}

TEST_F(ShellTest, LongStringsOfACallArriveWhereverTheyStand) {
  AppSession& app = start(app_with_test_commands_binary());
  const Json result = app.run_async(R"JS(
    const invoke = window.__QUENBRIX__.invoke;
    // Characters outside the first plane throughout, never cut in two.
    const long = (seed, length) => (seed + "é😀").repeat(Math.ceil(length / (seed.length + 3)));
    const shared = { picture: long("shared ", 70000) };
    const items = [
      "t".repeat(1 << 16),
      { a: long("a ", 100000), b: [long("b ", 2200000), "short", { c: long("c ", 80000), d: 1 }] },
      // Once in a string, a lone surrogate and U+0000: both as the JSON path writes them.
      long("x", 70000) + "\ud800" + long("y", 70000),
      long("x", 70000) + "\u0000" + long("y", 70000),
      { toJSON: () => ({ written: long("json ", 90000) }) },
      new Date(0),
      shared,
      [shared, { skipped: undefined, kept: "k".repeat((1 << 16) - 1) }],
    ];
    const expected = JSON.parse(JSON.stringify(items).replaceAll("\\ud800", "\\ufffd"));
    // What leaves the page: the strings apart (led by mark 4, the first piece of a long one
    // by 1 and then 4), then the call.
    const texts = [];
    const watch = (event) => texts.push(event.detail.slice(0, 2));
    document.addEventListener("quenbrix:call", watch);
    invoke("e2e_echo_items", { items }).then(
      (value) => {
        document.removeEventListener("quenbrix:call", watch);
        done({ same: JSON.stringify(value) === JSON.stringify(expected),
               lengths: value.map((item) => JSON.stringify(item).length),
               apart: texts.filter((t) => t[0] === "\x04" || t === "\x01\x04").length,
               call_first: texts.at(-1)[0] === "{" });
      },
      (error) => done({ error: String(error) }));
  )JS");
  EXPECT_EQ(result["same"], true) << result.dump().substr(0, 400);
  // Top, a, b, c, the one with U+0000 and the shared picture twice; not the one with a lone
  // surrogate, nor what toJSON writes, nor one unit short of long.
  EXPECT_EQ(result["apart"], 7);
  EXPECT_EQ(result["call_first"], true);
  // Each call after a string apart is still the one it was: a short call right after the long
  // one comes back alone.
  const Json after = app.run_async(R"JS(
    const invoke = window.__QUENBRIX__.invoke;
    Promise.all([invoke("e2e_echo_items", { items: ["z".repeat(1 << 17)] }),
                 invoke("e2e_echo", { text: "short" })])
      .then(([items, text]) => done([items[0].length, text]), (error) => done(String(error)));
  )JS");
  EXPECT_EQ(after, Json::parse(R"([131072, "short"])"));
}

TEST_F(ShellTest, PolicyHeaderIsEnforcedOnThePage) {
  AppSession& app = start();
  // The fake server is shared by the tests of this program; only this test's requests count.
  const std::size_t earlier_requests = TestWorld::get().api().requests().size();
  const Json result = app.run_async(R"JS(
    const violations = [];
    document.addEventListener("securitypolicyviolation", (event) => violations.push({
      directive: event.effectiveDirective, policy: event.originalPolicy, blocked: event.blockedURI }));
    const outcome = {};
    try { eval("1 + 1"); outcome.eval = "ran"; } catch (error) { outcome.eval = error.name; }
    const inline = document.createElement("script");
    inline.textContent = "window.__inline_ran = true;";
    document.body.appendChild(inline);
    outcome.inline_script = window.__inline_ran === true;
    const styled = document.createElement("div");
    styled.setAttribute("style", "color: rgb(1, 2, 3)");
    document.body.appendChild(styled);
    outcome.inline_style = getComputedStyle(styled).color;
    const image = new Image();
    const image_done = new Promise((resolve) => { image.onload = () => resolve("loaded");
                                                  image.onerror = () => resolve("blocked"); });
    image.src = arguments[0] + "/image.png";
    fetch(arguments[0] + "/probe").then(() => "fetched", (error) => error.name)
      .then(async (fetch_outcome) => {
        outcome.fetch = fetch_outcome;
        outcome.image = await image_done;
        await new Promise((resolve) => setTimeout(resolve, 200));
        done({ outcome, violations });
      });
  )JS",
                                    Json::array({TestWorld::get().api().base_url()}));
  const Json& outcome = result["outcome"];
  EXPECT_EQ(outcome["eval"], "EvalError");
  EXPECT_EQ(outcome["inline_script"], true);
  EXPECT_EQ(outcome["inline_style"], "rgb(1, 2, 3)");
  EXPECT_EQ(outcome["fetch"], "TypeError");
  EXPECT_EQ(outcome["image"], "blocked");
  std::set<std::string> directives;
  for (const Json& violation : result["violations"]) {
    directives.insert(violation["directive"].get<std::string>());
    EXPECT_EQ(violation["policy"], kPolicy);
  }
  EXPECT_EQ(directives, (std::set<std::string>{"connect-src", "img-src", "script-src"}))
      << result.dump();
  EXPECT_EQ(TestWorld::get().api().requests().size(), earlier_requests)
      << "nothing reached the network";
}

TEST_F(ShellTest, LocalStorageSurvivesARestart) {
  {
    AppSession& app = start();
    app.run("localStorage.setItem('seenOverview', '1');");
    app.close();
    session_.reset();
  }
  EXPECT_TRUE(fs::is_directory(profile_.data_dir() / "webview"));
  AppSession& again = start();
  EXPECT_EQ(again.run("return localStorage.getItem('seenOverview');"), "1");
}

// What a frame could reach of the bridge, tried from inside it, reported to the top page.
const char* const kFrameProbe = R"JS(
  const report = {};
  report.own_bridge = typeof window.__QUENBRIX__;
  report.handlers = typeof (window.webkit && window.webkit.messageHandlers &&
                             window.webkit.messageHandlers.quenbrix);
  try { report.parent_bridge = typeof parent.__QUENBRIX__; }
  catch (error) { report.parent_bridge = error.name; }
  try {
    document.dispatchEvent(new CustomEvent("quenbrix:call", { detail: JSON.stringify({
      cmd: "set_memory_settings", callback: 99, bytes: false,
      args: { settings: { about_you: "from a frame" } } }) }));
    report.own_event = "sent";
  } catch (error) { report.own_event = error.name; }
  try {
    parent.document.dispatchEvent(new CustomEvent("quenbrix:call", { detail: "{}" }));
    report.parent_event = "sent";
  } catch (error) { report.parent_event = error.name; }
  parent.postMessage({ probe: report }, "*");
)JS";

Json probe_frame(AppSession& app, const std::string& sandbox) {
  return app.run_async(R"JS(
    window.addEventListener("message", (event) => { if (event.data && event.data.probe) done(event.data.probe); });
    const frame = document.createElement("iframe");
    if (arguments[1] !== null) frame.setAttribute("sandbox", arguments[1]);
    frame.srcdoc = "<!doctype html><script>" + arguments[0] + "</scr" + "ipt>";
    document.body.appendChild(frame);
  )JS",
                       Json::array({kFrameProbe, sandbox.empty() ? Json(nullptr) : Json(sandbox)}));
}

TEST_F(ShellTest, SandboxedArtifactFrameCannotReachTheBridge) {
  AppSession& app = start();
  const Json report = probe_frame(app, "allow-scripts");
  EXPECT_EQ(report["own_bridge"], "undefined");
  EXPECT_EQ(report["handlers"], "undefined");
  EXPECT_EQ(report["parent_bridge"], "SecurityError");
  EXPECT_EQ(report["parent_event"], "SecurityError");
  // A call the frame got through would have reached the window before the probe's report,
  // and main-thread commands run in the order they come: this one comes after it.
  EXPECT_EQ(app.invoke("get_memory_settings").value["about_you"], "");
}

TEST_F(ShellTest, SameOriginFrameHasNoBridgeOfItsOwn) {
  AppSession& app = start();
  const Json report = probe_frame(app, "");
  EXPECT_EQ(report["own_bridge"], "undefined");
  EXPECT_EQ(report["handlers"], "undefined");
  EXPECT_EQ(report["own_event"], "sent");
  // Comes after any call the frame got through (see above).
  EXPECT_EQ(app.invoke("get_memory_settings").value["about_you"], "");
  // A frame showing one of the app's own pages gets no bridge either.
  const Json framed_page = app.run_async(R"JS(
    const frame = document.createElement("iframe");
    frame.src = "/index.html";
    frame.onload = () => done(typeof frame.contentWindow.__QUENBRIX__);
    document.body.appendChild(frame);
  )JS");
  EXPECT_EQ(framed_page, "undefined");
}

TEST_F(ShellTest, WindowHasTheManifestTitleSizeAndMinimumSize) {
  AppSession& app = start();
  const std::optional<X11Window> window = find_window(app.display(), kWindowTitle);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->width, 900);
  EXPECT_EQ(window->height, 720);
  EXPECT_EQ(window->min_width, 560);
  EXPECT_EQ(window->min_height, 480);
  const Json shrunk = app.driver().set_window_rect(300, 200);
  EXPECT_GE(shrunk["width"].get<int>(), 560) << shrunk.dump();
  EXPECT_GE(shrunk["height"].get<int>(), 480) << shrunk.dump();
}

TEST_F(ShellTest, WindowCarriesItsIconAtTheSizesOfTheIconTheme) {
  AppSession& app = start();
  const std::optional<X11Window> window = find_window(app.display(), kWindowTitle);
  ASSERT_TRUE(window.has_value());
  const IconSizes theme = source_icon_sizes(QUENBRIX_ICON_DIR);
  ASSERT_GE(theme.size(), 8u) << "the icon folder holds the hicolor sizes";
  EXPECT_EQ(sorted_sizes(window_icon_sizes(app.display(), window->id)),
            sizes_the_window_takes(theme));
}

TEST_F(ShellTest, ProgramWithoutItsPageEndsWithExitCode101) {
  const TestWorld& world = TestWorld::get();
  const fs::path log = profile_.root() / "without-page.log";
  ChildProcess program({app_without_page_binary().string()},
                       profile_.environment(world.display().name(), world.bus().address(), ""),
                       log);
  const std::optional<int> status = program.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the program kept running";
  EXPECT_EQ(*status, 101);
  EXPECT_NE(read_file_text(log).find("creating the generated application context panicked: the "
                                "embedded assets hold no /index.html"),
            std::string::npos)
      << read_file_text(log);
}

TEST_F(ShellTest, OpenerOpensWebAddressesAndRefusesFiles) {
  AppSession& app = start();
  const InvokeOutcome opened =
      app.invoke("plugin:opener|open_url", {{"url", "https://console.scaleway.com/iam"}});
  EXPECT_TRUE(opened.ok) << opened.value;
  const InvokeOutcome refused =
      app.invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Not allowed to open url file:///etc/passwd");
  // A link meant for a new window goes to the browser too, through the page script.
  app.run(R"JS(
    const link = document.createElement("a");
    link.href = "mailto:someone@example.org";
    link.target = "_blank";
    link.textContent = "mail";
    document.body.appendChild(link);
    link.click();
  )JS");
  const std::string urls = "https://console.scaleway.com/iam\nmailto:someone@example.org\n";
  poll_until([&] { return read_file_text(profile_.opened_urls_file()) == urls; },
             std::chrono::minutes(1));
  EXPECT_EQ(read_file_text(profile_.opened_urls_file()), urls);
  EXPECT_EQ(app.run("return location.href;"), "quenbrix://app/index.html");
}

TEST_F(ShellTest, MessageDialogWaitsForTheUserWhileTheLoopRuns) {
  AppSession& app = start();
  app.run(R"JS(
    window.__answer = "pending";
    window.__QUENBRIX__.invoke("plugin:dialog|message", { message: "Remove your key?",
      title: "Remove", kind: "warning", buttons: "YesNo" }).then((label) => window.__answer = label);
  )JS");
  const std::optional<X11Window> dialog = wait_for_window(app.display(), "Remove");
  ASSERT_TRUE(dialog.has_value()) << "no dialog window appeared";
  app.screenshot_screen("message-dialog");
  // The main loop still serves commands while the box waits.
  EXPECT_TRUE(app.invoke("get_memory_settings").ok);
  EXPECT_EQ(app.run("return window.__answer;"), "pending");
  // A warning is declined by Enter.
  ASSERT_TRUE(press_key(app.display(), dialog->id, "Return"));
  EXPECT_TRUE(app.wait_for("window.__answer === 'No'"))
      << app.run("return window.__answer;").dump();
}

TEST_F(ShellTest, BlockingDialogOfACommandAnswersItsWorker) {
  AppSession& app = start(app_with_test_commands_binary());
  app.run(R"JS(
    window.__answer = "pending";
    window.__QUENBRIX__.invoke("e2e_ask", { title: "Write file?" }).then((label) => window.__answer = label);
  )JS");
  const std::optional<X11Window> dialog = wait_for_window(app.display(), "Write file?");
  ASSERT_TRUE(dialog.has_value());
  EXPECT_TRUE(app.invoke("get_memory_settings").ok);
  ASSERT_TRUE(press_key(app.display(), dialog->id, "Escape"));
  EXPECT_TRUE(app.wait_for("window.__answer === ''")) << app.run("return window.__answer;");
}

TEST_F(ShellTest, OpenPathShowsAFolderAndFailsForAMissingOne) {
  AppSession& app = start(app_with_test_commands_binary());
  const std::string folder = profile_.home().string();
  EXPECT_TRUE(app.invoke("e2e_open_path", {{"path", folder}}).ok);
  const InvokeOutcome missing = app.invoke("e2e_open_path", {{"path", folder + "/gone"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "No such file or directory (os error 2)");
  poll_until([&] { return read_file_text(profile_.opened_urls_file()) == folder + "\n"; },
             std::chrono::minutes(1));
  EXPECT_EQ(read_file_text(profile_.opened_urls_file()), folder + "\n");
}

TEST_F(ShellTest, FolderPickerAnswersNullWhenCancelled) {
  AppSession& app = start();
  app.run(R"JS(
    window.__answer = "pending";
    window.__QUENBRIX__.invoke("plugin:dialog|open", { options: { directory: true,
      multiple: false, title: "Choose a folder for chat history" } })
      .then((path) => window.__answer = path, (error) => window.__answer = "failed: " + error);
  )JS");
  const std::optional<X11Window> picker =
      wait_for_window(app.display(), "Choose a folder for chat history");
  ASSERT_TRUE(picker.has_value()) << "no folder picker appeared";
  app.screenshot_screen("folder-picker");
  EXPECT_EQ(app.run("return window.__answer;"), "pending");
  ASSERT_TRUE(press_key(app.display(), picker->id, "Escape"));
  EXPECT_TRUE(app.wait_for("window.__answer === null")) << app.run("return window.__answer;");
}

TEST_F(ShellTest, SaveDialogAnswersTheChosenPath) {
  AppSession& app = start();
  const fs::path target = profile_.home() / "image-1.png";
  app.run(R"JS(
    window.__answer = "pending";
    window.__QUENBRIX__.invoke("plugin:dialog|save", { options: { defaultPath: arguments[0],
      filters: [{ name: "Image", extensions: ["png"] }] } })
      .then((path) => window.__answer = path, (error) => window.__answer = "failed: " + error);
  )JS",
          Json::array({target.string()}));
  const std::optional<X11Window> chooser = wait_for_window(app.display(), "Save as");
  ASSERT_TRUE(chooser.has_value()) << "no save dialog appeared";
  EXPECT_TRUE(press_key_until(app.display(), "Save as", "Return", [&] {
    return app.run("return window.__answer !== 'pending';") == true;
  }));
  EXPECT_EQ(app.run("return window.__answer;"), target.string());
}

TEST_F(ShellTest, PlainConfirmShowsANativeBox) {
  AppSession& app = start();
  app.run("window.__confirmed = 'pending'; setTimeout(() => { window.__confirmed = "
          "confirm('Discard the draft?'); }, 0);");
  const std::optional<X11Window> box = wait_for_window(app.display(), "Quenbrix");
  ASSERT_TRUE(box.has_value()) << "no confirmation box appeared";
  ASSERT_TRUE(press_key(app.display(), box->id, "Return"));
  EXPECT_TRUE(app.wait_for("window.__confirmed === true"));
}

TEST_F(ShellTest, PageStaysOnItsOriginAndIsGrantedNothing) {
  // This program prints its navigation decisions: the window is looked at once they are made.
  AppSession& app = start(app_with_test_commands_binary());
  std::size_t from = app.log_size();
  app.run("location.href = 'https://example.org/away';");
  ASSERT_TRUE(app.wait_for_refused_navigation("https://example.org/away", from));
  // The web process turns a file away itself, when the navigation's turn comes; a timer set
  // after it runs after that turn.
  app.run_async("location.href = 'file:///etc/hostname'; setTimeout(done, 0);");
  app.run("window.open('https://example.org/popup');");
  ASSERT_TRUE(app.wait_until_earlier_navigations_decided(from));
  EXPECT_FALSE(app.let_a_navigation_through_since(from)) << app.log_text().substr(from);
  EXPECT_EQ(app.run("return location.href;"), "quenbrix://app/index.html");
  EXPECT_EQ(read_file_text(profile_.opened_urls_file()), "") << "nothing the user did not follow opens";
  const Json permission = app.run_async("navigator.geolocation.getCurrentPosition(() => "
                                        "done('granted'), (error) => done(error.code));");
  EXPECT_EQ(permission, 1) << "PERMISSION_DENIED";
  from = app.log_size();
  app.run(R"JS(
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob(["saved"], { type: "application/octet-stream" }));
    link.download = "downloaded.bin";
    document.body.appendChild(link);
    link.click();
  )JS");
  ASSERT_TRUE(app.wait_for_refused_navigation("blob:quenbrix://app/", from));
  EXPECT_FALSE(app.let_a_navigation_through_since(from)) << app.log_text().substr(from);
  for (const auto& item : fs::recursive_directory_iterator(profile_.home())) {
    EXPECT_EQ(item.path().filename().string().find("downloaded"), std::string::npos)
        << "a download was kept: " << item.path();
  }
  EXPECT_EQ(app.run("return location.href;"), "quenbrix://app/index.html");
}

TEST_F(ShellTest, ClosingTheWindowDuringATaskEndsTheProgramCleanly) {
  AppSession& app = start(app_with_test_commands_binary());
  app.run("window.__streamed = 0; window.__QUENBRIX__.invoke('e2e_stream', { request: "
          "{ count: 1000000, size: 10 }, onEvent: '__CHANNEL__:' + "
          "window.__QUENBRIX__.transformCallback(() => window.__streamed++) });");
  // The task is well under way.
  ASSERT_TRUE(app.wait_for("window.__streamed > 100"));
  const pid_t program = app.app_pid();
  app.close();
  EXPECT_FALSE(process_alive(program));
  const std::string log = app.log_text();
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

} // namespace
} // namespace quenbrix::e2e
