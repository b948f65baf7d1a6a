/*
 * Turns the raw bytes of a streamed reply into text and tool calls, and judges whether the text is
 * running away. StreamFramer joins network pieces into lines, frame_line parses each line, and the
 * chunk step can fold the result into a StreamedReply with accumulate_stream_chunk. The growing
 * content can then go to a RunawayGuard, which keeps its counts between calls and must answer as
 * the free looks_stuck does. Input of an unexpected shape is passed over and not reported as an
 * error.
 */
#include "glm/stream_reader.h"

#include <algorithm>

#include "glm/token_counts.h"
#include "text/unicode_text.h"
#include "json/depth_limit.h"

namespace quenbrix::glm {

namespace {

constexpr std::string_view data_prefix = "data:";
constexpr std::string_view done_payload = "[DONE]";

// The first element of the chunk's "choices" array, when there is one.
const Json* first_choice(const Json& chunk) {
  if (!chunk.is_object()) {
    return nullptr;
  }
  const auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) {
    return nullptr;
  }
  const Json& choice = choices->front();
  return choice.is_object() ? &choice : nullptr;
}

const Json* first_delta(const Json& chunk) {
  const Json* choice = first_choice(chunk);
  if (choice == nullptr) {
    return nullptr;
  }
  const auto delta = choice->find("delta");
  if (delta == choice->end() || !delta->is_object()) {
    return nullptr;
  }
  return &*delta;
}

// The pointer leads into the object's own string, so it is good only while that JSON value lives
// unchanged.
const std::string* text_member(const Json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) {
    return nullptr;
  }
  return &member->get_ref<const std::string&>();
}

// Pieces with the same index build one call: arguments "{\"a\"" and then ":1}" join to
// "{\"a\":1}". The first non-empty id and name stay; later ones are ignored.
void accumulate_tool_call(StreamedReply& reply, const Json& piece) {
  if (!piece.is_object()) {
    return;
  }
  std::uint64_t index = 0;
  if (const auto found = piece.find("index"); found != piece.end()) {
    // An index that is missing or not a whole number counts as 0, so such pieces all join the
    // first call.
    index = whole_number(*found).value_or(0);
  }
  // Must come before the loop below, which would otherwise grow the list to whatever index the
  // peer sent.
  if (index >= max_stream_tool_calls) {
    return;
  }
  // Calls may start out of order: index 2 on an empty list makes entries 0, 1 and 2, the first two
  // blank until their pieces come.
  while (reply.tool_calls.size() <= index) {
    reply.tool_calls.emplace_back();
  }
  StreamedToolCall& call = reply.tool_calls[static_cast<std::size_t>(index)];
  if (const std::string* id = text_member(piece, "id"); id != nullptr && call.id.empty()) {
    call.id = *id;
  }
  const auto function = piece.find("function");
  if (function == piece.end() || !function->is_object()) {
    return;
  }
  if (const std::string* name = text_member(*function, "name");
      name != nullptr && call.name.empty()) {
    call.name = *name;
  }
  if (const std::string* arguments = text_member(*function, "arguments"); arguments != nullptr) {
    // A later, smaller piece may still fit and be appended after the gap, so the flag is what
    // tells that the text is incomplete.
    if (reply.arguments_bytes + arguments->size() > max_tool_arguments_bytes) {
      call.lost_piece = true;
      return;
    }
    reply.arguments_bytes += arguments->size();
    call.arguments += *arguments;
  }
}

// Start of the last `count` code points of valid UTF-8 text.
std::size_t start_of_last_code_points(std::string_view text, std::size_t count) {
  std::size_t offset = text.size();
  while (offset > 0 && count > 0) {
    --offset;
    const auto byte = static_cast<unsigned char>(text[offset]);
    if ((byte & 0xC0) != 0x80) {
      --count;
    }
  }
  return offset;
}

} // namespace

FramedLine frame_line(std::string_view raw_line) {
  FramedLine result;
  // Declared out here because line may view it until the function returns.
  std::string repaired;
  std::string_view line = raw_line;
  if (!text::is_valid_utf8(raw_line)) {
    repaired = text::decode_utf8_lossy(raw_line);
    line = repaired;
  }
  line = text::trim_view(line);
  if (line.size() < data_prefix.size() || !line.starts_with(data_prefix)) {
    return result;
  }
  const std::string_view payload = text::trim_view(line.substr(data_prefix.size()));
  if (payload == done_payload) {
    result.kind = LineKind::done;
    return result;
  }
  // A payload nested too deep is skipped like one that does not parse.
  if (std::optional<Json> chunk = json::parse_json(payload)) {
    result.kind = LineKind::chunk;
    result.chunk = std::move(*chunk);
  }
  return result;
}

