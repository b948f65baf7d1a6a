/*
 * Runs one fixed query through the same provider_search the chat uses and reduces its text to the
 * title of the first result. Settings, provider, search and title are tried in that order, and the
 * first that fails supplies the message.
 */
#include "tools/search_test.h"

#include "settings/app_settings.h"
#include "text/unicode_text.h"
#include "tools/web_search.h"

namespace quenbrix::tools {

std::string top_result_line(std::string_view search_text) {
  std::string_view rest = search_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with('[')) {
      // Removes marks that directly follow one another: "[1][1] Title" gives "Title", while in
      // "[1] [1] Title" the space ends the loop and the second mark stays.
      while (line.starts_with("[1]")) {
        line.remove_prefix(3);
      }
      return text::trim(line);
    }
  }
  return {};
}

Result<std::string> test_search(const AppHandle& app, const SearchEndpoints& endpoints,
                                const net::HttpClientOptions& http_options) {
  Result<AppSettings> settings = load_settings(app);
  if (!settings) {
    return settings.failure();
  }
  const std::optional<SearchProvider> provider = resolve_search_provider(*settings);
  if (!provider) {
    return fail("No search provider is configured yet.");
  }
  const net::HttpClient client = net::HttpClient::create_or_default(http_options);
  Result<std::string> found = provider_search(client, *provider, kTestSearchQuery, endpoints);
  if (!found) {
    return found.failure();
  }
  std::string top = top_result_line(*found);
  // The no-results texts have no line starting with "[", so they arrive here as an empty title. A
  // first result with a blank heading ends the same way.
  if (top.empty()) {
    return fail("The provider responded but returned no results.");
  }
  return top;
}

CommandAnswer test_search_command(const CommandArgs&, CommandEnv& env) {
  Result<std::string> top = test_search(*env.app, default_search_endpoints(), {});
  if (!top) {
    return top.failure();
  }
  return json::OrderedJson(*top);
}

} // namespace quenbrix::tools
