#include "shell/responsiveness_watch.h"

namespace quenbrix {

ResponsivenessWatch::Step ResponsivenessWatch::tick(Clock::time_point now) const {
  if (dialogs_open_ > 0) {
    return Step::wait;
  }
  if (last_answered_ == last_sent_) {
    return Step::ping;
  }
  return now - sent_at_ >= kUnresponsiveLimit ? Step::recover : Step::wait;
}

std::uint64_t ResponsivenessWatch::sent(Clock::time_point now) {
  sent_at_ = now;
  return ++last_sent_;
}

void ResponsivenessWatch::answered(std::uint64_t ping) {
  if (ping == last_sent_) {
    last_answered_ = ping;
  }
}

void ResponsivenessWatch::dialog_opened() {
  ++dialogs_open_;
}

void ResponsivenessWatch::dialog_closed(Clock::time_point now) {
  if (dialogs_open_ > 0) {
    --dialogs_open_;
  }
  // The page had its script held until now: the ping waiting for it starts afresh.
  sent_at_ = now;
}

void ResponsivenessWatch::page_started() {
  last_answered_ = last_sent_;
}

} // namespace quenbrix
