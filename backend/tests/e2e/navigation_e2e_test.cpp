// The window never leaves the app's own page: links in a reply, clicked with the left or the
// middle button, either open in the browser (web addresses) or do nothing, and the page's
// own script cannot move the window elsewhere either. The program run is the one with the
// test commands, which prints each navigation the window decided on: a check that the window
// stayed comes only once the navigation it stayed through was refused.
#include <gtest/gtest.h>

#include <optional>

#include "scripted_chat.h"
#include "x11_windows.h"

namespace quenbrix::e2e {
namespace {

constexpr unsigned int kLeftButton = 1;
constexpr unsigned int kMiddleButton = 2;

class NavigationTest : public ScriptedChatTest {
protected:
  static void SetUpTestSuite() {
    script_reply("Some links, please",
                 "See [docs](/nothing-here), [mail](mailto:someone@example.org), "
                 "[phone](tel:+33123456789) and [web](https://example.org/from-a-reply).");
  }

  void SetUp() override {
    open_chat(false, app_with_test_commands_binary());
    ask("Some links, please");
    // Set on this page only: a new page would not have it.
    run("window.__same_page = true;");
    // Runs after the page's own handlers, which the reply's links have.
    run("window.__clicks = 0; for (const type of ['click', 'auxclick']) "
        "addEventListener(type, () => ++window.__clicks);");
  }

  // Waits until the window has refused a navigation to `address` (its start) since the log
  // was at `from`, and expects it let none through meanwhile.
  void expect_refused(const std::string& address, std::size_t from) {
    ASSERT_TRUE(session_->wait_for_refused_navigation(address, from))
        << "no refused navigation to " << address << "\n"
        << session_->log_text().substr(from);
    EXPECT_FALSE(session_->let_a_navigation_through_since(from))
        << session_->log_text().substr(from);
  }

  void expect_no_navigation_since(std::size_t from) {
    ASSERT_TRUE(session_->wait_until_earlier_navigations_decided(from));
    EXPECT_FALSE(session_->let_a_navigation_through_since(from))
        << session_->log_text().substr(from);
  }

  // Clicks the reply's link named `text` with `button`, as the user would.
  void click_link(const std::string& text, unsigned int button) {
    const Json box = run(R"JS(
      const link = [...document.querySelectorAll(".msg.assistant .md a")].find(
        (a) => a.textContent === arguments[0]);
      const rect = link.getBoundingClientRect();
      return { x: Math.round(rect.left + rect.width / 2), y: Math.round(rect.top + rect.height / 2) };
    )JS",
                         Json::array({text}));
    const std::optional<X11Window> window = find_window(session_->display(), kWindowTitle);
    ASSERT_TRUE(window.has_value());
    const int clicks = run("return window.__clicks;");
    const std::size_t from = session_->log_size();
    ASSERT_TRUE(click_at(session_->display(), window->id, box["x"], box["y"], button));
    ASSERT_TRUE(session_->wait_for("window.__clicks > " + std::to_string(clicks)));
    expect_no_navigation_since(from);
    // The page keeps the link to itself: the one navigation the window heard of since the
    // click is the one asked for above (a refused mailto: link the user followed would still
    // open the mail program, maybe after the checks).
    const std::string since = session_->log_text().substr(from);
    EXPECT_EQ(since.find("e2e: navigation "), since.rfind("e2e: navigation ")) << since;
  }

  // The window shows the same page, with the chat as it was.
  void expect_chat_intact(const std::string& after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(run("return location.href;"), "quenbrix://app/index.html");
    EXPECT_EQ(run("return window.__same_page === true;"), true) << "the page was replaced";
    EXPECT_EQ(text_of(".msg.user .msg-text"), "Some links, please");
    EXPECT_EQ(run("return document.querySelectorAll('.msg').length;"), 2);
  }

  std::string opened() { return read_file_text(profile_.opened_urls_file()); }
};

TEST_F(NavigationTest, ReplyLinksOpenWebAddressesInTheBrowserAndNeverMoveTheWindow) {
  const struct {
    std::string link;
    unsigned int button;
    std::string opened;
  } cases[] = {
      {"docs", kLeftButton, ""},
      {"docs", kMiddleButton, ""},
      {"mail", kMiddleButton, ""},
      {"phone", kMiddleButton, ""},
      {"mail", kLeftButton, ""},
      {"web", kMiddleButton, "https://example.org/from-a-reply\n"},
      {"web", kLeftButton, "https://example.org/from-a-reply\n"},
  };
  std::string expected_opened;
  for (const auto& c : cases) {
    const std::string name = c.link + (c.button == kLeftButton ? ", left" : ", middle");
    SCOPED_TRACE(name);
    click_link(c.link, c.button);
    expected_opened += c.opened;
    EXPECT_TRUE(poll_until([&] { return opened() == expected_opened; })) << opened();
    expect_chat_intact(name);
  }
}

TEST_F(NavigationTest, ScriptCannotMoveTheWindowOffTheAppsPage) {
  // Each with the address the window is asked to go to; none when no navigation is asked
  // for at all (a new window that the script alone opens is blocked before that).
  const struct {
    const char* script;
    std::string address;
  } moves[] = {
      {"location.href = '/x';", "quenbrix://app/x"},
      {"location = 'about:blank';", "about:blank"},
      {"location = URL.createObjectURL(new Blob(['<p>elsewhere</p>'], { type: 'text/html' }));",
       "blob:quenbrix://app/"},
      {"location = 'data:text/html,<p>elsewhere</p>';", "data:text/html,"},
      {"location.assign('quenbrix://app/index.html?again');", "quenbrix://app/index.html?again"},
      {"window.open('/x', '_self');", "quenbrix://app/x"},
      {"window.open('about:blank');", ""},
      {"document.body.insertAdjacentHTML('beforeend', '<a id=away href=/nowhere>x</a>');"
       " document.getElementById('away').click();",
       "quenbrix://app/nowhere"},
  };
  for (const auto& move : moves) {
    SCOPED_TRACE(move.script);
    const std::size_t from = session_->log_size();
    run(move.script);
    if (move.address.empty()) {
      expect_no_navigation_since(from);
    } else {
      expect_refused(move.address, from);
    }
    expect_chat_intact(move.script);
  }
  EXPECT_EQ(opened(), "");
  // The one document frames may load: the top frame that went there gets the app back.
  run("location = 'about:srcdoc';");
  EXPECT_TRUE(session_->wait_for("location.href === 'quenbrix://app/index.html' && "
                                 "!window.__same_page && !!window.__QUENBRIX__ && "
                                 "!!document.querySelector('.composer textarea')"));
}

} // namespace
} // namespace quenbrix::e2e
