#include <gtest/gtest.h>

#include "shell/navigation_policy.h"

namespace quenbrix {
namespace {

constexpr std::string_view kOrigin = "quenbrix://app";

TEST(NavigationPolicy, FollowsOnlyTheAppsOwnPageAndInlineFrames) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"quenbrix://app/", true},
      {"quenbrix://app/index.html", true},
      {"quenbrix://app/index.html#top", true},
      {"quenbrix://app/#top", true},
      {"about:srcdoc", true},
      {"quenbrix://app", false},
      {"quenbrix://app/nothing-here", false},
      {"quenbrix://app/x", false},
      {"quenbrix://app/index.html?reload=1", false},
      {"quenbrix://app/index.htmlx", false},
      {"quenbrix://app/assets/index.js", false},
      {"quenbrix://application/", false},
      {"quenbrix://app.evil/", false},
      {"quenbrix://app:8080/", false},
      {"QUENBRIX://app/", false},
      {"about:blank", false},
      {"about:srcdoc#x", false},
      {"blob:quenbrix://app/6b3f0a9e-1c1b-4c43-9f5e-2f8f4a6d1e11", false},
      {"data:text/html,<p>x</p>", false},
      {"https://example.org/", false},
      {"file:///etc/hostname", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& [uri, followed] : cases) {
    EXPECT_EQ(may_navigate_to(uri, kOrigin), followed) << uri;
  }
}

TEST(NavigationPolicy, ADevelopmentBuildFollowsOnlyTheDevelopmentServersPage) {
  constexpr std::string_view dev_origin = "http://localhost:1420";
  const std::vector<std::pair<std::string, bool>> cases{
      {"http://localhost:1420/", true},
      {"http://localhost:1420/index.html", true},
      {"http://localhost:1420/#top", true},
      {"about:srcdoc", true},
      {"http://localhost:14200/", false},
      {"http://localhost:142/", false},
      {"http://localhost:1420.evil.example/", false},
      {"http://localhost:1420@evil.example/", false},
      {"http://localhost/", false},
      {"http://127.0.0.1:1420/", false},
      {"https://localhost:1420/", false},
      {"http://localhost:1420/src/main.js", false},
      {"http://localhost:1420/?t=1", false},
      {"quenbrix://app/index.html", false},
  };
  for (const auto& [uri, followed] : cases) {
    EXPECT_EQ(may_navigate_to(uri, dev_origin), followed) << uri;
  }
}

TEST(NavigationPolicy, TheAppDocumentIsNeverAFrameDocument) {
  EXPECT_TRUE(is_app_document("quenbrix://app/index.html", kOrigin));
  EXPECT_FALSE(is_app_document("about:srcdoc", kOrigin));
}

} // namespace
} // namespace quenbrix
