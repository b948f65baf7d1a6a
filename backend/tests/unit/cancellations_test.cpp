/*
 * Checks the registry that maps request ids to shared cancel flags. Cancelling sets the flag under
 * an id, creating the entry if needed; the running request holds its own copy of the flag, and a
 * CancelGuard removes the entry when its scope ends.
 */
#include <gtest/gtest.h>

#include "cancel/cancellations.h"
#include "support/command_harness.h"

namespace quenbrix {
namespace {

TEST(Cancellations, CancelForAnUnknownIdAddsOneSetEntry) {
  testing::CommandHarness harness;
  // The second round repeats the same id and must succeed without adding another entry.
  for (int i = 0; i < 2; ++i) {
    testing::Answer answer = harness.call("cancel_request", json::Json{{"requestId", "r1"}});
    ASSERT_TRUE(answer.resolved) << answer.failure();
    EXPECT_TRUE(answer.value.is_null());
  }
  EXPECT_EQ(harness.cancellations.size(), 1u);
  EXPECT_TRUE(is_cancelled(harness.cancellations.cancel_flag("r1")));
}

TEST(Cancellations, ARequestCancelledBeforeItStartsSeesTheFlagSet) {
  Cancellations registry;
  cancel_request(registry, "early");
  // The flag is fetched after the cancel and must be the one already set, or an early stop would
  // be lost.
  CancelFlag flag = registry.cancel_flag("early");
  CancelGuard guard(registry, std::string("early"));
  EXPECT_TRUE(is_cancelled(flag));
}

TEST(Cancellations, TheGuardRemovesTheEntryAndTheFlagOutlivesIt) {
  Cancellations registry;
  CancelFlag flag;
  {
    flag = registry.cancel_flag("r");
    CancelGuard guard(registry, std::string("r"));
    cancel_request(registry, "r");
    EXPECT_TRUE(is_cancelled(flag));
  }
  EXPECT_FALSE(registry.contains("r"));
  EXPECT_TRUE(is_cancelled(flag));
}

TEST(Cancellations, AGuardWithoutIdDoesNothing) {
  Cancellations registry;
  registry.cancel_flag("other");
  { CancelGuard guard(registry, std::nullopt); }
  EXPECT_TRUE(registry.contains("other"));
}

TEST(Cancellations, TwoRequestsSharingAnIdShareOneFlagUntilTheFirstEnds) {
  Cancellations registry;
  CancelFlag first = registry.cancel_flag("shared");
  CancelFlag second = registry.cancel_flag("shared");
  EXPECT_EQ(first, second);
  // Once the entry is gone, the cancel below works on a new one, so the flag still held by the
  // second request stays unset.
  registry.remove("shared"); // the first request's guard
  cancel_request(registry, "shared");
  EXPECT_FALSE(is_cancelled(second));
}

} // namespace
} // namespace quenbrix
