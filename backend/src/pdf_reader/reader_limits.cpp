#include "pdf_reader/reader_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace quenbrix::pdf_reader {

namespace {

std::optional<std::uint64_t> address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  if (!(statm >> pages)) {
    return std::nullopt;
  }
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool set_limit(int resource, std::uint64_t soft, std::uint64_t hard) {
  const rlimit limit{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
  return ::setrlimit(resource, &limit) == 0;
}

} // namespace

bool limit_this_process(std::uint64_t memory_budget, std::uint64_t cpu_seconds) {
  // The budget is counted on top of what is mapped already. A plain build starts with a few
  // dozen MiB mapped. A build with AddressSanitizer has reserved terabytes for its shadow and
  // heap up front: there the limit catches only large blocks and other new mappings, and a
  // refused one ends in the sanitizer's report, which hangs for want of memory until the
  // program's time limit kills it.
  const std::optional<std::uint64_t> in_use = address_space_in_use();
  if (!in_use) {
    return false;
  }
  const std::uint64_t address_space = *in_use + memory_budget;
  return set_limit(RLIMIT_AS, address_space, address_space) &&
         set_limit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 5) && set_limit(RLIMIT_CORE, 0, 0);
}

} // namespace quenbrix::pdf_reader
