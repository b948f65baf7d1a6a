#include <gtest/gtest.h>

#include "net/secret_redaction.h"

namespace quenbrix::net {
namespace {

TEST(RedactSecrets, EveryOccurrenceOfEachKeyIsReplacedAndNothingElse) {
  const struct {
    std::string text;
    std::initializer_list<std::string_view> secrets;
    std::string expected;
  } cases[] = {
      {"401: invalid key sk-123 (sk-123)", {"sk-123"}, "401: invalid key [redacted] ([redacted])"},
      {"sk-123sk-123", {"sk-123"}, "[redacted][redacted]"},
      {"no key here", {"sk-123"}, "no key here"},
      {"empty keys change nothing", {"", ""}, "empty keys change nothing"},
      // A key that holds another is replaced whole, whatever order they come in.
      {"abc and abcdef", {"abc", "abcdef"}, "[redacted] and [redacted]"},
      {"token T and key K", {"K", "T"}, "token [redacted] and key [redacted]"},
      // Occurrences are taken left to right without overlap.
      {"aaa", {"aa"}, "[redacted]a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.text, c.secrets), c.expected) << c.text;
  }
}

} // namespace
} // namespace quenbrix::net
