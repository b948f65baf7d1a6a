#pragma once

#include <cstdint>

namespace quenbrix::pdf_reader {

// Limits the reader sets on itself before it touches the file: `memory_budget` bytes of
// address space beyond what it holds now, `cpu_seconds` of processor time (a backstop for
// when nobody is left to kill it), and no core dumps. False when one cannot be set.
bool limit_this_process(std::uint64_t memory_budget, std::uint64_t cpu_seconds);

} // namespace quenbrix::pdf_reader
