#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Reading a streamed chat-completions reply: server-sent-event framing, the accumulation of
// text and native tool calls, and the runaway guard. Everything here is pure; the loop that
// pulls the network pieces lives in glm/stream_body.h.
namespace quenbrix::glm {

using Json = nlohmann::json;

enum class ReadStep { go_on, stop };

// Bounds on what a peer can make us hold. The service sends one small chunk per line; a line
// of several megabytes is not a chunk we could use, so it is dropped rather than buffered.
inline constexpr std::size_t max_stream_line_bytes = std::size_t{4} << 20;
// Native tool calls of one reply; a piece with a higher index is dropped.
inline constexpr std::size_t max_stream_tool_calls = 128;
// Arguments text of all tool calls of one reply together; a piece beyond is dropped, and
// the call it belonged to counts as malformed: the model is asked to send it again.
inline constexpr std::size_t max_tool_arguments_bytes = std::size_t{16} << 20;

// Cuts a response body into lines at line feeds, whatever the network pieces' boundaries,
// and hands each "data:" payload that parses as JSON to the chunk step.
class StreamFramer {
public:
  using ChunkStep = std::function<ReadStep(const Json& chunk)>;

  // Feeds one network piece. Returns stop at the "[DONE]" payload or when the chunk step
  // says stop; the framer must not be fed again after that.
  ReadStep feed(std::string_view bytes, const ChunkStep& on_chunk);

  // Bytes held back because they do not end in a line feed yet.
  std::size_t buffered() const { return buffer_.size(); }
  // Lines dropped for their length so far. What such a line carried is lost, whichever
  // tool call it belonged to.
  std::size_t dropped_lines() const { return dropped_lines_; }

private:
  ReadStep take_line(std::string_view line, const ChunkStep& on_chunk);

  std::string buffer_;
  // The current line outgrew max_stream_line_bytes; its bytes are dropped up to its end.
  bool dropping_line_ = false;
  std::size_t dropped_lines_ = 0;
};

// One line of the body (without its line feed): the payload the framing rules find in it.
enum class LineKind { skip, done, chunk };
struct FramedLine {
  LineKind kind = LineKind::skip;
  Json chunk; // for LineKind::chunk
};
FramedLine frame_line(std::string_view raw_line);

struct StreamedToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  // A piece of the arguments was dropped, so what is left must not run even if it parses.
  bool lost_piece = false;
};

struct StreamedReply {
  std::string content;
  std::vector<StreamedToolCall> tool_calls;
  bool truncated = false;
  // Bytes of arguments text kept so far, against max_tool_arguments_bytes.
  std::size_t arguments_bytes = 0;
};

// Folds one chunk into the reply; gives the content piece the chunk carried, if any.
std::optional<std::string> accumulate_stream_chunk(StreamedReply& reply, const Json& chunk);

// The "reasoning_content" text of the first choice's delta, when it is a non-empty text.
bool has_reasoning_piece(const Json& chunk);

// The "content" text of the first choice's delta, when it is a non-empty text.
std::optional<std::string> content_piece(const Json& chunk);

// True when the reply so far is running away: endless reasoning blocks, the same passage
// over and over outside a code block, or sheer size.
bool looks_stuck(std::string_view text);

// Non-overlapping occurrences of `needle` in `haystack`, left to right.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle);

// `looks_stuck` for a reply that grows piece by piece, with the same answer for every text,
// at a cost per call in proportion to the bytes added since the last call rather than to the
// whole reply: the tag counts carry on where they left off, and the tail is searched for in
// the whole reply only when the tail's last 64 bytes already occur five times in it (a tail
// is at least 81 bytes long, so five tails need five of those). Each call must be given the
// previous text with bytes appended; one guard per reply.
class RunawayGuard {
public:
  bool looks_stuck(std::string_view text);

private:
  // Non-overlapping occurrences of a tag, counted left to right as the text grows.
  struct TagCount {
    std::string_view tag;
    std::size_t count = 0;
    std::size_t resume = 0; // where the left-to-right scan goes on: the end of the last match
    void update(std::string_view text, std::size_t old_size);
  };

  std::size_t seen_ = 0;
  TagCount reasoning_ends_{"</think>"};
  TagCount fences_{"```"};
  // A rolling hash of the last 64 bytes, and per bucket of hashes how many runs of 64 bytes
  // so far fell into it (at most 255). Equal runs land in the same bucket; runs that only
  // share a bucket cost a whole search now and then, never a wrong answer.
  std::uint64_t rolling_ = 0;
  std::vector<std::uint8_t> windows_;
  std::size_t bucket() const;
};

} // namespace quenbrix::glm
