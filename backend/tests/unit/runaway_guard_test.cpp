#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glm/stream_reader.h"

namespace quenbrix::glm {
namespace {

std::string unique_filler(std::size_t bytes) {
  std::string text;
  for (int line = 0; text.size() < bytes; ++line) {
    text += "Filler line number " + std::to_string(line) + " says something new.\n";
  }
  text.resize(bytes);
  return text;
}

std::string repeated(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) {
    text += part;
  }
  return text;
}

// The piece after which the guard first answers stuck when the text arrives `size` bytes at
// a time, checked against the whole-text test after every piece; -1 when never.
long first_stuck_piece(const std::string& text, std::size_t size) {
  RunawayGuard guard;
  long first = -1;
  std::size_t end = 0;
  for (long piece = 0; end < text.size(); ++piece) {
    end = std::min(text.size(), end + size);
    const std::string_view so_far(text.data(), end);
    const bool stuck = guard.looks_stuck(so_far);
    EXPECT_EQ(stuck, looks_stuck(so_far)) << "after " << end << " bytes";
    if (stuck && first < 0) {
      first = piece;
    }
  }
  return first;
}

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
    for (const std::size_t size : {1u, 7u, 64u, 999u}) {
      const long first = first_stuck_piece(c.text, size);
      EXPECT_EQ(first >= 0, c.becomes_stuck) << "pieces of " << size;
    }
  }
}

TEST(RunawayGuard, SizeLimitIsAbove160000Bytes) {
  std::string text = unique_filler(160001);
  text.replace(0, 3, "```");
  RunawayGuard guard;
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
  EXPECT_FALSE(guard.looks_stuck(std::string_view(fresh.data(), 10)));
  EXPECT_FALSE(guard.looks_stuck(fresh));
}

} // namespace
} // namespace quenbrix::glm
