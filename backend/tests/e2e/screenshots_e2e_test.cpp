// Not a check: makes the screenshots the AppStream listing names, from the real window.
//   scripts/with-display.sh build/app/backend/tests/e2e/quenbrix_e2e_tests \
//     --gtest_also_run_disabled_tests --gtest_filter='ListingScreenshots.*'
// then copy build/app/backend/tests/e2e/artifacts/listing-*.png into docs/screenshots/ (without
// the prefix).
#include <gtest/gtest.h>

#include "scripted_chat.h"

namespace quenbrix::e2e {
namespace {

using namespace std::chrono_literals;

const char* const kQuestion = "Which local search engines could I run at home?";
const char* const kReply = R"(Three good ones, all free software:

| Engine | Written in | Index of its own |
|---|---|---|
| SearXNG | Python | no: asks other engines |
| YaCy | Java | yes, shared between peers |
| Whoogle | Python | no: Google results only |

**SearXNG** is the easiest to start: one container, and it answers in JSON too.

```sh
cd deploy/searxng-local
./start.sh
```

Then choose *On this computer* under **Settings → Web search** and hit *Save & test*.)";

class ListingScreenshots : public ScriptedChatTest {};

TEST_F(ListingScreenshots, DISABLED_ChatWebSearchSettingsAndGuide) {
  script_reply(kQuestion, kReply);
  open_chat();
  ask(kQuestion);
  expect_shown("!!document.querySelector('.msg.assistant table')");
  session_->screenshot_window("listing-chat");

  run("[...document.querySelectorAll('header button')]"
      ".find((b) => b.textContent.trim() === 'Settings').click();");
  expect_shown("!!document.querySelector('details.section[data-section=\"search\"]')");
  run(R"JS(
    const section = document.querySelector('details.section[data-section="search"]');
    section.open = true;
    section.querySelector('input[type=radio][value="local"]').click();
    section.scrollIntoView({ block: "start" });
  )JS");
  // Choosing the mode saved it: the button shows its own label again once the flash is over.
  expect_shown("[...document.querySelectorAll('details.section[data-section=\"search\"] button')]"
               ".some((b) => b.textContent.trim() === 'Save web search')");
  session_->screenshot_window("listing-web-search-settings");

  run("localStorage.removeItem('seenOverview'); location.reload();");
  expect_shown("document.querySelector('#app h1')?.textContent === 'Welcome to Quenbrix 👋'", 15s);
  session_->screenshot_window("listing-guide");
}

} // namespace
} // namespace quenbrix::e2e
