#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace quenbrix::testing {

// Makes a named pipe (FIFO) at the path, its folder created first; a failure is a test
// failure.
void make_fifo(const std::filesystem::path& path);

// Runs `work` on a thread of its own and tells whether it ended within `limit`. When it did
// not, the pipes are opened and closed again and again until it ends, so that code blocked
// in opening or reading one of them comes free: the test fails instead of hanging.
bool finishes_within(std::chrono::milliseconds limit,
                     const std::vector<std::filesystem::path>& pipes,
                     const std::function<void()>& work);

inline constexpr std::chrono::milliseconds kBlockingLimit{10000};

} // namespace quenbrix::testing
