// Replies as the real window draws them: backticks inside a sentence open no code block, a
// long streamed table whose head cell carries markup in an attribute adds no element of its
// own, a long raw HTML block sanitized as it grows runs nothing, and the chips and controls
// look as the stylesheet says, in light and dark.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "scripted_chat.h"

namespace quenbrix::e2e {
namespace {

using namespace std::chrono_literals;

const char* const kBackticksReply =
    "To start a code block, type ``` followed by the language name.\nThen write your code.\n\n"
    "This last paragraph should still be visible.";

const char* const kHostileHead = R"(<span title="</thead><img src=x onerror=window.__hostile=1>">Name</span>)";

// A table long enough to be drawn in pieces while it streams, each repeating the head.
std::string hostile_table_reply() {
  std::string reply = std::string("Here:\n\n| ") + kHostileHead + " | Value |\n|---|---|\n";
  for (int i = 0; i < 300; ++i) {
    reply += "| row " + std::to_string(i) + " | " + std::to_string(i * i) + " |\n";
  }
  return reply + "\nDone.";
}

// A raw HTML block long enough to be sanitized a part at a time as it grows into the page,
// with what the sanitizer takes out in every line of it.
std::string hostile_html_block_reply() {
  // A number in every 64 bytes: the runaway guard stops a reply that repeats a run of them.
  const char* const kinds[] = {
      R"(<p>#<b>#</b><img src=x onerror="window.__hostile=#">#</p>)",
      R"(<p>#<a href="javascript:window.__hostile=#">#</a><i>#</i></p>)",
      R"(<div>#<script>window.__hostile=#</script>#<style>p{}</style>#</div>)",
      R"(<details open ontoggle="window.__hostile=#">#<summary>#</summary></details>)",
      R"(<svg><g onload="window.__hostile=#">#</g></svg>#)",
      R"(<form><input name="attributes">#<button formaction="javascript:window.__hostile=#">#</button></form>)",
  };
  std::string reply = "Here:\n\n<div>\n";
  for (int i = 0; i < 300; ++i) {
    std::string line = std::string("<section class=\"kept\">#") + kinds[i % 6] + "</section>\n";
    for (std::size_t at; (at = line.find('#')) != std::string::npos;) {
      line.replace(at, 1, std::to_string(i));
    }
    reply += line;
  }
  return reply + "<section class=\"kept\"><p>the end</p></section>\n</div>\n";
}

// Every element with an event handler attribute that reached the document, from before the
// turn on.
const char* const kWatchHandlers = R"JS(
  window.__handlers = [];
  const note = (element) => {
    for (const attribute of element.attributes ?? []) {
      if (attribute.name.startsWith("on")) window.__handlers.push(element.outerHTML.slice(0, 200));
    }
  };
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.nodeType === 1) {
          note(node);
          node.querySelectorAll("*").forEach(note);
        }
      }
    }
  }).observe(document.body, { childList: true, subtree: true });
)JS";

// The mean brightness (0 to 255) of a square of `size` pixels centred at (x, y) of a PNG
// file, and the file's width and height, as ImageMagick reads them.
struct Sample {
  double brightness = -1;
  int width = 0;
  int height = 0;
};

Sample sample_png(const fs::path& png, int x, int y, int size) {
  const fs::path out = artifact_dir() / "sample.txt";
  fs::remove(out);
  const std::string crop = std::to_string(size) + "x" + std::to_string(size) + "+" +
                           std::to_string(x - size / 2) + "+" + std::to_string(y - size / 2);
  ChildProcess convert({"convert", png.string(), "-format", "%w %h ", "-write",
                        "info:" + out.string() + ".size", "-crop", crop, "+repage", "-scale",
                        "1x1!", "-format", "%[fx:255*(0.2126*r+0.7152*g+0.0722*b)]",
                        "info:" + out.string()},
                       current_environment(), artifact_dir() / "sample.log");
  convert.wait_exit(std::chrono::seconds(60));
  Sample sample;
  std::istringstream size_text(read_file_text(out.string() + ".size"));
  size_text >> sample.width >> sample.height;
  std::istringstream brightness(read_file_text(out));
  brightness >> sample.brightness;
  return sample;
}

class ReplyRenderingTest : public ScriptedChatTest {
protected:
  static void SetUpTestSuite() {
    script_reply("How do I start a code block?", kBackticksReply);
    script_reply("A hostile table, please", hostile_table_reply());
    script_reply("An unfinished block, please", "Here:\n\n```html Half a page\n<p>Never closed</p>\n");
    script_reply("A hostile page, please", hostile_html_block_reply());
  }
};

TEST_F(ReplyRenderingTest, BackticksInsideASentenceOpenNoBlockAndTheWholeReplyShows) {
  open_chat();
  ask("How do I start a code block?");
  EXPECT_EQ(run("return document.querySelectorAll('.msg.assistant .artifact-chip').length;"), 0);
  const std::string shown = text_of(".msg.assistant .msg-text");
  EXPECT_NE(shown.find("type ``` followed by the language name."), std::string::npos) << shown;
  EXPECT_NE(shown.find("This last paragraph should still be visible."), std::string::npos)
      << shown;
  session_->screenshot_window("reply-backticks-in-a-sentence");
}

