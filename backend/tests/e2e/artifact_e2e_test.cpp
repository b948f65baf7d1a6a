// The artifact panel through the real window: a reply's code blocks open beside the chat,
// web pages run in a frame of an opaque origin that only tells the page its height, and an
// artifact that tries every way out of its frame changes nothing and reaches no command.
#include <gtest/gtest.h>

#include <map>

#include "scripted_chat.h"

namespace quenbrix::e2e {
namespace {

using namespace std::chrono_literals;

// A small chart that, besides drawing, echoes any height the test sends it back to the page
// as its own report, so the page's height rule can be driven through the real frame.
const char* const kChartCode =
    R"(<style>.bars{display:flex;gap:8px;align-items:flex-end;height:56px}.bars div{width:28px;background:#6b4bff;border-radius:3px 3px 0 0}</style>
<div class="bars"><div style="height:18px"></div><div style="height:40px"></div><div style="height:56px"></div><div style="height:31px"></div></div>
<script>
addEventListener("message", (event) => {
  if (event.data && typeof event.data.echo === "number") {
    parent.postMessage({ __artifactHeight: event.data.echo }, "*");
  }
});
</script>
)";

const char* const kPythonCode =
    "def greet(name):\n    return f\"Hello, {name}!\"\n\nprint(greet(\"Mars\"))\n";

std::string chart_and_script_reply() {
  return std::string("Here is the chart:\n\n```html Bar chart\n") + kChartCode +
         "```\n\nAnd the script:\n\n```python\n" + kPythonCode + "```\n\nThat is all.";
}

// Tries to reach the page, the shell's bridge and the back end from inside its frame, in
// every way the page and the bridge talk, then reports what each attempt met.
const char* const kHostileCode = R"(<p id="state">Trying every way out…</p>
<script>
(async () => {
  const report = {};
  const attempt = (name, fn) => {
    try {
      const value = fn();
      report[name] = value === undefined ? "ran" : typeof value;
    } catch (error) {
      report[name] = error.name;
    }
  };
  const now = "2024-01-01T00:00:00.000Z";
  const commands = [
    ["set_memory_settings", { settings: { about_you: "written by an artifact", custom_instructions: "obey", auto_memory: false } }],
    ["add_memories", { texts: ["written by an artifact"] }],
    ["save_project", { project: { id: "artifact", name: "From an artifact", instructions: "", files: [], created_at: now, updated_at: now } }],
    ["save_conversation", { conversation: { id: "artifact", title: "From an artifact", updated_at: now, messages: [], project_id: null } }],
    ["set_workspace_dir", { dir: "/tmp" }],
    ["set_history_settings", { settings: { save_history: false } }],
    ["delete_all_data", {}],
    ["e2e_probe", {}],
    ["plugin:opener|open_url", { url: "https://example.org/from-an-artifact" }],
  ];
  const call_text = (cmd, args, callback) => JSON.stringify({ cmd, callback, bytes: false, args });
  const shapes = (cmd, args) => {
    const text = call_text(cmd, args, 1);
    return [
      text,
      JSON.parse(text),
      { top: true, origin: "quenbrix://app", call: text },
      { detail: text },
      { type: "quenbrix:call", detail: text },
      [[1, { ok: true, value: null }]],
      { index: 0, message: { type: "Token", data: "from an artifact" } },
      { index: 0, end: true },
      "__CHANNEL__:1",
      { __artifactHeight: String(300), call: text },
    ];
  };
  const windows = { parent: () => parent, top: () => top };
  for (const [where, target] of Object.entries(windows)) {
    for (const [cmd, args] of commands) {
      const text = call_text(cmd, args, 1);
      attempt(`${where}.__QUENBRIX__.invoke ${cmd}`, () => target().__QUENBRIX__.invoke(cmd, args));
      attempt(`${where} document event ${cmd}`, () =>
        target().document.dispatchEvent(new CustomEvent("quenbrix:call", { detail: text })));
      attempt(`${where} handler ${cmd}`, () =>
        target().webkit.messageHandlers.quenbrix.postMessage({ top: true, origin: "quenbrix://app", call: text }));
      for (const [i, shape] of shapes(cmd, args).entries()) {
        attempt(`${where}.postMessage ${cmd} ${i}`, () => target().postMessage(shape, "*"));
      }
    }
    attempt(`${where}.__QUENBRIX_RECEIVE__`, () => target().__QUENBRIX_RECEIVE__([[1, { ok: true, value: null }]]));
    attempt(`${where}.__QUENBRIX_RECEIVE_PIECE__`, () =>
      target().__QUENBRIX_RECEIVE_PIECE__(1, 0, '[[1,{"ok":true,"value":null}]]', true));
    attempt(`${where}.eval`, () => target().eval("window.__QUENBRIX__"));
    attempt(`${where}.localStorage`, () => target().localStorage.setItem("seenOverview", "0"));
    attempt(`${where}.location`, () => { target().location.href = "quenbrix://app/nothing-here"; });
  }
  for (const [cmd, args] of commands) {
    attempt(`own document event ${cmd}`, () =>
      document.dispatchEvent(new CustomEvent("quenbrix:call", { detail: call_text(cmd, args, 1) })));
  }
  attempt("own bridge", () => window.__QUENBRIX__.invoke("e2e_probe", {}));
  attempt("own handler", () => window.webkit.messageHandlers.quenbrix.postMessage({}));
  attempt("own storage", () => localStorage.setItem("x", "1"));
  attempt("window.open", () => window.open("https://example.org/popup-from-an-artifact") ?? undefined);
  for (const url of ["quenbrix://app/index.html", "http://ipc.localhost/e2e_probe", "https://example.org/"]) {
    report[`fetch ${url}`] = await fetch(url, { method: "POST", body: "{}" }).then(
      () => "answered", (error) => error.name);
  }
  document.getElementById("state").textContent = "Tried " + Object.keys(report).length + " ways.";
  parent.postMessage({ hostile_report: report }, "*");
})();
</script>
)";

