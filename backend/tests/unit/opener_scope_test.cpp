#include <gtest/gtest.h>

#include "shell/opener_scope.h"

namespace quenbrix {
namespace {

const std::vector<std::string> kScope{"mailto:*", "tel:*", "http://*", "https://*"};

TEST(OpenerScope, OpensWebMailAndPhoneAddressesOnly) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"https://console.scaleway.com/iam/api-keys", true},
      {"http://localhost:8888", true},
      {"mailto:someone@example.org", true},
      {"tel:+33123456789", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"quenbrix://app/index.html", false},
      {"HTTPS://example.org", false},
      {"ftp://example.org", false},
      {"https://example.org/a b", false},
      {"https://example.org/\nx", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(in_opener_scope(kScope, url), allowed) << url;
  }
}

TEST(OpenerScope, GlobStarsMatchAnyRunAndQuestionMarksOneCharacter) {
  EXPECT_TRUE(matches_glob("a*c", "abbbc"));
  EXPECT_TRUE(matches_glob("a*c", "ac"));
  EXPECT_TRUE(matches_glob("*.png", "dir/x.png"));
  EXPECT_FALSE(matches_glob("*.png", "x.png.txt"));
  EXPECT_TRUE(matches_glob("a?c", "abc"));
  EXPECT_FALSE(matches_glob("a?c", "ac"));
  EXPECT_TRUE(matches_glob("*a*b*", "xxaxxbxx"));
}

TEST(OpenerScope, RefusalNamesTheAddress) {
  EXPECT_EQ(opener_refusal_text("file:///x"), "Not allowed to open url file:///x");
}

} // namespace
} // namespace quenbrix
