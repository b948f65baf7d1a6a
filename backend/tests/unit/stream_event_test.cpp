/*
 * Checks the JSON text each kind of stream event turns into, and how sending behaves when the
 * channel cannot take an event. Events are built by the StreamEvent factories, turned into JSON by
 * to_json and written compactly; send_event carries them to a channel and answers whether they
 * were delivered.
 */
#include <gtest/gtest.h>

#include "chat_events/stream_event.h"
#include "support/recording_channel.h"
#include "json/json_writer.h"

namespace quenbrix::chat {
namespace {

// A done event has no data member at all, while a usage of 0 keeps its data. Control characters
// are escaped, and a byte that is not valid UTF-8 becomes U+FFFD, so the text stays valid JSON.
TEST(StreamEvent, EveryVariantHasItsCompactForm) {
  struct Case {
    StreamEvent event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {StreamEvent::token("Hi"), R"({"type":"Token","data":"Hi"})"},
      {StreamEvent::status("\xF0\x9F\xA4\x94 Thinking\xE2\x80\xA6"),
       "{\"type\":\"Status\",\"data\":\"\xF0\x9F\xA4\x94 Thinking\xE2\x80\xA6\"}"},
      {StreamEvent::model("Mistral (vision) \xE2\x80\x94 this reply involves images"),
       "{\"type\":\"Model\",\"data\":\"Mistral (vision) \xE2\x80\x94 this reply involves "
       "images\"}"},
      {StreamEvent::usage(1234), R"({"type":"Usage","data":1234})"},
      {StreamEvent::usage(0), R"({"type":"Usage","data":0})"},
      {StreamEvent::done(), R"({"type":"Done"})"},
      {StreamEvent::error("boom"), R"({"type":"Error","data":"boom"})"},
      {StreamEvent::token("say \"hi\" \\ then\nnext\t\x01 \xC3\xA9"),
       "{\"type\":\"Token\",\"data\":\"say \\\"hi\\\" \\\\ then\\nnext\\t\\u0001 \xC3\xA9\"}"},
      {StreamEvent::token("bad \xFF byte"),
       "{\"type\":\"Token\",\"data\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write_compact(to_json(c.event)), c.text);
  }
}

TEST(StreamEvent, UndeliverableEventIsDroppedQuietly) {
  testing::RecordingChannel channel;
  channel.refuse = true;
  // Refusal, an exception and a null channel all give false, and nothing is thrown at the caller.
  EXPECT_FALSE(send_event(&channel, StreamEvent::done()));
  channel.refuse = false;
  channel.throw_on_send = true;
  EXPECT_FALSE(send_event(&channel, StreamEvent::token("x")));
  EXPECT_FALSE(send_event(static_cast<Channel*>(nullptr), StreamEvent::done()));
  channel.throw_on_send = false;
  EXPECT_TRUE(send_event(&channel, StreamEvent::usage(3)));
  // Only the last event was delivered, which also shows that the earlier failures left the channel
  // usable.
  EXPECT_EQ(channel.messages(), std::vector<std::string>{R"({"type":"Usage","data":3})"});
}

} // namespace
} // namespace quenbrix::chat