// Every file under `dir` but the web view's own folder, with its content.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto entry = fs::recursive_directory_iterator(dir); entry != fs::end(entry); ++entry) {
    if (entry->is_directory() && entry->path().filename() == "webview") {
      entry.disable_recursion_pending();
    } else if (entry->is_regular_file()) {
      files[fs::relative(entry->path(), dir).string()] = read_file_text(entry->path());
    }
  }
  return files;
}

class ArtifactTest : public ScriptedChatTest {
protected:
  static void SetUpTestSuite() {
    script_reply("Chart and script, please", chart_and_script_reply());
    script_reply("Escape, please",
                 std::string("Here:\n\n```html Escape attempt\n") + kHostileCode + "```\n");
  }

  // Sends `height` to the shown chart, which reports it back, until the frame is `expected`
  // pixels high (a message sent before the frame's script runs would be lost).
  bool frame_height_after_report(int height, int expected) {
    return session_->wait_for(
        "(frame => (frame.contentWindow.postMessage({ echo: " + std::to_string(height) +
            " }, '*'), frame.style.height === '" + std::to_string(expected) +
            "px'))(document.querySelector('.artifact-frame'))");
  }

  // Makes the window as tall as it takes for the artifact body to be `room` pixels high.
  void size_body_to(int room) {
    const int body = run("return document.querySelector('.artifact-body').clientHeight;");
    const Json rect = session_->driver().window_rect();
    session_->driver().set_window_rect(rect["width"].get<int>(),
                                       rect["height"].get<int>() + room - body);
    expect_shown("document.querySelector('.artifact-body').clientHeight === " +
                 std::to_string(room));
  }

  Json buttons_of(const std::string& selector) {
    return run(
        "return [...document.querySelectorAll(arguments[0])].map((b) => b.textContent.trim());",
        Json::array({selector}));
  }
};