TEST_F(ReplyRenderingTest, ABlockLeftOpenInAFinishedReplyIsAFinishedArtifact) {
  open_chat();
  ask("An unfinished block, please");
  EXPECT_EQ(run("return document.querySelectorAll('.artifact-chip.pending').length;"), 0);
  EXPECT_EQ(text_of(".msg.assistant button.artifact-chip"), "◆ Half a page · open ↗");
  // The turn ended with it: the panel shows it.
  expect_shown("document.querySelector('.artifact-select option')?.textContent === '1. Half a page'");
}

TEST_F(ReplyRenderingTest, AStreamedTableWhoseHeadHidesMarkupInAnAttributeAddsNoHandler) {
  open_chat();
  run(kWatchHandlers);
  ask("A hostile table, please");
  EXPECT_EQ(run("return window.__handlers;"), Json::array());
  EXPECT_EQ(run("return document.querySelectorAll('.msg [onerror], .msg img').length;"), 0);
  EXPECT_EQ(run("return window.__hostile === undefined;"), true);
  // The whole table is drawn once, head and rows, and the cell keeps its title.
  EXPECT_EQ(run("return document.querySelectorAll('.msg.assistant tbody tr').length;"), 300);
  EXPECT_EQ(run("return document.querySelectorAll('.msg.assistant thead').length;"), 1);
  EXPECT_EQ(run("return document.querySelector('.msg.assistant th span').title;"),
            "</thead><img src=x onerror=window.__hostile=1>");
}

TEST_F(ReplyRenderingTest, ALongHostileHtmlBlockSanitizedAsItGrowsRunsNothing) {
  open_chat();
  run(kWatchHandlers);
  ask("A hostile page, please");
  // Given time to fire what could.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run("return window.__handlers;"), Json::array());
  EXPECT_EQ(run("return window.__hostile === undefined;"), true);
  EXPECT_EQ(run("return document.querySelectorAll('.msg script, .msg style, .msg form, "
                ".msg [href^=\"javascript\"], .msg [formaction]').length;"),
            0);
  // Every line is there, the last one too, in one block.
  EXPECT_EQ(run("const lines = document.querySelectorAll('.msg.assistant section.kept');"
                "return [lines.length, new Set([...lines].map((e) => e.parentElement)).size];"),
            Json::array({301, 1}));
  EXPECT_EQ(text_of(".msg.assistant section.kept:last-of-type"), "the end");
  EXPECT_EQ(text_of(".msg.assistant section.kept:first-of-type"), "0000");
}

// Pictures load after the thread is drawn at its end; the thread stays at its end as they
// make it taller, large ones (shown from blob URLs) and small ones alike.
TEST_F(ReplyRenderingTest, AConversationOfPicturesOpensAtItsEndOnceThePicturesAreIn) {
  AppSession& app = open_chat();
  const Json saved = app.run_async(R"JS(
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 300;
    const context = canvas.getContext("2d");
    const pixels = context.createImageData(300, 300);
    const picture = (n, noisy) => {
      let seed = n + 1;
      for (let i = 0; i < pixels.data.length; ++i) {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        pixels.data[i] = i % 4 === 3 ? 255 : noisy ? seed >>> 24 : (n * 40) % 256;
      }
      context.putImageData(pixels, 0, 0);
      return canvas.toDataURL("image/png");
    };
    const messages = [];
    for (let i = 0; i < 16; ++i) {
      messages.push({ role: "user", text: "picture " + i,
                      attachments: [{ kind: "image", name: "p.png", dataUrl: picture(i, i % 2 === 0) }] });
      messages.push({ role: "assistant", text: "About picture " + i + "." });
    }
    window.__QUENBRIX__.invoke("save_conversation", { conversation: { id: "pictures", title: "Pictures",
        updated_at: "2026-06-01T00:00:00.000Z", messages, project_id: null } }).then(done, (e) => done(String(e)));
  )JS");
  ASSERT_EQ(saved, true);
  ASSERT_TRUE(session_->reload_to_chat(std::chrono::seconds(30)));
  run("document.querySelector('.hist-toggle').click();");
  expect_shown("[...document.querySelectorAll('.history-open')].some((b) => "
               "b.textContent.includes('Pictures'))");
  run("[...document.querySelectorAll('.history-open')].find((b) => "
      "b.textContent.includes('Pictures')).click();");
  expect_shown("document.querySelectorAll('.thread img.thumb').length === 16 && "
               "[...document.querySelectorAll('.thread img.thumb')].every((i) => i.complete && "
               "i.naturalHeight > 0)");
  expect_shown("document.querySelector('.thread').textContent.includes('About picture 15.') && "
               "!document.querySelector('[data-drawing]')");
  // Two frames for the last size change to be seen.
  app.run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  const Json where = run(R"JS(
    const thread = document.querySelector('.messages');
    return { from_end: thread.scrollHeight - thread.scrollTop - thread.clientHeight,
             blobs: [...document.querySelectorAll('.thread img.thumb')].filter((i) => i.src.startsWith('blob:')).length };
  )JS");
  session_->screenshot_window("reply-pictures-opened-at-the-end");
  EXPECT_LT(where["from_end"].get<double>(), 2) << where.dump();
  EXPECT_EQ(where["blobs"], 8) << "the noisy pictures are long enough for a blob";
}

