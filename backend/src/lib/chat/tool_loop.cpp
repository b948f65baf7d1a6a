/*
 * Drives a chat turn in which the model may call tools. run_tool_rounds repeats run_round, which
 * sends the history with the offered tools, reads the streamed reply, and either runs the calls
 * and asks for another round or ends the turn. Results travel through turn.history:
 * run_reply_calls appends the assistant message and the tool messages, and the next request
 * carries them. ToolRounds holds the counters and the cache that last across rounds, while the
 * reply and its runaway guard are new for each round. The stop flag is tested before a request,
 * after a failed one, between calls and after the stream.
 */
#include "chat/tool_loop.h"

#include <cstdio>

#include "chat/streamed_pass.h"
#include "chat_events/stream_event.h"
#include "glm/chat_endpoint.h"
#include "glm/completion_client.h"
#include "glm/stream_body.h"
#include "glm/token_counts.h"
#include "glm/visible_text.h"
#include "net/secret_redaction.h"
#include "tools/tool_definitions.h"
#include "json/depth_limit.h"
#include "json/json_writer.h"

namespace quenbrix::chat {

namespace {

// Stands in for a turn without a page to talk to: the tools still run.
class DiscardingChannel final : public Channel {
public:
  // False tells the sender that nobody took the event.
  bool send(const json::OrderedJson&) override { return false; }
};

// The line is written as it is, so a percent sign in a tool name is not read as a format. Callers
// add the line break.
void write_diagnostic(const std::string& line) {
  std::fputs(line.c_str(), stderr);
}

// Counts bytes, not characters. Missing or non-string content counts as 0 and so uses none of the
// kept budget.
std::size_t text_content_bytes(const nlohmann::json& message) {
  const auto content = message.find("content");
  if (content == message.end() || !content->is_string()) {
    return 0;
  }
  return content->get_ref<const std::string&>().size();
}

bool is_tool_message(const nlohmann::json& message) {
  return glm::has_text_member(message, "role", "tool");
}

enum class RoundEnd {
  next_round, // tool calls ran; go on
  finished,   // the turn is over (answer, stop, or a pass ran)
};

struct RoundOutcome {
  RoundEnd end = RoundEnd::finished;
  Status status;
};

RoundOutcome finished(Status status = {}) {
  return {RoundEnd::finished, std::move(status)};
}

// A stop by the user ends like a normal answer: the page gets Done and the status is a success,
// not a failure.
RoundOutcome stopped(ChatTurn& turn) {
  send_event(turn.channel, StreamEvent::done());
  return finished();
}

nlohmann::json round_body(const ChatTurn& turn, const ToolRounds& rounds,
                          std::vector<nlohmann::json> messages, std::uint32_t index) {
  nlohmann::json body = streamed_request_body(turn.model, messages, tool_round_max_tokens);
  body["tools"] = rounds.tools;
  // With a search provider, the first round must call web_search. Later rounds leave the choice
  // out, so the model is free to answer; forcing it there too would keep it from ever finishing.
  if (index == 0 && rounds.context.search_provider) {
    body["tool_choice"] = {{"type", "function"}, {"function", {{"name", "web_search"}}}};
  }
  return body;
}

// Looks for the name at function.name of each definition; entries without a function member are
// passed over.
bool is_offered(const nlohmann::json& tools, const std::string& name) {
  for (const nlohmann::json& tool : tools) {
    const auto function = tool.find("function");
    if (function != tool.end() && glm::has_text_member(*function, "name", name)) {
      return true;
    }
  }
  return false;
}

// A tool of this program that the turn did not offer is not run: the model gets the
// refusal. A name that is no tool still gets the executor's own answer.
bool refused_as_not_offered(const ToolRounds& rounds, const std::string& name) {
  return !is_offered(rounds.tools, name) && !tools::tool_definition(name).empty();
}

// One call: refused when not offered, else through the cache and the executor.
std::string offered_tool_call(ToolRounds& rounds, Channel& channel, const std::string& name,
                              const nlohmann::json& arguments) {
  if (refused_as_not_offered(rounds, name)) {
    return not_offered_result(name);
  }
  return tools::run_tool_call(rounds.context, rounds.cache, channel, name, arguments);
}

// Runs the calls of one reply in order and appends each result as a tool message.
// Gives false when the user stopped the turn between two calls.
bool run_reply_calls(ChatTurn& turn, ToolRounds& rounds, Channel& channel,
                     const glm::StreamedReply& reply, std::uint32_t index) {
  // Parsed before the assistant message is built, because the same list decides both what the
  // history shows as arguments and which calls run. Index i means the same call in both lists.
  const std::vector<std::optional<nlohmann::json>> arguments =
      parse_tool_arguments(reply.tool_calls);
  // The assistant message with the calls goes in first, since each tool message below answers one
  // of its ids.
  turn.history.push_back({{"role", "assistant"},
                          {"content", reply.content},
                          {"tool_calls", tool_calls_json(reply.tool_calls, arguments)}});
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
    // A stop between two calls ends the turn here: the calls still to come (searches that
    // cost money, a write whose confirmation would pop up after the stop) are not run.
    if (i > 0 && is_cancelled(turn.cancel)) {
      return false;
    }
    const glm::StreamedToolCall& call = reply.tool_calls[i];
    std::string result;
    // The order of these checks matters: a malformed or not offered web_search is answered before
    // the search limit is looked at, so it uses up no search. Whichever branch is taken, the call
    // gets a result, and the model can react to it in the next round.
    if (!arguments[i]) {
      // Logs the size of the arguments, not their text.
      write_diagnostic("[search] round " + std::to_string(index) + ": " + call.name +
                       " call had malformed arguments (" + std::to_string(call.arguments.size()) +
                       "B)\n");
      result = malformed_arguments_result(call.name);
    } else if (refused_as_not_offered(rounds, call.name)) {
      result = not_offered_result(call.name);
    } else if (call.name == "web_search" && rounds.searches_run >= max_web_searches) {
      send_event(turn.channel, StreamEvent::status(search_limit_status));
      result = search_limit_result;
    } else {
      // Counted before the call runs, so several searches in one reply meet the limit too: with 5
      // already run, the first of two goes through and the second gets search_limit_result.
      if (call.name == "web_search") {
        ++rounds.searches_run;
      }
      result = offered_tool_call(rounds, channel, call.name, *arguments[i]);
    }
    turn.history.push_back(
        {{"role", "tool"}, {"tool_call_id", call.id}, {"content", std::move(result)}});
  }
  return true;
}

RoundOutcome run_round(ChatTurn& turn, ToolRounds& rounds, Channel& channel) {
  // Eight rounds have index 0 to 7; the ninth entry finds round at 8 and ends the turn with the
  // answer pass.
  if (rounds.round >= max_tool_rounds) {
    return finished(run_answer_pass(turn, AnswerPass::exhausted));
  }
  const std::uint32_t index = rounds.round++;
  if (is_cancelled(turn.cancel)) {
    return stopped(turn);
  }
  // Done before the request is built, so the shortened results are what this round sends. The
  // change to the history is lasting.
  trim_old_tool_results(turn.history);

  const std::uint32_t steps_left = max_tool_rounds - index;
  // Cannot wrap below zero: the counter grows only while it is under the limit.
  const std::uint32_t searches_left = max_web_searches - rounds.searches_run;
  // A copy, so that the budget note reaches this request alone and old notes with outdated numbers
  // don't pile up in the history.
  std::vector<nlohmann::json> messages = turn.history;
  // Steps run low from index 5 on, where 8 - 5 = 3 are left; searches run low once 4 of the 6 are
  // used. Either one is enough.
  if (steps_left < 4 || searches_left <= 2) {
    messages.push_back({{"role", "system"}, {"content", budget_note(searches_left, steps_left)}});
  }

  auto response =
      glm::send_completion(turn.client, turn.api_key, glm::chat_endpoint(),
                           round_body(turn, rounds, std::move(messages), index), turn.cancel);
  if (!response) {
    // The flag ends the wait for a silent server; that is a stop, not a failure.
    if (is_cancelled(turn.cancel)) {
      return stopped(turn);
    }
    return finished(fail(glm::connection_error_text(response.error())));
  }
  if (!response->is_success()) {
    // The body is the server's own text and might repeat the key, so it is redacted before it goes
    // to the page and into the status.
    const std::string text =
        net::redact_secrets(glm::http_error_text(static_cast<std::uint16_t>(response->status()),
                                                 glm::read_error_body(response.value())),
                            {turn.api_key});
    send_event(turn.channel, StreamEvent::error(text));
    return finished(fail(text));
  }

  // The chunk handler below fills these by reference as the stream is read, so they must outlive
  // the read.
  glm::StreamedReply reply;
  glm::RunawayGuard guard;
  bool thinking_sent = false;
  const auto on_chunk = [&](const glm::Json& chunk) {
    // A chunk may carry token counts as well as text, so handling the counts does not end the work
    // on it.
    if (const auto counts = glm::parse_usage(chunk)) {
      on_stream_piece(turn.channel.get(), turn.model,
                      StreamPiece{StreamPiece::Kind::Usage, {}, *counts}, reply.content, guard,
                      turn.services.record_ai_usage);
    }
    // The chunk is added to the reply first, so reply.content already holds this piece when it is
    // passed on. A stop answer here ends the reading of the stream.
    if (auto piece = glm::accumulate_stream_chunk(reply, chunk)) {
      if (on_stream_piece(turn.channel.get(), turn.model,
                          StreamPiece{StreamPiece::Kind::Text, std::move(*piece), {}},
                          reply.content, guard,
                          turn.services.record_ai_usage) == glm::ReadStep::stop) {
        return glm::ReadStep::stop;
      }
    }
    // The thinking sign is sent at most once per round, however many reasoning pieces arrive.
    if (!thinking_sent && glm::has_reasoning_piece(chunk)) {
      thinking_sent = true;
      on_stream_piece(turn.channel.get(), turn.model,
                      StreamPiece{StreamPiece::Kind::Thinking, {}, {}}, reply.content, guard,
                      turn.services.record_ai_usage);
    }
    return glm::ReadStep::go_on;
  };
  glm::StreamFramer framer;
  auto end = glm::read_event_stream(response.value(), turn.cancel, framer, on_chunk);
  // A reply that broke off is not acted on: its calls, perhaps half received, are not run.
  if (!end) {
    return finished(fail(glm::mid_reply_error_text(end.error())));
  }
  // A dropped line may have held a piece of any call; none of them may run as it stands.
  const bool lost_a_line = framer.dropped_lines() > 0;
  // Marking the calls makes parse_tool_arguments give none for each, so the model is asked to send
  // them again instead of a call running with altered arguments.
  if (lost_a_line) {
    for (glm::StreamedToolCall& call : reply.tool_calls) {
      call.lost_piece = true;
    }
  }

  const std::string visible = glm::visible_text(reply.content);
  write_diagnostic("[search] round " + std::to_string(index) +
                   ": content=" + std::to_string(reply.content.size()) +
                   "B visible=" + std::to_string(visible.size()) +
                   "B tool_calls=" + std::to_string(reply.tool_calls.size()) + "\n");
  // Tested before any call runs, so a stop during the stream starts no tool.
  if (is_cancelled(turn.cancel)) {
    return stopped(turn);
  }

  if (!reply.tool_calls.empty()) {
    // Text already shown gets a paragraph break, so that the next round's text does not run
    // straight on from it.
    if (!visible.empty()) {
      send_event(turn.channel, StreamEvent::token("\n\n"));
    }
    if (!run_reply_calls(turn, rounds, channel, reply, index)) {
      return stopped(turn);
    }
    return {RoundEnd::next_round, {}};
  }

  // No calls and nothing to show: the model may have written a call into its text. If none can be
  // read there, a forced answer pass ends the turn, so the user is not left with an empty reply.
  if (visible.empty()) {
    std::optional<glm::TextToolCall> leaked = glm::parse_text_tool_call(reply.content);
    if (!leaked) {
      return finished(run_answer_pass(turn, AnswerPass::forced));
    }
    write_diagnostic("[search] round " + std::to_string(index) + ": salvaged leaked " +
                     leaked->name + " call\n");
    // The same rules as for regular calls: unreadable arguments or a lost line mean the call is
    // not run.
    std::string result = leaked->arguments && !lost_a_line
                             ? offered_tool_call(rounds, channel, leaked->name, *leaked->arguments)
                             : malformed_arguments_result(leaked->name);
    // A call found in text has no id for a tool message to answer, so its result goes back as a
    // user message. trim_old_tool_results therefore leaves it alone.
    turn.history.push_back({{"role", "assistant"}, {"content", reply.content}});
    turn.history.push_back(
        {{"role", "user"}, {"content", salvaged_call_message(leaked->name, result)}});
    return {RoundEnd::next_round, {}};
  }

  // The note must go out before Done, as part of the answer's text.
  if (reply.truncated) {
    send_event(turn.channel, StreamEvent::token(cut_off_note));
  }
  send_event(turn.channel, StreamEvent::done());
  return finished();
}

} // namespace

