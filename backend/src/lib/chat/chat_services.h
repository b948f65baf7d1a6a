#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/streamed_pass.h"
#include "core/result.h"
#include "host/app_handle.h"
#include "memories/memories.h"
#include "net/http_client.h"
#include "settings/app_settings.h"
#include "tools/search_provider.h"

namespace quenbrix::chat {

// What a chat turn needs from the rest of the program. The command uses the real ones; tests
// swap in their own key, usage recorder and shorter time limits.
struct ChatServices {
  std::function<Result<std::optional<std::string>>()> scaleway_key;
  std::function<Result<std::vector<MemoryItem>>(const AppHandle&)> load_memories;
  std::function<std::optional<std::string>(const AppHandle&, const std::string& project_id)>
      project_prompt_block;
  UsageRecorder record_ai_usage;
  // The web-search provider of a turn whose web-search switch is on; none when the chosen
  // provider lacks its key or address.
  std::function<std::optional<tools::SearchProvider>(const AppSettings&)> resolve_search_provider;
  // 15 s to connect, 300 s of silence at most, no overall limit.
  net::HttpClientOptions http_options;
};

ChatServices default_chat_services();

} // namespace quenbrix::chat
