/*
 * Feeds ResponsivenessWatch made-up times, so nothing here has to sleep. tick() answers with the
 * next step: ping when none is outstanding, wait while one is younger than the limit, recover once
 * it is that old. The caller reports pings, answers, new pages and dialogs back to it.
 */
#include <gtest/gtest.h>

#include "shell/responsiveness_watch.h"

namespace quenbrix {
namespace {

using namespace std::chrono_literals;
using Step = ResponsivenessWatch::Step;

// The starting point is arbitrary, since the tests use only distances from it.
const ResponsivenessWatch::Clock::time_point start{};
constexpr auto limit = ResponsivenessWatch::kUnresponsiveLimit;

TEST(ResponsivenessWatch, APingUnansweredForTheLimitMeansThePageIsStuck) {
  ResponsivenessWatch watch;
  EXPECT_EQ(watch.tick(start), Step::ping);
  watch.sent(start);
  // The limit itself already counts as too long; one millisecond less does not.
  EXPECT_EQ(watch.tick(start + limit - 1ms), Step::wait);
  EXPECT_EQ(watch.tick(start + limit), Step::recover);
}

TEST(ResponsivenessWatch, AnAnsweredPingLeadsToTheNext) {
  ResponsivenessWatch watch;
  watch.answered(watch.sent(start));
  EXPECT_EQ(watch.tick(start + 10 * limit), Step::ping);
  watch.sent(start + 10 * limit);
  EXPECT_EQ(watch.tick(start + 10 * limit + limit / 2), Step::wait);
}

TEST(ResponsivenessWatch, AnAnswerToAnEarlierPingSaysNothingAboutTheNewPage) {
  ResponsivenessWatch watch;
  const std::uint64_t first = watch.sent(start);
  watch.page_started();
  watch.sent(start + 1s);
  // The number returned by sent() ties an answer to its ping, so this late one must not settle the
  // second ping.
  watch.answered(first);
  EXPECT_EQ(watch.tick(start + 1s + limit), Step::recover);
}

TEST(ResponsivenessWatch, ANewPageStartsWithNothingOutstanding) {
  ResponsivenessWatch watch;
  watch.sent(start);
  watch.page_started();
  EXPECT_EQ(watch.tick(start + 2 * limit), Step::ping);
}

// Closing the dialog restarts the count: closed at 100 limits, the ping is due at 101.
TEST(ResponsivenessWatch, TheTimeAScriptDialogIsOpenDoesNotCount) {
  ResponsivenessWatch watch;
  watch.sent(start);
  watch.dialog_opened();
  EXPECT_EQ(watch.tick(start + 100 * limit), Step::wait);
  watch.dialog_closed(start + 100 * limit);
  EXPECT_EQ(watch.tick(start + 100 * limit + limit / 2), Step::wait);
  EXPECT_EQ(watch.tick(start + 101 * limit), Step::recover);
}

} // namespace
} // namespace quenbrix
