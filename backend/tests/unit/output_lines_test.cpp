/*
 * Feeds output to the line reader in arbitrary pieces and checks which lines come out. The first
 * two tests collect the lines in memory, and the last sends them through a recording channel.
 * Where one piece ends and the next begins has no effect: a line ends at a line feed, or at finish
 * for text still waiting for one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/output_lines.h"
#include "support/recording_channel.h"

namespace quenbrix::launcher {
namespace {

// Each piece is one feed call, so a case decides where the borders fall. finish must come last,
// because it hands over an unterminated tail.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces) {
  std::vector<std::string> lines;
  OutputLines reader([&](std::string_view line) { lines.emplace_back(line); });
  for (const std::string& piece : pieces) {
    reader.feed(piece);
  }
  reader.finish();
  return lines;
}

TEST(OutputLines, CutsAtLineFeedsAndDropsOneCarriageReturn) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  // A carriage return is dropped only right before a line feed: "two returns\r\r\n" keeps one of
  // its two, and "no feed\r" keeps its own. The pieces "lit\r" and "\nacross" show that the pair
  // is recognised across a border.
  const std::vector<Case> cases = {
      {{"one\ntwo\n"}, {"one", "two"}},
      {{"crlf\r\n", "\r\n"}, {"crlf", ""}},
      {{"two returns\r\r\n"}, {"two returns\r"}},
      {{"\n\n"}, {"", ""}},
      {{"unterminated"}, {"unterminated"}},
      {{"no feed\r"}, {"no feed\r"}},
      {{"sp", "lit\r", "\nacross", " pieces\n", "tail"}, {"split", "across pieces", "tail"}},
      {{""}, {}},
      {{"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lines_of(c.pieces), c.lines) << ::testing::PrintToString(c.pieces);
  }
}

TEST(OutputLines, ALineThatIsNotUtf8ArrivesMendedAndTheLinesAfterItToo) {
  EXPECT_EQ(lines_of({"good\n", "bad \xFF\n", "later\n", "last"}),
            (std::vector<std::string>{"good", "bad \xEF\xBF\xBD", "later", "last"}));
  // The cut sequence E2 82 at the very end gives one replacement character, not one per byte.
  EXPECT_EQ(lines_of({"good\n", "caf\xE9 ", "\xC3\n", "cut \xE2\x82"}),
            (std::vector<std::string>{"good", "caf\xEF\xBF\xBD \xEF\xBF\xBD", "cut \xEF\xBF\xBD"}));
}

TEST(OutputLines, LinesAreSentAsJsonStringsAndAFailingChannelChangesNothing) {
  auto channel = std::make_shared<testing::RecordingChannel>();
  OutputLines reader(send_lines_to(channel));
  reader.feed("say \"hi\"\n\n");
  // A throwing channel and a refusing one both lose their line, yet feed returns normally and
  // "after" still arrives.
  channel->throw_on_send = true;
  reader.feed("lost\n");
  channel->throw_on_send = false;
  channel->refuse = true;
  reader.feed("refused\n");
  channel->refuse = false;
  reader.feed("after");
  reader.finish();
  EXPECT_EQ(channel->messages(),
            (std::vector<std::string>{R"("say \"hi\"")", R"("")", R"("after")"}));
}

} // namespace
} // namespace quenbrix::launcher