void trim_old_tool_results(std::vector<nlohmann::json>& history) {
  std::size_t total = 0;
  // Walks from the newest message back, so the budget goes to the latest results.
  for (auto message = history.rbegin(); message != history.rend(); ++message) {
    if (!is_tool_message(*message)) {
      continue;
    }
    // The total is tested before adding, so the result that crosses the limit is kept whole. With
    // 30000, 30000 and 10000 bytes from newest to oldest, the first two stay (0 and 30000 are
    // below 48000) and the third is replaced at 60000.
    if (total < kept_tool_result_bytes) {
      total += text_content_bytes(*message);
    } else {
      (*message)["content"] = omitted_tool_result;
    }
  }
}

std::vector<std::optional<nlohmann::json>>
parse_tool_arguments(const std::vector<glm::StreamedToolCall>& calls) {
  std::vector<std::optional<nlohmann::json>> parsed;
  parsed.reserve(calls.size());
  for (const glm::StreamedToolCall& call : calls) {
    // Arguments nested too deep to write back are as malformed as broken ones, and so are
    // arguments that lost a piece on the way.
    std::optional<nlohmann::json> value =
        call.lost_piece ? std::nullopt : json::parse_json(call.arguments);
    // Valid JSON that is no object, such as [1] or "x", counts as malformed as well. An entry is
    // added either way, so the result lines up with the calls.
    if (value && value->is_object()) {
      parsed.push_back(std::move(value));
    } else {
      parsed.emplace_back(std::nullopt);
    }
  }
  return parsed;
}

