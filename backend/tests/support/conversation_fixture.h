#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "conversations/conversation_records.h"
#include "support/test_app.h"

namespace quenbrix::testing {

// A data URL of exactly `bytes` bytes, its content varied by `seed`.
std::string data_url_of_size(std::size_t bytes, char seed = 'A');

// A conversation with one user message holding `image` (when not empty) as an attachment.
Conversation make_conversation(const std::string& id, const std::string& updated_at,
                               const std::string& image = "");

// The names of the entries directly inside a folder, sorted; empty when it is missing.
std::vector<std::string> entry_names(const std::filesystem::path& folder);

// The default history folder of a test app.
std::filesystem::path default_history(const TestApp& app);

} // namespace quenbrix::testing