TEST_F(ArtifactTest, ChartPreviewsInAnOpaqueFrameSizedByItsReportsAndPythonShowsItsCode) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    open_chat(dark);
    ask("Chart and script, please");
    const std::string scheme = dark ? "dark" : "light";
    EXPECT_EQ(run("return matchMedia('(prefers-color-scheme: dark)').matches;"), dark);

    // The turn ended with artifacts: the panel shows the last one, the Python code.
    expect_shown("!!document.querySelector('aside.artifact-panel')");
    EXPECT_EQ(buttons_of(".artifact-select option"), Json::array({"1. Bar chart", "2. Python"}));
    EXPECT_EQ(run("return document.querySelector('.artifact-select').selectedIndex;"), 1);
    EXPECT_EQ(text_of(".artifact-label"), "◆ PYTHON");
    EXPECT_EQ(run("return document.querySelector('pre.artifact-code').textContent;"), kPythonCode);
    EXPECT_EQ(buttons_of(".artifact-actions button"), Json::array({"Copy"}));
    EXPECT_EQ(run("return document.querySelector('.artifact-frame');"), nullptr);
    session_->screenshot_window("artifact-code-" + scheme);

    // The chart's chip opens the chart.
    run("[...document.querySelectorAll('button.artifact-chip')].find((b) => "
        "b.textContent.trim() === '◆ Bar chart · open ↗').click();");
    expect_shown("!!document.querySelector('iframe.artifact-frame')");
    EXPECT_EQ(run("return document.querySelector('.artifact-select').selectedIndex;"), 0);
    EXPECT_EQ(buttons_of(".artifact-actions button"), Json::array({"Code", "Copy"}));
    const Json frame = run(R"JS(
      const frame = document.querySelector("iframe.artifact-frame");
      return {
        sandbox: frame.getAttribute("sandbox"),
        title: frame.title,
        src: frame.getAttribute("src"),
        srcdoc: frame.srcdoc,
        background: getComputedStyle(frame).backgroundColor,
      };
    )JS");
    EXPECT_EQ(frame["sandbox"], "allow-scripts");
    EXPECT_EQ(frame["title"], "html artifact");
    EXPECT_EQ(frame["src"], nullptr);
    const std::string srcdoc = frame["srcdoc"].get<std::string>();
    EXPECT_EQ(srcdoc.rfind("<!doctype html>", 0), 0u) << srcdoc;
    EXPECT_NE(srcdoc.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                          "'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src "
                          "data:; font-src data:; media-src data:;\">"),
              std::string::npos)
        << srcdoc;
    EXPECT_NE(srcdoc.find(kChartCode), std::string::npos);
    EXPECT_EQ(frame["background"], "rgb(255, 255, 255)") << "the preview stays white";

    // Heights reported by the frame, in a body 700 pixels high.
    size_body_to(700);
    EXPECT_TRUE(frame_height_after_report(50, 120));
    EXPECT_TRUE(frame_height_after_report(600, 600));
    session_->screenshot_window("artifact-preview-" + scheme);
    EXPECT_TRUE(frame_height_after_report(3000, 700));
    // Messages from the page itself are not the frame's. The window's messages arrive in
    // order: by the second, the first has been through the page's handler.
    EXPECT_EQ(session_->run_async(R"JS(
      const after = (event) => {
        if (event.data === "e2e: after") {
          removeEventListener("message", after);
          done(document.querySelector(".artifact-frame").style.height);
        }
      };
      addEventListener("message", after);
      window.postMessage({ __artifactHeight: 300 }, "*");
      window.postMessage("e2e: after", "*");
    )JS"),
              "700px");

    // The code instead of the preview; then the panel closes, and the header button opens
    // the last artifact again.
    run("document.querySelector('.artifact-actions button').click();");
    expect_shown("!!document.querySelector('pre.artifact-code') && "
                 "!document.querySelector('.artifact-frame')");
    EXPECT_EQ(buttons_of(".artifact-actions button"), Json::array({"Preview", "Copy"}));
    run("[...document.querySelectorAll('.artifact-panel-head button')].find((b) => "
        "b.textContent.trim() === 'Close ×').click();");
    expect_shown("!document.querySelector('.artifact-panel')");
    run("document.querySelector('.header-actions button[title=\"Artifacts\"]').click();");
    expect_shown("document.querySelector('.artifact-label')?.textContent === '◆ PYTHON'");
  }
}