nlohmann::json tool_calls_json(const std::vector<glm::StreamedToolCall>& calls,
                               const std::vector<std::optional<nlohmann::json>>& arguments) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // A list shorter than the calls is accepted: calls past its end are written as "{}".
    const bool parsed = i < arguments.size() && arguments[i].has_value();
    list.push_back({{"id", calls[i].id},
                    {"type", "function"},
                    {"function",
                     {{"name", calls[i].name},
                      {"arguments", parsed ? json::write_compact(*arguments[i]) : "{}"}}}});
  }
  return list;
}

std::string budget_note(std::uint32_t searches_left, std::uint32_t steps_left) {
  return "You're low on research budget (about " + std::to_string(searches_left) +
         " web search(es) and " + std::to_string(steps_left) +
         " step(s) left). Start concluding: give your best answer now from what you've already "
         "found, search again only if it is truly essential, and be explicit about anything you "
         "couldn't verify.";
}

std::string malformed_arguments_result(const std::string& name) {
  return "Your " + name +
         " call's arguments were not valid JSON and were not executed. Re-send the tool call "
         "with arguments as a JSON object \xE2\x80\x94 every value quoted and escaped correctly "
         "(e.g. an expression must be one quoted string).";
}

std::string not_offered_result(const std::string& name) {
  return "The " + name +
         " tool is not available in this turn, so the call was not run. Use only the tools "
         "you were given.";
}

std::string salvaged_call_message(const std::string& name, const std::string& result) {
  return "[Results of your " + name + " call]\n" + result +
         "\n\nContinue the task with these results \xE2\x80\x94 call more tools if needed, or "
         "give the final answer.";
}

Status run_tool_rounds(ChatTurn& turn, ToolRounds& rounds) {
  DiscardingChannel discard;
  // Running a tool needs a channel reference, so a turn without a channel gets the discarding one,
  // which lives until the loop ends.
  Channel& channel = turn.channel ? *turn.channel : discard;
  // The loop ends because each round raises the counter: after at most eight next_round outcomes,
  // run_round takes the answer pass.
  while (true) {
    RoundOutcome outcome = run_round(turn, rounds, channel);
    if (outcome.end == RoundEnd::finished) {
      return outcome.status;
    }
  }
}

} // namespace quenbrix::chat
