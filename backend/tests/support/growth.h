#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <limits>

// Hang guards that hold on any machine: how much longer a step takes on eight times its
// input than on its input. In proportion to its input that is about 8; with the square of
// it, 64. What is timed is the processor time of the test's thread, so the other programs of
// a busy machine do not count; the two sizes are timed in turn and the fastest run of each
// counts. A ratio over the limit is measured again, twice at most: a cost that grows with
// the square is over it every time, a pause of the machine not.
namespace quenbrix::testing {

inline constexpr std::size_t kGrowthStep = 8;
// Between the 8 of a linear cost and the 64 of a quadratic one.
inline constexpr double kMaxLinearGrowth = 24;

inline double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

template <class Make, class Run>
double growth_ratio(const Make& make, const Run& run, std::size_t size, int rounds = 2) {
  const auto small = make(size);
  const auto large = make(kGrowthStep * size);
  const auto time = [&](const auto& input) {
    const double start = thread_seconds();
    run(input);
    return thread_seconds() - start;
  };
  double ratio = std::numeric_limits<double>::infinity();
  for (int attempt = 0; attempt < 3 && ratio >= kMaxLinearGrowth; ++attempt) {
    double fastest_small = std::numeric_limits<double>::infinity();
    double fastest_large = std::numeric_limits<double>::infinity();
    for (int round = 0; round < rounds; ++round) {
      fastest_small = std::min(fastest_small, time(small));
      fastest_large = std::min(fastest_large, time(large));
    }
    ratio = std::min(ratio, fastest_large / std::max(fastest_small, 1e-6));
  }
  return ratio;
}

} // namespace quenbrix::testing
