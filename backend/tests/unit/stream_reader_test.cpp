/*
 * Checks how a streamed model reply is read, from raw bytes to the decision to give up on it.
 * StreamFramer cuts the bytes into lines and hands on the JSON of each data line;
 * accumulate_stream_chunk adds those chunks to a StreamedReply. looks_stuck judges whether the
 * whole text so far has run into a loop, and RunawayGuard gives the same answers piece by piece.
 * Framer, reply and guard carry state from call to call, so each must be fed in order and serves
 * one reply at a time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "glm/stream_reader.h"

namespace quenbrix::glm {
namespace {

// Feeds the pieces and gives the compact text of every chunk handed on, "[stop]" when the
// framer stopped.
std::vector<std::string> frame(const std::vector<std::string>& pieces) {
  // One framer takes all the pieces, so a line split between two of them is joined again.
  StreamFramer framer;
  std::vector<std::string> chunks;
  for (const std::string& piece : pieces) {
    const ReadStep step = framer.feed(piece, [&](const Json& chunk) {
      chunks.push_back(chunk.dump());
      return ReadStep::go_on;
    });
    // The callback above always answers go_on, so a stop here can only come from the end mark in
    // the stream. Later pieces are not fed.
    if (step == ReadStep::stop) {
      chunks.push_back("[stop]");
      break;
    }
  }
  return chunks;
}

// The prefix is matched in lower case only, the space after the colon is optional, and blanks
// around the line are ignored. "[DONE]" ends the stream only when it is the whole payload; with
// more text after it, the payload is just JSON that does not parse, and is skipped.
TEST(StreamFramer, LinesFollowTheFramingRules) {
  struct Case {
    std::string line;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"data: {\"a\":1}\n", {"{\"a\":1}"}},
      {"data:{\"a\":1}\n", {"{\"a\":1}"}},
      {"   data: {\"a\":1}   \r\n", {"{\"a\":1}"}},
      {"data:[DONE]\n", {"[stop]"}},
      {"data: [DONE]\n", {"[stop]"}},
      {"data: [DONE]   \r\n", {"[stop]"}},
      {"DATA: {\"a\":1}\n", {}},
      {"Data: {\"a\":1}\n", {}},
      {": keep-alive comment\n", {}},
      {"event: message\n", {}},
      {"id: 7\n", {}},
      {"data:\n", {}},
      {"data: \n", {}},
      {"dat\n", {}},
      {"\n", {}},
      {"data: not json\n", {}},
      {"data: {\"a\":\n", {}},
      {"data: [DONE] later\n", {}},
      // Valid JSON that is no chunk object still reaches the chunk step, which ignores it.
      {"data: 42\n", {"42"}},
      {"data: \"x\"\n", {"\"x\""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame({c.line}), c.expected) << c.line;
  }
}

TEST(StreamFramer, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because "b" is a hex digit and would otherwise become part of the \xff
  // escape. The expected text below is split for the same reason.
  const std::vector<std::string> chunks = frame({"data: {\"c\":\"a\xff"
                                                 "b\"}\n"});
  ASSERT_EQ(chunks.size(), 1U);
  EXPECT_EQ(Json::parse(chunks[0])["c"], "a\xEF\xBF\xBD"
                                         "b");
}

TEST(StreamFramer, SameChunksWhateverThePieceBoundaries) {
  const std::string body = "data: {\"c\":\"h\xC3\xA9llo \xF0\x9F\x98\x80\"}\r\n\r\n"
                           ": ping\n"
                           "data: {\"c\":\"second\"}\n\n"
                           "data: {\"c\":\"third \xE2\x82\xAC\"}\n"
                           "data: [DONE]\n"
                           "data: {\"c\":\"after done\"}\n";
  const std::vector<std::string> whole = frame({body});
  // Three chunks and the stop; the line after "[DONE]" must not show up.
  ASSERT_EQ(whole.size(), 4U);
  EXPECT_EQ(whole.back(), "[stop]");
  // Both ends are included, so an empty first or last piece is tried too. The cuts in between also
  // fall inside multi-byte characters, between \r and \n, and inside the end mark.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    EXPECT_EQ(frame({body.substr(0, cut), body.substr(cut)}), whole) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (const char c : body) {
    bytes.emplace_back(1, c);
  }
  // Single bytes are the extreme case: every line then has to be put together from the buffer.
  EXPECT_EQ(frame(bytes), whole);
}

TEST(StreamFramer, BytesWithoutLineFeedAtTheEndAreNotALine) {
  StreamFramer framer;
  int chunks = 0;
  framer.feed("data: {\"a\":1}\ndata: {\"b\":2}", [&](const Json&) {
    ++chunks;
    return ReadStep::go_on;
  });
  EXPECT_EQ(chunks, 1);
  // The second line is complete JSON, but only a line feed finishes a line, so its 13 bytes wait
  // in the buffer.
  EXPECT_EQ(framer.buffered(), std::string("data: {\"b\":2}").size());
}

TEST(StreamFramer, ChunkStepStopEndsFeeding) {
  StreamFramer framer;
  int chunks = 0;
  // All three lines arrive in one piece. The callback stops at the second, feed returns that stop,
  // and the third is never handed on.
  const ReadStep step = framer.feed("data: {}\ndata: {}\ndata: {}\n", [&](const Json&) {
    ++chunks;
    return chunks == 2 ? ReadStep::stop : ReadStep::go_on;
  });
  EXPECT_EQ(step, ReadStep::stop);
  EXPECT_EQ(chunks, 2);
}

TEST(StreamFramer, OverlongLineIsDroppedWithoutBufferingIt) {
  StreamFramer framer;
  std::vector<std::string> chunks;
  const auto collect = [&](const Json& chunk) {
    chunks.push_back(chunk.dump());
    return ReadStep::go_on;
  };
  framer.feed("data: {\"big\":\"", collect);
  const std::string block(1 << 20, 'x');
  // Counts the bytes fed before each block, so the loop ends only once the blocks alone exceed the
  // limit, whatever its value.
  for (std::size_t fed = 0; fed <= max_stream_line_bytes; fed += block.size()) {
    framer.feed(block, collect);
    // Checked after every block: the buffer must stay within the limit while the line is still
    // growing, not just at the end.
    EXPECT_LE(framer.buffered(), max_stream_line_bytes);
  }
  // The line feed ends the dropped line, and the line after it must be read as usual. Without
  // that, one overlong line would cost the rest of the reply.
  framer.feed("\"}\ndata: {\"next\":1}\n", collect);
  EXPECT_EQ(chunks, std::vector<std::string>{"{\"next\":1}"});
  EXPECT_EQ(framer.buffered(), 0U);
}

TEST(StreamFramer, LineUpToTheLimitIsRead) {
  const std::string prefix = "data: {\"c\":\"";
  const std::string suffix = "\"}";
  // The filler is sized so that the line without its line feed is exactly max_stream_line_bytes
  // long: the limit itself is still allowed. Cutting at 100 makes the line pass through the
  // buffer.
  const std::string line =
      prefix + std::string(max_stream_line_bytes - prefix.size() - suffix.size(), 'y') + suffix;
  ASSERT_EQ(line.size(), max_stream_line_bytes);
  const std::vector<std::string> chunks = frame({line.substr(0, 100), line.substr(100) + "\n"});
  ASSERT_EQ(chunks.size(), 1U);
}

TEST(StreamFramer, PayloadNestedTooDeepIsSkippedLikeOneThatDoesNotParse) {
  // Deep enough that a parser which recurses once per bracket could run out of stack.
  const std::size_t depth = 500000;
  const std::string line =
      "data: {\"choices\":" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
  // 127 arrays inside the outer object make 128 levels, which must still be accepted.
  const std::string shallow =
      "data: {\"choices\":" + std::string(127, '[') + std::string(127, ']') + "}\n";
  StreamFramer framer;
  StreamedReply reply;
  std::vector<std::size_t> sizes;
  framer.feed(line + shallow + "data: {\"next\":1}\n", [&](const Json& chunk) {
    sizes.push_back(chunk.dump().size());
    // The accepted chunk has an array where a choice object belongs, so it adds no content.
    EXPECT_EQ(accumulate_stream_chunk(reply, chunk), std::nullopt);
    return ReadStep::go_on;
  });
  // The deep line leaves no entry. The shallow payload is its line less "data: " (6 bytes) and the
  // line feed (1), hence 7; {"next":1} is 10 bytes.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{shallow.size() - 7, 10}));
}

Json chunk(const std::string& text) {
  return Json::parse(text);
}

// The return value is just the new piece, while reply.content gathers them all. An empty piece
// counts as none, so a caller gets nullopt and not an empty text.
TEST(AccumulateStreamChunk, ContentPiecesAreAppendedAndReturned) {
  StreamedReply reply;
  EXPECT_EQ(accumulate_stream_chunk(reply, chunk(R"({"choices":[{"delta":{"content":"Hel"}}]})")),
            "Hel");
  EXPECT_EQ(accumulate_stream_chunk(reply, chunk(R"({"choices":[{"delta":{"content":"lo"}}]})")),
            "lo");
  EXPECT_EQ(accumulate_stream_chunk(reply, chunk(R"({"choices":[{"delta":{"content":""}}]})")),
            std::nullopt);
  EXPECT_EQ(reply.content, "Hello");
}

TEST(AccumulateStreamChunk, MalformedChunksChangeNothing) {
  for (const char* text :
       {R"(42)", R"("x")", R"(null)", R"([])", R"({})", R"({"choices":"x"})", R"({"choices":{}})",
        R"({"choices":[]})", R"({"choices":[null]})", R"({"choices":[7]})", R"({"delta":null})",
        R"({"choices":[{}]})", R"({"choices":[{"delta":null}]})", R"({"choices":[{"delta":"x"}]})",
        R"({"choices":[{"delta":{"content":5}}]})",
        R"({"choices":[{"delta":{"content":null,"tool_calls":"x"}}]})",
        R"({"choices":[{"delta":{"tool_calls":[null,1,"a",[]]}}]})",
        R"({"choices":[{"finish_reason":5,"delta":{}}]})"}) {
    // A new reply for each text, so that a change made by one chunk cannot be blamed on another.
    StreamedReply reply;
    EXPECT_EQ(accumulate_stream_chunk(reply, chunk(text)), std::nullopt) << text;
    EXPECT_TRUE(reply.content.empty()) << text;
    EXPECT_TRUE(reply.tool_calls.empty()) << text;
    EXPECT_FALSE(reply.truncated) << text;
  }
}

TEST(AccumulateStreamChunk, ToolCallsAreAssembledByIndex) {
  StreamedReply reply;
  accumulate_stream_chunk(
      reply,
      chunk(
          R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"call_a","function":{"name":"web_search","arguments":"{\"qu"}}]}}]})"));
  // Index 2 arrives first, so the list grows to three and the first two entries stay empty.
  ASSERT_EQ(reply.tool_calls.size(), 3U);
  EXPECT_EQ(reply.tool_calls[0].id, "");
  EXPECT_EQ(reply.tool_calls[1].name, "");
  accumulate_stream_chunk(
      reply,
      chunk(
          R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"call_b","function":{"name":"other","arguments":"ery\":\"x\"}"}}]}}]})"));
  // The first id and name are kept and later ones ignored, but arguments are joined: {"qu and
  // ery":"x"} make {"query":"x"}, which parses only once both pieces are in.
  EXPECT_EQ(reply.tool_calls[2].id, "call_a");
  EXPECT_EQ(reply.tool_calls[2].name, "web_search");
  EXPECT_EQ(Json::parse(reply.tool_calls[2].arguments), Json({{"query", "x"}}));
}

// The written form decides, not the value: 2.0 and 3e1 are whole in value but written as floating
// point, so they land in entry 0 like the negative numbers, the string and null.
TEST(AccumulateStreamChunk, IndexThatIsNotAWholeNumberMeansTheFirstCall) {
  for (const char* index : {"-1", "1.5", "2.0", "3e1", "\"1\"", "null", "-9223372036854775808"}) {
    StreamedReply reply;
    accumulate_stream_chunk(reply,
                            chunk(std::string(R"({"choices":[{"delta":{"tool_calls":[{"index":)") +
                                  index + R"(,"function":{"name":"calculate"}}]}}]})"));
    ASSERT_EQ(reply.tool_calls.size(), 1U) << index;
    EXPECT_EQ(reply.tool_calls[0].name, "calculate") << index;
  }
}

// The index comes from the stream and sets the length of the list, so it is bounded: 127 is the
// highest accepted and gives 128 entries, while 128 is dropped. The two longest values are the
// largest unsigned and signed 64-bit numbers, which must not wrap into the accepted range.
TEST(AccumulateStreamChunk, HugeIndexIsDroppedInsteadOfGrowingTheList) {
  for (const char* index : {"128", "1000000", "18446744073709551615", "9223372036854775807"}) {
    StreamedReply reply;
    accumulate_stream_chunk(reply,
                            chunk(std::string(R"({"choices":[{"delta":{"tool_calls":[{"index":)") +
                                  index + R"(,"function":{"name":"calculate"}}]}}]})"));
    EXPECT_TRUE(reply.tool_calls.empty()) << index;
  }
  StreamedReply reply;
  accumulate_stream_chunk(reply,
                          chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":127}]}}]})"));
  EXPECT_EQ(reply.tool_calls.size(), 128U);
}

TEST(AccumulateStreamChunk, ArgumentsBeyondTheBoundAreDropped) {
  StreamedReply reply;
  const std::string piece(1 << 20, 'a');
  Json value = chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{}}]}}]})");
  value["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"] = piece;
  for (int i = 0; i < 20; ++i) {
    accumulate_stream_chunk(reply, value);
  }
  // Twenty pieces offer 20 MiB, and the stored text must end exactly at the bound. Raising the
  // bound above 20 MiB would need more pieces here.
  EXPECT_EQ(reply.tool_calls[0].arguments.size(), max_tool_arguments_bytes);
}

TEST(AccumulateStreamChunk, LengthFinishReasonSetsTruncatedForGood) {
  StreamedReply reply;
  accumulate_stream_chunk(reply, chunk(R"({"choices":[{"finish_reason":"stop","delta":{}}]})"));
  EXPECT_FALSE(reply.truncated);
  // This chunk has no delta, yet its finish reason still counts. A later "stop" must not clear the
  // flag, since the text stays cut off.
  accumulate_stream_chunk(reply, chunk(R"({"choices":[{"finish_reason":"length"}]})"));
  EXPECT_TRUE(reply.truncated);
  accumulate_stream_chunk(reply, chunk(R"({"choices":[{"finish_reason":"stop","delta":{}}]})"));
  EXPECT_TRUE(reply.truncated);
}

// Empty text, a number and a missing choice all count as no reasoning.
TEST(ReasoningPiece, OnlyANonEmptyReasoningTextCounts) {
  EXPECT_TRUE(has_reasoning_piece(chunk(R"({"choices":[{"delta":{"reasoning_content":"h"}}]})")));
  EXPECT_FALSE(has_reasoning_piece(chunk(R"({"choices":[{"delta":{"reasoning_content":""}}]})")));
  EXPECT_FALSE(has_reasoning_piece(chunk(R"({"choices":[{"delta":{"reasoning_content":1}}]})")));
  EXPECT_FALSE(has_reasoning_piece(chunk(R"({"choices":[]})")));
}

// Lines of filler that never repeat, to reach a size.
std::string unique_filler(std::size_t bytes) {
  std::string text;
  for (int line = 0; text.size() < bytes; ++line) {
    text += "Filler line number " + std::to_string(line) + " says something new.\n";
  }
  // The loop stops at the first whole line that reaches the size, so the last line is cut to hit
  // it exactly. The running number keeps the lines different, so that filler does not trigger the
  // repetition test.
  text.resize(bytes);
  return text;
}

std::string repeated(const std::string& sentence, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) {
    text += sentence;
  }
  return text;
}

TEST(LooksStuck, ShortTextIsNeverStuck) {
  std::string text = repeated("</think>", 400);
  // 400 marks are 3200 bytes, and 799 letters fill up to 3999. Both the marks and the repeated
  // tail would count as stuck in a longer text, so only the length keeps it from being so.
  text.resize(3999, 'z');
  EXPECT_FALSE(looks_stuck(text));
  EXPECT_FALSE(looks_stuck(""));
}

TEST(LooksStuck, NineReasoningEndsAreStuckEight) {
  const std::string filler = unique_filler(4000);
  EXPECT_FALSE(looks_stuck(filler + repeated("</think>", 8)));
  // Nine marks are 72 bytes, too short to fill the tail used by the repetition test, so their
  // number alone decides.
  EXPECT_TRUE(looks_stuck(filler + repeated("</think>", 9)));
}

TEST(LooksStuck, SentenceEndingTheTextFiveTimesIsStuck) {
  std::string sentence = "The same sentence comes back again and again without an end in sight ";
  // Pads the 69 characters with 31 dots to 100. The sentence is then longer than the tail that is
  // searched for, so each copy contains that tail once, and the number of copies is the number of
  // finds.
  sentence += std::string(100 - sentence.size(), '.');
  ASSERT_EQ(sentence.size(), 100U);
  const std::string filler = unique_filler(4000);
  EXPECT_FALSE(looks_stuck(filler + repeated(sentence, 4)));
  EXPECT_TRUE(looks_stuck(filler + repeated(sentence, 5)));
  // After an unclosed code block the repetition test is skipped; only the size counts.
  const std::string open_block = filler + "```\n" + repeated(sentence, 5);
  EXPECT_FALSE(looks_stuck(open_block));
  // 1600 further copies add 160000 bytes to the 4504 already there, which takes the text over the
  // size limit that still applies inside an open block.
  EXPECT_TRUE(looks_stuck(open_block + repeated(sentence, 1600)));
  // Closing the block makes the repetition count again.
  EXPECT_TRUE(looks_stuck(filler + "```\ncode\n```\n" + repeated(sentence, 5)));
}

TEST(LooksStuck, TailIsMeasuredInCharactersNotBytes) {
  // 60 two-byte characters: the last 81 characters span more than one sentence, so they are
  // found only twice; the last 81 bytes would be found five times.
  std::string sentence;
  for (int i = 0; i < 60; ++i) {
    sentence += (i % 3 == 0) ? "\xC3\xA9" : (i % 3 == 1 ? "\xC3\xBC" : "\xC3\xB1");
  }
  EXPECT_FALSE(looks_stuck(unique_filler(4000) + repeated(sentence, 5)));
}

TEST(LooksStuck, BlankTailIsNotARepetition) {
  EXPECT_FALSE(looks_stuck(unique_filler(4000) + std::string(1000, ' ')));
  EXPECT_FALSE(looks_stuck(unique_filler(4000) + std::string(1000, '\n') + "abcdefghijklmnopqrs"));
}

TEST(LooksStuck, SizeLimitIsAbove160000Bytes) {
  std::string text = unique_filler(160000);
  // Swaps three characters for an opening fence without changing the length, which leaves the size
  // as the deciding test: 160000 bytes pass and one more does not.
  text.replace(0, 3, "```");
  EXPECT_FALSE(looks_stuck(text));
  EXPECT_TRUE(looks_stuck(text + "x"));
}

// The piece after which the guard first answers stuck when the text arrives `size` bytes at
// a time, checked against the whole-text test after every piece; -1 when never.
long first_stuck_piece(const std::string& text, std::size_t size) {
  // One guard sees every prefix in growing order, as it would during a reply.
  RunawayGuard guard;
  long first = -1;
  std::size_t end = 0;
  for (long piece = 0; end < text.size(); ++piece) {
    // The last piece may be shorter; without the cap the view would run past the end of the text.
    end = std::min(text.size(), end + size);
    const std::string_view so_far(text.data(), end);
    const bool stuck = guard.looks_stuck(so_far);
    // The comparison goes on after the first stuck answer, so the guard must also agree when a
    // longer text is no longer stuck.
    EXPECT_EQ(stuck, looks_stuck(so_far)) << "after " << end << " bytes";
    if (stuck && first < 0) {
      first = piece;
    }
  }
  return first;
}

// becomes_stuck refers to any prefix tried on the way, not only to the finished text.
struct GuardCase {
  const char* name;
  std::string text;
  bool becomes_stuck;
};

// The guard carries its counts over from piece to piece; whatever the cut, it must answer
// exactly as the test on the whole text does, on the same piece.
TEST(RunawayGuard, AnswersAsTheWholeTextTestAfterEveryPiece) {
  std::string sentence = "The same sentence comes back again and again without an end in sight ";
  sentence += std::string(100 - sentence.size(), '.');
  std::string accents;
  for (int i = 0; i < 60; ++i) {
    accents += (i % 3 == 0) ? "\xC3\xA9" : (i % 3 == 1 ? "\xC3\xBC" : "\xC3\xB1");
  }
  // Rows whose last 64 bytes recur on every row while no whole tail does.
  std::string table;
  for (int row = 0; row < 60; ++row) {
    const std::string number = std::to_string(row);
    // The row number stands on both sides of the 70 dashes, so a stretch long enough to include it
    // differs from row to row.
    table += "| " + number + " | " + std::string(70, '-') + " | " + number + " |\n";
  }
  const std::vector<GuardCase> cases = {
      {"a sentence five times", unique_filler(4000) + repeated(sentence, 7), true},
      {"four times only", unique_filler(4000) + repeated(sentence, 4), false},
      {"nine reasoning ends", unique_filler(4000) + repeated("</think> and on ", 12), true},
      {"eight reasoning ends", unique_filler(4200) + repeated("</think> x", 8), false},
      {"repetition in an open code block", unique_filler(4000) + "```\n" + repeated(sentence, 8),
       false},
      {"repetition after a closed block",
       unique_filler(4000) + "```\ncode\n```\n" + repeated(sentence, 6), true},
      // Four backticks hold one fence, not two: the block stays open.
      {"four backticks", unique_filler(4000) + "````\n" + repeated(sentence, 6), false},
      {"tail counted in characters", unique_filler(4000) + repeated(accents, 12), true},
      {"overlapping repeats", unique_filler(4000) + repeated("ab", 300), true},
      {"blank tail", unique_filler(4000) + std::string(600, ' ') + "tail", false},
      {"recurring row ends", unique_filler(4000) + table, false},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Size 1 tries every prefix, including those that end inside a two-byte character or a fence.
    // The larger sizes make marks, fences and repeats cross a piece boundary at varying places.
    for (const std::size_t size : {1u, 7u, 64u, 999u}) {
      const long first = first_stuck_piece(c.text, size);
      EXPECT_EQ(first >= 0, c.becomes_stuck) << "pieces of " << size;
    }
  }
}

TEST(RunawayGuard, SizeLimitIsAbove160000Bytes) {
  // One byte over the limit, with an open fence at the start, so the same buffer serves for the
  // prefixes and for the final text that goes over.
  std::string text = unique_filler(160001);
  text.replace(0, 3, "```");
  RunawayGuard guard;
  // Steps through 4000 to 156000, so the guard has a history before the limit is tested at 160000
  // and 160001.
  for (std::size_t end = 4000; end < 160000; end += 4000) {
    EXPECT_FALSE(guard.looks_stuck(std::string_view(text.data(), end)));
  }
  EXPECT_FALSE(guard.looks_stuck(std::string_view(text.data(), 160000)));
  EXPECT_TRUE(guard.looks_stuck(text));
}

TEST(RunawayGuard, ShorterTextStartsAReplyOver) {
  RunawayGuard guard;
  const std::string stuck = unique_filler(4000) + repeated("</think>", 9);
  EXPECT_TRUE(guard.looks_stuck(stuck));
  const std::string fresh = unique_filler(4100);
  // The short prefix is what tells the guard that a new reply began. The stuck text has 4072 bytes
  // and the fresh one 4100, so passing the fresh text straight away would look like growth, with
  // the nine old marks still counted.
  EXPECT_FALSE(guard.looks_stuck(std::string_view(fresh.data(), 10)));
  EXPECT_FALSE(guard.looks_stuck(fresh));
}

TEST(CountOccurrences, CountsWithoutOverlap) {
  // The search goes on after each match, so "aaaa" matches at 0 and 2 but not at 1. Likewise five
  // backticks hold one fence with two left over. An empty search text gives 0.
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2U);
  EXPECT_EQ(count_occurrences("`````", "```"), 1U);
  EXPECT_EQ(count_occurrences("abc", ""), 0U);
}

} // namespace
} // namespace quenbrix::glm
