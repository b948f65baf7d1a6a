/*
 * Runs one chat request from the page's command arguments to the end of the turn. The command body
 * gathers the arguments into a request, and `send_chat` checks the key first, so a missing key
 * ends it before anything is registered for cancelling.
 */
#include "chat/send_chat.h"

#include "chat/chat_turn.h"
#include "settings/app_settings.h"
#include "text/unicode_text.h"

namespace quenbrix::chat {

Status send_chat(AppHandle& app, Cancellations& cancellations, SendChatRequest request,
                 const ChatServices& services) {
  Result<std::optional<std::string>> stored_key = services.scaleway_key();
  if (!stored_key) {
    return stored_key.failure();
  }
  // A missing key and one of blanks alone both become the empty text and get the same refusal.
  const std::string key = stored_key->has_value() ? text::trim(**stored_key) : std::string();
  if (key.empty()) {
    return fail(no_key_text);
  }

  CancelFlag cancel;
  if (request.request_id) {
    cancel = cancellations.cancel_flag(*request.request_id);
  }
  // Lives until the function returns, so it spans the settings load and the whole turn, failures
  // included.
  CancelGuard guard(cancellations, request.request_id);

  Result<AppSettings> settings = load_settings(app);
  if (!settings) {
    return settings.failure();
  }
  return run_chat_turn(app, *settings, key, std::move(request.messages), request.project_id,
                       request.conversation_id, request.channel, cancel, request.web_search,
                       services);
}

CommandAnswer send_chat_command(const CommandArgs& args, CommandEnv& env) {
  SendChatRequest request;
  request.messages = args.messages("messages");
  request.web_search = args.boolean("webSearch");
  request.project_id = args.optional_string("projectId");
  request.conversation_id = args.optional_string("conversationId");
  request.request_id = args.optional_string("requestId");
  request.channel = args.channel("onEvent");
  Status status =
      send_chat(*env.app, env.cancellations, std::move(request), default_chat_services());
  if (!status) {
    return status.failure();
  }
  // The answer's text has already gone through the channel, so success carries no value.
  return json::OrderedJson(nullptr);
}

} // namespace quenbrix::chat