ReadStep StreamFramer::take_line(std::string_view line, const ChunkStep& on_chunk) {
  FramedLine framed = frame_line(line);
  switch (framed.kind) {
  case LineKind::done:
    return ReadStep::stop;
  case LineKind::chunk:
    return on_chunk(framed.chunk);
  case LineKind::skip:
    break;
  }
  return ReadStep::go_on;
}

// Bytes after the last line feed wait in buffer_ for the next call: "da" and then "ta: {}\n" are
// read as one line. A last line without a line feed is never handed on.
ReadStep StreamFramer::feed(std::string_view bytes, const ChunkStep& on_chunk) {
  std::size_t position = 0;
  while (position < bytes.size()) {
    const std::size_t line_feed = bytes.find('\n', position);
    if (line_feed == std::string_view::npos) {
      const std::string_view rest = bytes.substr(position);
      if (!dropping_line_) {
        // A line of exactly the limit is kept. A longer one is counted here, once, and the memory
        // held for it is given up.
        if (buffer_.size() + rest.size() > max_stream_line_bytes) {
          buffer_.clear();
          buffer_.shrink_to_fit();
          dropping_line_ = true;
          ++dropped_lines_;
        } else {
          buffer_.append(rest);
        }
      }
      break;
    }
    const std::string_view piece = bytes.substr(position, line_feed - position);
    position = line_feed + 1;
    // This line feed ends the overlong line; its remaining bytes are discarded and reading resumes
    // normally with the next line.
    if (dropping_line_) {
      dropping_line_ = false;
      continue;
    }
    ReadStep step = ReadStep::go_on;
    // A line that lies whole within one network piece is read in place, without a copy into the
    // buffer.
    if (buffer_.empty()) {
      if (piece.size() <= max_stream_line_bytes) {
        step = take_line(piece, on_chunk);
      } else {
        ++dropped_lines_;
      }
    } else {
      if (buffer_.size() + piece.size() <= max_stream_line_bytes) {
        buffer_.append(piece);
        step = take_line(buffer_, on_chunk);
      } else {
        ++dropped_lines_;
      }
      // Cleared only after take_line, which reads the line through a view of this buffer, and
      // before a stop is returned.
      buffer_.clear();
    }
    if (step == ReadStep::stop) {
      return ReadStep::stop;
    }
  }
  return ReadStep::go_on;
}

std::optional<std::string> content_piece(const Json& chunk) {
  const Json* delta = first_delta(chunk);
  if (delta == nullptr) {
    return std::nullopt;
  }
  const std::string* content = text_member(*delta, "content");
  if (content == nullptr || content->empty()) {
    return std::nullopt;
  }
  return *content;
}

bool has_reasoning_piece(const Json& chunk) {
  const Json* delta = first_delta(chunk);
  if (delta == nullptr) {
    return false;
  }
  const std::string* reasoning = text_member(*delta, "reasoning_content");
  return reasoning != nullptr && !reasoning->empty();
}

