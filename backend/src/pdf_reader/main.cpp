// quenbrix-pdf-text: the program's PDF reader. It reads one PDF from its standard input and
// writes its text to its standard output, in a process of its own, so that a crash or a
// hang inside the PDF library on a hostile file ends only this process.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "documents/pdf_reader_protocol.h"
#include "pdf_reader/poppler_text.h"
#include "pdf_reader/reader_limits.h"

namespace {

using namespace quenbrix;

struct Options {
  std::uint64_t memory_budget = 0;
  std::uint64_t cpu_seconds = 0;
};

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  bool memory = false;
  bool cpu = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::optional<std::uint64_t> value = number(argv[i + 1]);
    if (!value) {
      return std::nullopt;
    }
    if (name == documents::kMemoryBudgetOption) {
      options.memory_budget = *value;
      memory = true;
    } else if (name == documents::kCpuSecondsOption) {
      options.cpu_seconds = *value;
      cpu = true;
    } else {
      return std::nullopt;
    }
  }
  if (!memory || !cpu || argc % 2 == 0) {
    return std::nullopt;
  }
  return options;
}

std::vector<char> read_standard_input() {
  std::vector<char> bytes;
  struct stat input {};
  if (::fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode)) {
    bytes.reserve(static_cast<std::size_t>(input.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) {
      return bytes;
    }
    if (got < 0) {
      throw std::runtime_error("cannot read standard input");
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
}

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string reply_for(const Result<std::string>& text) {
  if (!text) {
    return documents::kFailureReply + text.error().substr(0, documents::kMaxPdfFailureBytes);
  }
  return documents::kTextReply + *text;
}

} // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = read_options(argc, argv);
  if (!options) {
    std::fputs("usage: quenbrix-pdf-text --memory-budget BYTES --cpu-seconds SECONDS < file.pdf\n",
               stderr);
    return 2;
  }
  if (!pdf_reader::limit_this_process(options->memory_budget, options->cpu_seconds)) {
    return 3;
  }
  // Every way out from here skips the teardown: whatever the library left behind is not
  // worth it, and a process out of memory could not do it.
  std::string reply;
  try {
    reply =
        reply_for(pdf_reader::read_pdf_text(read_standard_input(), documents::kMaxPdfTextBytes));
  } catch (...) {
    ::_exit(4);
  }
  ::_exit(write_all(reply) ? 0 : 5);
}
