/*
 * Covers the two places the program's page can come from. The embedded source takes its origin and
 * start address as given and leaves the view policy empty. The development source first checks the
 * server's URL, then derives the origin, the start address and a policy for that origin, or
 * returns an error quoting the URL.
 */
#include <gtest/gtest.h>

#include "shell/app_manifest.h"
#include "shell/page_source.h"

namespace quenbrix {
namespace {

TEST(PageSource, ReleaseBuildsShowTheEmbeddedPageUnderTheManifestsPolicy) {
  const PageSource page = embedded_page_source("quenbrix://app", "quenbrix://app/index.html");
  EXPECT_EQ(page.origin, "quenbrix://app");
  EXPECT_EQ(page.start_url, "quenbrix://app/index.html");
  EXPECT_EQ(page.view_policy, "") << "the asset scheme sends the policy with every response";
}

TEST(PageSource, DevelopmentBuildsShowTheDevelopmentServerUnderTheDevelopmentPolicy) {
  Result<PageSource> page = development_page_source(kDefaultDevelopmentServer);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->origin, "http://localhost:1420");
  EXPECT_EQ(page->start_url, "http://localhost:1420/");
  EXPECT_EQ(page->view_policy, development_content_security_policy());
  // If both policies were the same text, the line above could not show which of them was used.
  EXPECT_NE(page->view_policy, content_security_policy());
}

// A trailing slash is optional in the URL and never part of the origin. The policy is built from
// that origin, so another port gives another policy.
TEST(PageSource, TheDevelopmentServersOriginIsItsSchemeHostAndPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:1420/", "http://localhost:1420"},
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173"},
      {"http://[::1]:1420", "http://[::1]:1420"},
  };
  for (const auto& [url, origin] : cases) {
    Result<PageSource> page = development_page_source(url);
    ASSERT_TRUE(page) << url << ": " << page.error();
    EXPECT_EQ(page->origin, origin) << url;
    EXPECT_EQ(page->view_policy, development_content_security_policy(origin)) << url;
  }
}

TEST(PageSource, RefusesADevelopmentServerElsewhereThanThisComputerOrWithMoreThanItsRoot) {
  // The host must match as a whole, so localhost.example.org fails although it begins with
  // localhost. Ports must lie in 1 to 65535 without a leading zero: 0, 65536 and 01420 are
  // refused. One message serves for all cases, even the empty URL.
  for (const char* url :
       {"https://localhost:1420", "http://localhost", "http://localhost:", "http://localhost:0",
        "http://localhost:65536", "http://localhost:14x0", "http://localhost:01420",
        "http://example.org:1420", "http://localhost.example.org:1420",
        "http://user@localhost:1420", "http://localhost:1420/index.html",
        "http://localhost:1420/?a=1", "http://localhost:1420#top", "http://192.168.1.2:1420",
        "ws://localhost:1420", "", "localhost:1420"}) {
    Result<PageSource> page = development_page_source(url);
    ASSERT_FALSE(page) << url;
    EXPECT_EQ(page.error(), "the development server `" + std::string(url) +
                                "` is not http://localhost:PORT, http://127.0.0.1:PORT or "
                                "http://[::1]:PORT");
  }
}

} // namespace
} // namespace quenbrix
