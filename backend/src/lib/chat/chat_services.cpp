/*
 * Fills the service slots of a chat turn with thin forwarding functions to the program's own
 * implementations. They capture nothing, so copies of the result behave alike.
 */
#include "chat/chat_services.h"

#include "projects/project_prompt.h"
#include "secrets/secrets.h"
#include "tools/web_search.h"
#include "usage/recording.h"

namespace quenbrix::chat {

ChatServices default_chat_services() {
  // The HTTP options are not touched below and keep the defaults of their own type.
  ChatServices services;
  services.scaleway_key = [] { return scaleway_key(); };
  services.load_memories = [](const AppHandle& app) { return load_memories(app); };
  services.project_prompt_block = [](const AppHandle& app, const std::string& project_id) {
    return project_prompt_block(app, project_id);
  };
  services.record_ai_usage = [](const std::string& model, std::uint64_t input,
                                std::uint64_t output) { record_ai_usage(model, input, output); };
  services.resolve_search_provider = [](const AppSettings& settings) {
    return tools::resolve_search_provider(settings);
  };
  return services;
}

} // namespace quenbrix::chat
