/*
 * Makes conversations and padded image data URLs as test input, and lists a folder's entries in a
 * stable order so that results can be compared directly.
 */
#include "support/conversation_fixture.h"

#include <algorithm>

namespace quenbrix::testing {

std::string data_url_of_size(std::size_t bytes, char seed) {
  std::string url = "data:image/png;base64,";
  while (url.size() < bytes) {
    // The letter depends on the current length: with seed 'A' (65) the first one, at length 22, is
    // (154 + 65) % 26 = 11, an 'L'.
    url += static_cast<char>('A' + (url.size() * 7 + static_cast<unsigned char>(seed)) % 26);
  }
  // A size below the 22-byte prefix skips the loop and cuts the prefix itself.
  url.resize(bytes);
  return url;
}

Conversation make_conversation(const std::string& id, const std::string& updated_at,
                               const std::string& image) {
  json::Json message = {{"role", "user"}, {"text", "hello " + id}};
  if (!image.empty()) {
    message["attachments"] = json::Json::array({{{"kind", "image"}, {"dataUrl", image}}});
  }
  return Conversation{id, "Title " + id, updated_at, json::Json::array({message}), std::nullopt};
}

std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  return names;
}

std::filesystem::path default_history(const TestApp& app) {
  return app.data_dir() / "conversations";
}

} // namespace quenbrix::testing
