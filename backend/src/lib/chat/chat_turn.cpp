/*
 * Runs one chat turn, from the page's messages to the streamed answer. run_chat_turn prepends the
 * system text, compacts the history, picks the model and then either streams one answer without
 * tools or enters the tool rounds. The ChatTurn object carries the history, the model, the cancel
 * flag and the channel through these steps, and their order matters because each works on the
 * history the one before it left.
 */
#include "chat/chat_turn.h"

#include <cstdio>

#include "chat/compaction.h"
#include "chat/streamed_pass.h"
#include "chat/system_message.h"
#include "chat/tool_loop.h"
#include "chat_events/stream_event.h"
#include "glm/visible_text.h"
#include "tools/tool_definitions.h"

namespace quenbrix::chat {

namespace {

bool is_image_part(const nlohmann::json& part) {
  return glm::has_text_member(part, "type", "image_url");
}

} // namespace

// Looks through the whole history, so an image in an earlier message counts as well. Messages
// whose content is plain text cannot hold one and are skipped.
bool has_image_part(const std::vector<nlohmann::json>& messages) {
  for (const nlohmann::json& message : messages) {
    if (!message.is_object()) {
      continue;
    }
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array()) {
      continue;
    }
    for (const nlohmann::json& part : *content) {
      if (is_image_part(part)) {
        return true;
      }
    }
  }
  return false;
}

// Gathers the blocks of the system message and joins them. Memories that cannot be loaded fail the
// turn, while a project without a prompt block just adds nothing.
Result<std::optional<std::string>> engine_system_text(const AppHandle& app,
                                                      const AppSettings& settings,
                                                      const std::optional<std::string>& project_id,
                                                      const std::optional<std::string>& workspace,
                                                      const ChatServices& services) {
  SystemBlocks blocks;
  blocks.personal = personal_context_block(settings);
  Result<std::vector<MemoryItem>> memories = services.load_memories(app);
  if (!memories) {
    return memories.failure();
  }
  blocks.memories = memories_block(*memories);
  if (project_id && !project_id->empty()) {
    blocks.project = services.project_prompt_block(app, *project_id);
  }
  if (workspace) {
    blocks.workspace = std::string(workspace_note);
  }
  return join_system_blocks(blocks);
}

// Streams one answer and closes it with a done event. When the request itself fails, the failure
// is returned and no event is sent from here.
Status run_answer_pass(ChatTurn& turn, AnswerPass pass) {
  // Declared outside the switch because the messages pointer may refer to it until the request is
  // over.
  std::vector<nlohmann::json> exhausted_messages;
  const std::vector<nlohmann::json>* messages = &turn.history;
  std::uint32_t max_tokens = 8192;
  // What goes to standard error when the answer is empty, before its raw size.
  const char* diagnostic = nullptr;
  switch (pass) {
  case AnswerPass::no_tools:
    break;
  case AnswerPass::forced:
    diagnostic = "[search] forced no-tools pass also invisible (";
    break;
  case AnswerPass::exhausted:
    // Works on a copy, so the added user prompt goes out with this request but does not stay in
    // the turn's history. This pass also gets twice the token limit of the others.
    exhausted_messages = turn.history;
    exhausted_messages.push_back({{"role", "user"}, {"content", exhausted_pass_prompt}});
    messages = &exhausted_messages;
    max_tokens = 16384;
    diagnostic = "[search] exhausted-rounds pass invisible (";
    break;
  }

  Result<std::string> reply =
      stream_chat_completion(turn.client, turn.api_key, turn.model, *messages, turn.cancel,
                             turn.channel.get(), max_tokens, turn.services.record_ai_usage);
  if (!reply) {
    return reply.failure();
  }
  // A reply made of reasoning or a tool call alone has text but nothing to show, so the visible
  // part is tested. A cancelled turn may end empty without that being an error.
  if (glm::visible_text(*reply).empty() && !is_cancelled(turn.cancel)) {
    if (diagnostic != nullptr) {
      // A reply of 412 bytes in the exhausted pass prints: [search] exhausted-rounds pass
      // invisible (412B raw).
      const std::string line = diagnostic + std::to_string(reply->size()) + "B raw)\n";
      std::fputs(line.c_str(), stderr);
    }
    send_event(turn.channel, StreamEvent::error(empty_answer_error));
  }
  send_event(turn.channel, StreamEvent::done());
  return {};
}

Status run_chat_turn(AppHandle& app, const AppSettings& settings, const std::string& api_key,
                     std::vector<nlohmann::json> messages,
                     const std::optional<std::string>& project_id,
                     const std::optional<std::string>& conversation_id, const ChannelPtr& channel,
                     const CancelFlag& cancel, bool web_search, const ChatServices& services) {
  ChatTurn turn{app,
                settings,
                services,
                api_key,
                channel,
                cancel,
                net::HttpClient::create_or_default(services.http_options),
                std::move(messages),
                default_model};

  std::optional<tools::SearchProvider> provider;
  // The resolver is an optional slot; calling it while empty would throw.
  if (web_search && services.resolve_search_provider) {
    provider = services.resolve_search_provider(settings);
  }
  const std::optional<std::string> workspace = workspace_folder(settings);

  Result<std::optional<std::string>> system_text =
      engine_system_text(app, settings, project_id, workspace, services);
  if (!system_text) {
    return system_text.failure();
  }
  if (*system_text) {
    // Put first, ahead of a system message the page may have sent, and before compaction so that
    // compaction sees it.
    turn.history.insert(turn.history.begin(),
                        nlohmann::json{{"role", "system"}, {"content", **system_text}});
  }

  turn.history = compact_conversation(turn.client, turn.api_key, app, turn.channel.get(),
                                      settings.save_history, conversation_id,
                                      std::move(turn.history), services.record_ai_usage);

  // Asked after compaction, so the model fits the messages that will really be sent. The page is
  // told of the switch before the answer starts.
  if (has_image_part(turn.history)) {
    send_event(turn.channel, StreamEvent::model(vision_model_label));
    turn.model = vision_model;
  }

  // Either a search provider or a workspace folder is enough for the tool rounds; with neither
  // there is no tool to offer.
  if (!provider && !workspace) {
    if (web_search) {
      send_event(turn.channel, StreamEvent::status(search_not_set_up_status));
    }
    return run_answer_pass(turn, AnswerPass::no_tools);
  }

  ToolRounds rounds;
  // The offered tools follow from the same two values the context receives below, so the model is
  // not offered a tool whose provider or folder is absent.
  rounds.tools = tools::tool_definitions(provider.has_value(), workspace.has_value());
  rounds.context.http = turn.client;
  rounds.context.scaleway_key = api_key;
  // The turn outlives its tool context, so the context borrows the handle.
  rounds.context.app = std::shared_ptr<AppHandle>(std::shared_ptr<AppHandle>(), &app);
  rounds.context.search_provider = std::move(provider);
  rounds.context.workspace_dir = workspace;
  return run_tool_rounds(turn, rounds);
}

} // namespace quenbrix::chat
