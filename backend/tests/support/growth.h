#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

// Hang guards that hold on any machine: how much longer a step takes on eight times its
// input than on its input. In proportion to its input that is about 8; with the square of
// it, 64. The two sizes are timed in turn and the fastest run of each counts, so that a busy
// machine's pauses and a slow machine's pace fall out of the ratio.
namespace quenbrix::testing {

inline constexpr std::size_t kGrowthStep = 8;
// Between the 8 of a linear cost and the 64 of a quadratic one.
inline constexpr double kMaxLinearGrowth = 24;

template <class Make, class Run>
double growth_ratio(const Make& make, const Run& run, std::size_t size, int rounds = 2) {
  const auto small = make(size);
  const auto large = make(kGrowthStep * size);
  const auto time = [&](const auto& input) {
    const auto start = std::chrono::steady_clock::now();
    run(input);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double fastest_small = std::numeric_limits<double>::infinity();
  double fastest_large = std::numeric_limits<double>::infinity();
  for (int round = 0; round < rounds; ++round) {
    fastest_small = std::min(fastest_small, time(small));
    fastest_large = std::min(fastest_large, time(large));
  }
  return fastest_large / std::max(fastest_small, 1e-6);
}

} // namespace quenbrix::testing
