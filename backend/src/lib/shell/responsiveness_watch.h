#pragma once

#include <chrono>
#include <cstdint>

namespace quenbrix {

// Tells a page whose script never yields (an artifact's endless loop runs on the page's one
// thread, sandbox or not) from one that is busy for a moment. The shell pings the page now
// and then; a ping left unanswered for `kUnresponsiveLimit` means the page is stuck, and
// the shell ends its web process and loads it again. A script dialog holds the page's
// script until the user answers it, so its time does not count.
class ResponsivenessWatch {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPingInterval{1000};
  // Far beyond the longest the page works at once (a reply of 150 KB renders in under 2 s).
  static constexpr std::chrono::milliseconds kUnresponsiveLimit{6000};

  enum class Step { wait, ping, recover };

  // What to do at this tick of the shell's timer.
  Step tick(Clock::time_point now) const;
  // A ping went out at `now`; its number, to hand to `answered`.
  std::uint64_t sent(Clock::time_point now);
  // The page ran ping `ping`; an answer for an earlier one says nothing about the page now.
  void answered(std::uint64_t ping);

  void dialog_opened();
  void dialog_closed(Clock::time_point now);

  // A new page, or a new web process, started: nothing is outstanding.
  void page_started();

private:
  std::uint64_t last_sent_ = 0;
  std::uint64_t last_answered_ = 0;
  Clock::time_point sent_at_{};
  int dialogs_open_ = 0;
};

} // namespace quenbrix