// A chunk that carries only tool call pieces or a finish reason changes the reply but returns
// nothing.
std::optional<std::string> accumulate_stream_chunk(StreamedReply& reply, const Json& chunk) {
  const Json* choice = first_choice(chunk);
  if (choice == nullptr) {
    return std::nullopt;
  }
  // Read before the delta is looked for, so a closing chunk without a delta still marks the reply
  // as truncated.
  if (const std::string* reason = text_member(*choice, "finish_reason");
      reason != nullptr && *reason == "length") {
    reply.truncated = true;
  }
  const Json* delta = first_delta(chunk);
  if (delta == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> piece;
  if (const std::string* content = text_member(*delta, "content");
      content != nullptr && !content->empty()) {
    reply.content += *content;
    piece = *content;
  }
  if (const auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
    for (const Json& call : *calls) {
      accumulate_tool_call(reply, call);
    }
  }
  return piece;
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  // An empty needle is found at every position without moving on, so the loop below would never
  // end.
  if (needle.empty()) {
    return 0;
  }
  std::size_t count = 0;
  std::size_t position = haystack.find(needle);
  while (position != std::string_view::npos) {
    ++count;
    // Skips the whole match, so "aa" occurs twice in "aaaa", not three times.
    position = haystack.find(needle, position + needle.size());
  }
  return count;
}

namespace {

// Both forms of looks_stuck use these limits and must agree on every text, so a rule changed in
// one has to change in the other.
constexpr std::size_t min_stuck_bytes = 4000;
constexpr std::size_t max_reply_bytes = 160000;
constexpr std::size_t max_reasoning_ends = 8;
constexpr std::size_t tail_code_points = 81;
constexpr std::size_t min_tail_bytes = 20;
constexpr std::size_t max_tail_repeats = 4;
// A tail of 81 code points spans at least 81 bytes, so it always holds a whole window.
constexpr std::size_t window_bytes = 64;
static_assert(window_bytes <= tail_code_points);
constexpr std::uint64_t hash_base = 0x100000001B3ULL;

// The product wraps modulo 2^64, as the rolling hash does, so subtracting a weighted byte stays
// exact.
constexpr std::uint64_t power(std::uint64_t base, std::size_t exponent) {
  std::uint64_t result = 1;
  for (std::size_t i = 0; i < exponent; ++i) {
    result *= base;
  }
  return result;
}
// What the byte leaving the window weighs in the hash.
constexpr std::uint64_t leaving_weight = power(hash_base, window_bytes);
// 2^18 buckets: a reply holds at most 160,000 runs, so unrelated runs rarely pile up to five.
constexpr unsigned bucket_bits = 18;

} // namespace

bool looks_stuck(std::string_view text) {
  if (text.size() < min_stuck_bytes) {
    return false;
  }
  if (count_occurrences(text, "</think>") > max_reasoning_ends) {
    return true;
  }
  // An even number of fences means that no code block is open; inside an open one, repeated lines
  // are not held against the reply.
  if (count_occurrences(text, "```") % 2 == 0) {
    const std::string_view tail = text.substr(start_of_last_code_points(text, tail_code_points));
    // The trimmed length keeps a tail of mere blanks from counting. More than four matches means
    // at least five: 4000 letters "a" hold the 81-byte tail 49 times.
    if (text::trim_view(tail).size() >= min_tail_bytes &&
        count_occurrences(text, tail) > max_tail_repeats) {
      return true;
    }
  }
  return text.size() > max_reply_bytes;
}

void RunawayGuard::TagCount::update(std::string_view text, std::size_t old_size) {
  // Every start before old_size - (tag length - 1) was looked at in an earlier call.
  std::size_t from = old_size >= tag.size() ? old_size - tag.size() + 1 : 0;
  // Keeps matches from overlapping across calls. After "````" one fence is counted and resume is
  // 3; when two more backticks come, old_size alone would start at 2, inside that fence, but the
  // scan starts at 3.
  from = std::max(from, resume);
  for (std::size_t at = text.find(tag, from); at != std::string_view::npos;
       at = text.find(tag, resume)) {
    ++count;
    resume = at + tag.size();
  }
}

std::size_t RunawayGuard::bucket() const {
  // Multiplying mixes the hash into the high bits, and the shift keeps the top 18 as an index
  // below 2^18.
  return static_cast<std::size_t>((rolling_ * 0x9E3779B97F4A7C15ULL) >> (64 - bucket_bits));
}

bool RunawayGuard::looks_stuck(std::string_view text) {
  // Past the size limit every answer is "stuck"; nothing more needs indexing.
  if (text.size() > max_reply_bytes) {
    return true;
  }
  if (text.size() < seen_) {
    // Not the same reply any more: start over.
    *this = RunawayGuard();
  }
  // The text seen before ends here; both tag counts need this old size, and hashing resumes at its
  // first new byte.
  const std::size_t old_size = seen_;
  seen_ = text.size();
  if (windows_.empty()) {
    windows_.assign(std::size_t{1} << bucket_bits, 0);
  }
  reasoning_ends_.update(text, old_size);
  fences_.update(text, old_size);
  for (std::size_t at = old_size; at < text.size(); ++at) {
    rolling_ = rolling_ * hash_base + static_cast<unsigned char>(text[at]);
    // Once 64 bytes are in, the byte 64 places back has been multiplied by the base 64 times, and
    // that share is taken out again.
    if (at >= window_bytes) {
      rolling_ -= leaving_weight * static_cast<unsigned char>(text[at - window_bytes]);
    }
    // The first full window ends at index 63; shorter runs are not counted.
    if (at + 1 >= window_bytes) {
      std::uint8_t& count = windows_[bucket()];
      // Stops at 255, because wrapping to 0 would hide a passage that has repeated very often.
      count = count == 255 ? count : count + 1;
    }
  }

  if (text.size() < min_stuck_bytes) {
    return false;
  }
  if (reasoning_ends_.count > max_reasoning_ends) {
    return true;
  }
  // After the loop the hash stands for the text's last 64 bytes, so bucket() below looks up the
  // end of the tail.
  if (fences_.count % 2 == 0) {
    const std::string_view tail = text.substr(start_of_last_code_points(text, tail_code_points));
    // Each occurrence of the tail ends with the text's last 64 bytes: with fewer than five
    // of those there cannot be five tails.
    if (text::trim_view(tail).size() >= min_tail_bytes && windows_[bucket()] > max_tail_repeats &&
        count_occurrences(text, tail) > max_tail_repeats) {
      return true;
    }
  }
  return false;
}

} // namespace quenbrix::glm