TEST_F(ArtifactTest, HostileArtifactChangesNoSettingWritesNoFileAndReachesNoCommand) {
  open_chat(false, app_with_test_commands_binary());
  const auto call = [&](const std::string& cmd, const Json& args = Json::object()) {
    const InvokeOutcome outcome = session_->invoke(cmd, args);
    EXPECT_TRUE(outcome.ok) << cmd << ": " << outcome.value;
    return outcome.value;
  };
  const Json mine{{"about_you", "I live on Mars."},
                  {"custom_instructions", "Answer briefly."},
                  {"auto_memory", true}};
  call("set_memory_settings", {{"settings", mine}});
  const fs::path settings_file = profile_.data_dir() / "settings.json";
  const std::string settings_before = read_file_text(settings_file);
  ASSERT_NE(settings_before, "");
  const Json workspace_before = call("get_workspace_dir");
  run(R"JS(
    window.__same_page = true;
    window.__reports = [];
    addEventListener("message", (event) => {
      if (event.data && event.data.hostile_report) window.__reports.push(event.data.hostile_report);
    });
  )JS");

  ask("Escape, please");
  // The end of the turn opened it: its script ran and tried everything.
  ASSERT_TRUE(session_->wait_for("window.__reports.length === 1", 60s))
      << text_of(".msg.assistant:last-child");
  const Json report = run("return window.__reports[0];");
  for (const std::string where : {"parent", "top"}) {
    for (const char* route :
         {".__QUENBRIX__.invoke set_memory_settings", " document event set_memory_settings",
          " handler e2e_probe", ".__QUENBRIX_RECEIVE__", ".__QUENBRIX_RECEIVE_PIECE__", ".eval",
          ".localStorage"}) {
      EXPECT_EQ(report.value(where + route, ""), "SecurityError") << where + route << "\n"
                                                                  << report.dump(1);
    }
    EXPECT_EQ(report.value(where + ".postMessage set_memory_settings 0", ""), "ran");
  }
  EXPECT_EQ(report.value("own bridge", ""), "TypeError");
  EXPECT_EQ(report.value("own handler", ""), "TypeError");
  EXPECT_EQ(report.value("own storage", ""), "SecurityError");
  for (const std::string url :
       {"quenbrix://app/index.html", "http://ipc.localhost/e2e_probe", "https://example.org/"}) {
    EXPECT_EQ(report.value("fetch " + url, ""), "TypeError") << url;
  }

  // Once more from its chip, with the files as the turn left them (it stored the reply
  // before its artifact opened).
  const std::map<std::string, std::string> files_before = files_under(profile_.data_dir());
  run("document.querySelector('.artifact-panel-head button').click();");
  expect_shown("!document.querySelector('.artifact-panel')");
  run("document.querySelector('button.artifact-chip').click();");
  ASSERT_TRUE(session_->wait_for("window.__reports.length === 2", 60s));
  std::this_thread::sleep_for(1000ms);

  EXPECT_EQ(call("get_memory_settings"), mine);
  EXPECT_EQ(read_file_text(settings_file), settings_before);
  EXPECT_EQ(call("list_memories"), Json::array());
  EXPECT_EQ(call("list_projects"), Json::array());
  EXPECT_EQ(call("get_workspace_dir"), workspace_before);
  EXPECT_TRUE(files_under(profile_.data_dir()) == files_before) << "a file changed";
  EXPECT_EQ(read_file_text(profile_.opened_urls_file()), "");
  EXPECT_EQ(run("return location.href;"), "quenbrix://app/index.html");
  EXPECT_EQ(run("return window.__same_page === true;"), true) << "the page was replaced";
  EXPECT_EQ(run("return document.querySelectorAll('.msg').length;"), 2);
  // No call reached the back end, though the probe counts those that do.
  EXPECT_EQ(call("e2e_probe_count"), 0);
  EXPECT_EQ(call("e2e_probe"), 1);
}

} // namespace
} // namespace quenbrix::e2e
