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

TEST(NavigationPolicy, TheAppDocumentIsNeverAFrameDocument) {
  EXPECT_TRUE(is_app_document("quenbrix://app/index.html", kOrigin));
  EXPECT_FALSE(is_app_document("about:srcdoc", kOrigin));
}

} // namespace
} // namespace quenbrix
