// Fuzz target for everything the program does with the bytes of a streamed reply: line
// framing across network pieces, chunk accumulation, usage reading, the runaway guard and the
// reading of the reply text. The first input byte chooses how the rest is cut into pieces.
// Every value taken from the stream is written back, as request bodies and cache keys are,
// to show it is shallow enough for the recursive writer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "glm/stream_reader.h"
#include "glm/token_counts.h"
#include "glm/visible_text.h"
#include "json/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenbrix;
  if (size == 0) {
    return 0;
  }
  const std::size_t piece_size = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  glm::StreamedReply reply;
  glm::RunawayGuard guard;
  std::uint64_t tokens = 0;
  glm::StreamFramer framer;
  const auto on_chunk = [&](const glm::Json& chunk) {
    (void)json::write_compact(chunk);
    if (const auto counts = glm::parse_usage(chunk)) {
      tokens += counts->total() % 1000;
    }
    glm::has_reasoning_piece(chunk);
    glm::content_piece(chunk);
    if (glm::accumulate_stream_chunk(reply, chunk)) {
      const bool stuck = guard.looks_stuck(reply.content);
      // The guard carries its counts from piece to piece; it must answer as the whole text
      // does.
      if (stuck != glm::looks_stuck(reply.content)) {
        __builtin_trap();
      }
      if (stuck) {
        return glm::ReadStep::stop;
      }
    }
    return glm::ReadStep::go_on;
  };
  for (std::size_t offset = 0; offset < body.size(); offset += piece_size) {
    if (framer.feed(body.substr(offset, piece_size), on_chunk) == glm::ReadStep::stop) {
      break;
    }
  }
  const auto write_arguments = [](const std::optional<glm::TextToolCall>& call) {
    if (call && call->arguments) {
      (void)json::write_compact(*call->arguments);
    }
  };
  glm::visible_text(reply.content);
  write_arguments(glm::parse_text_tool_call(reply.content));
  // The raw body read as a reply text too: the markup rules see every byte sequence.
  glm::visible_text(body);
  write_arguments(glm::parse_text_tool_call(body));
  glm::looks_stuck(body);
  return 0;
}
