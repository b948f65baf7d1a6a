#pragma once

#include <cstddef>
#include <string_view>

// How the program and its PDF reader, a helper program installed beside it, talk: the PDF
// on the reader's standard input, one reply on its standard output, exit status 0 after a
// whole reply. Anything else is a reader that broke down.
namespace quenbrix::documents {

inline constexpr std::string_view kPdfReaderProgram = "quenbrix-pdf-text";

// The bytes of address space the reader may map beyond what it holds when it starts, and the
// processor seconds it may use; it sets both limits on itself before it reads the file.
inline constexpr std::string_view kMemoryBudgetOption = "--memory-budget";
inline constexpr std::string_view kCpuSecondsOption = "--cpu-seconds";

// The reply: one tag byte, then the document's text, or the reason it cannot be read.
inline constexpr char kTextReply = 'T';
inline constexpr char kFailureReply = 'E';

// The reader stops taking pages once its text has reached this size; the program keeps far
// less of it.
inline constexpr std::size_t kMaxPdfTextBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxPdfFailureBytes = 1024;

} // namespace quenbrix::documents