TEST_F(ReplyRenderingTest, ChipsAndControlsLookAsTheStylesheetSaysInLightAndDark) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    open_chat(dark);
    // A chip being built sits where the reply's text starts, not in the middle.
    const Json chip = run(R"JS(
      const bubble = document.createElement("div");
      bubble.className = "bubble";
      bubble.innerHTML = '<span class="artifact-chip pending">◆ Building Chart…</span>';
      document.querySelector(".thread").append(bubble);
      const chip = bubble.firstChild;
      const result = { left: chip.getBoundingClientRect().left - bubble.getBoundingClientRect().left };
      bubble.remove();
      return result;
    )JS");
    EXPECT_LT(chip["left"].get<double>(), 40) << chip;
    EXPECT_EQ(run("return getComputedStyle(document.documentElement).colorScheme;"), "light dark");

    // A focused radio button gets an outline, not the text fields' ring.
    const Json radio = run(R"JS(
      const radio = document.createElement("input");
      radio.type = "radio";
      document.body.append(radio);
      radio.focus();
      const style = getComputedStyle(radio);
      const result = { shadow: style.boxShadow, focused: document.activeElement === radio };
      radio.remove();
      return result;
    )JS");
    EXPECT_EQ(radio["focused"], true);
    EXPECT_EQ(radio["shadow"], "none") << radio;

    // On the screen an unticked radio button or check box shows the page behind it, and a
    // ticked one stands out from it.
    const Json controls = run(R"JS(
      const box = document.createElement("div");
      box.id = "e2e-controls";
      box.style.cssText = "position: fixed; left: 40px; top: 200px; z-index: 100; display: flex;" +
        " gap: 24px; padding: 12px; background: var(--bg)";
      for (const [type, checked] of [["radio", false], ["radio", true], ["checkbox", false], ["checkbox", true]]) {
        const input = document.createElement("input");
        input.type = type;
        input.checked = checked;
        box.append(input);
      }
      document.body.append(box);
      const centre = (e) => {
        const r = e.getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
      };
      const r = box.getBoundingClientRect();
      return { inner: [innerWidth, innerHeight], page: [Math.round(r.left + 6), Math.round(r.top + 6)],
               controls: [...box.children].map(centre) };
    )JS");
    const char* const names[] = {"unticked radio", "ticked radio", "unticked box", "ticked box"};
    double page = -1;
    std::vector<double> shown(4, -1);
    // The window shows them once it has painted: until the ticked ones stand out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      const fs::path shot =
          session_->screenshot_window(std::string("controls-") + (dark ? "dark" : "light"));
      // The web view fills the window's lower right, below whatever the window draws itself.
      const Sample corner = sample_png(shot, 0, 0, 1);
      const int dx = corner.width - controls["inner"][0].get<int>();
      const int dy = corner.height - controls["inner"][1].get<int>();
      page = sample_png(shot, controls["page"][0].get<int>() + dx,
                        controls["page"][1].get<int>() + dy, 5)
                 .brightness;
      for (std::size_t i = 0; i < shown.size(); ++i) {
        shown[i] = sample_png(shot, controls["controls"][i][0].get<int>() + dx,
                              controls["controls"][i][1].get<int>() + dy, 7)
                       .brightness;
      }
    } while ((std::abs(shown[1] - page) < 40 || std::abs(shown[3] - page) < 40) &&
             std::chrono::steady_clock::now() < deadline);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const bool ticked = i % 2 == 1;
      EXPECT_EQ(std::abs(shown[i] - page) > 40, ticked)
          << names[i] << ": " << shown[i] << " on a page of " << page;
    }
    run("document.getElementById('e2e-controls').remove();");
  }
}

TEST_F(ReplyRenderingTest, TheGuideFromTheSettingsPageOpensAtItsTop) {
  open_chat();
  run("[...document.querySelectorAll('.header-actions button')].find("
      "(b) => b.textContent.trim() === 'Settings').click();");
  expect_shown("!!document.querySelector('.onboarding h1')");
  // Scrolled down to its "Open the Guide →", as a user reaches it.
  run("document.querySelectorAll('details').forEach((d) => (d.open = true));"
      "window.scrollTo(0, document.documentElement.scrollHeight);");
  expect_shown("window.scrollY > 100");
  run("[...document.querySelectorAll('button')].find("
      "(b) => b.textContent.trim() === 'Open the Guide →').click();");
  expect_shown("document.querySelector('.onboarding h1')?.textContent.startsWith('Welcome')");
  EXPECT_EQ(run("return window.scrollY;"), 0);
}

} // namespace
} // namespace quenbrix::e2e
