/*
 * Turns one query into an HTTP request for Linkup, Staan or SearXNG, and the JSON answer into
 * numbered text blocks. provider_search drives the path: search_request builds the request, the
 * client sends it, the body is read and parsed under a size limit, and search_result_text picks
 * the result array and block reader that fit the provider. A step that fails ends the search with
 * a failure text, so the next step can rely on the one before it. The provider variant passed in
 * selects the branch along the way, and nothing is kept between calls.
 */
#include "tools/search_providers.h"

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>

#include "glm/completion_client.h"
#include "net/secret_redaction.h"
#include "text/unicode_text.h"
#include "tools/staan_market.h"
#include "tools/tool_executor.h"
#include "json/json_writer.h"
#include "json/strict_reader.h"

namespace quenbrix::tools {

namespace {

constexpr std::string_view kStaanBase = "https://api.staan.ai";
constexpr std::string_view kLinkupBase = "https://api.linkup.so";

// The array under the path of keys, or none.
const json::Json* array_at(const json::Json& answer, std::initializer_list<std::string_view> keys) {
  // Walks by pointer, so nothing is copied and the result is valid only while the answer lives. A
  // key that is absent or a step that is not an object gives null, which numbered_blocks treats as
  // no results.
  const json::Json* value = &answer;
  for (std::string_view key : keys) {
    if (!value->is_object()) {
      return nullptr;
    }
    const auto found = value->find(key);
    if (found == value->end()) {
      return nullptr;
    }
    value = &*found;
  }
  return value->is_array() ? value : nullptr;
}

// One result as the model reads it.
struct ResultBlock {
  std::string heading;
  std::string url;
  std::string text;
};

// "[{n}] {heading}\n{url}\n{text}\n\n" for the first results that `read` takes (it gives
// none for a result that does not count), at most six of them.
std::string
numbered_blocks(const json::Json* results,
                const std::function<std::optional<ResultBlock>(const json::Json&)>& read) {
  std::string out;
  if (results == nullptr) {
    return out;
  }
  // Counts the blocks written, not the results seen, so a skipped result leaves no gap: text,
  // image, text become [1] and [2]. The limit is tested before `read`, so entries past the sixth
  // block are not looked at.
  std::size_t number = 0;
  for (const json::Json& result : *results) {
    if (number == kMaxSearchResults) {
      break;
    }
    const std::optional<ResultBlock> taken = read(result);
    if (!taken) {
      continue;
    }
    out += "[" + std::to_string(++number) + "] ";
    out.append(taken->heading).append("\n").append(taken->url).append("\n");
    out.append(taken->text).append("\n\n");
  }
  return out;
}

// Joins the string chunks of extra_snippets, one per line, and passes over entries of another
// shape. It never gives none, so even an entry without usable fields takes a number.
std::optional<ResultBlock> staan_block(const json::Json& result) {
  std::string text;
  if (const json::Json* snippets = array_at(result, {"extra_snippets"})) {
    for (const json::Json& snippet : *snippets) {
      if (snippet.is_object()) {
        const auto chunk = snippet.find("chunk");
        if (chunk != snippet.end() && chunk->is_string()) {
          text += chunk->get<std::string>() + "\n";
        }
      }
    }
  }
  // Whitespace-only chunks count as nothing found: each one adds a newline, so a plain empty()
  // test would miss them and the fallback to `snippet` would not happen.
  if (text::trim_view(text).empty()) {
    text = raw_string_argument(result, "snippet");
  }
  std::string heading = raw_string_argument(result, "title");
  const std::string date = raw_string_argument(result, "published_date");
  if (!date.empty()) {
    heading += " (" + date + ")";
  }
  return ResultBlock{std::move(heading), raw_string_argument(result, "url"), text::trim(text)};
}

// Skips a result only when its type is a string other than "text"; one without a type, or with a
// type that is not a string, is read as text.
std::optional<ResultBlock> linkup_block(const json::Json& result) {
  // Images and other kinds carry no text to read.
  if (result.is_object()) {
    const auto type = result.find("type");
    if (type != result.end() && type->is_string() && type->get<std::string>() != "text") {
      return std::nullopt;
    }
  }
  // The cut counts code points rather than bytes, so a multi-byte character is not split. Trimming
  // comes after the cut and can leave fewer than 2000.
  const std::string content = raw_string_argument(result, "content");
  return ResultBlock{raw_string_argument(result, "name"), raw_string_argument(result, "url"),
                     text::trim(text::first_code_points(content, kMaxLinkupContentChars))};
}

// Unlike the other two readers this one passes the content on as it came, neither trimmed nor
// shortened.
std::optional<ResultBlock> searxng_block(const json::Json& result) {
  return ResultBlock{raw_string_argument(result, "title"), raw_string_argument(result, "url"),
                     raw_string_argument(result, "content")};
}

// Names and values are both encoded, so a "&" or "=" in the user's query cannot start another
// parameter: {"q", "a&b"}, {"format", "json"} gives q=a%26b&format=json. The pairs keep their
// order.
std::string
query_string(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) {
      out += '&';
    }
    out += form_encode(name) + "=" + form_encode(value);
  }
  return out;
}

// The user typed the address: it must name a server by an absolute http(s) address to which
// a path and a query can be added. The address itself never goes into the text, since it may
// carry a user name and password.
Status check_searxng_address(const std::string& address) {
  // The smart pointer frees the handle on every return below.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) {
    return fail("could not read the SearXNG address");
  }
  const CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0);
  if (parsed != CURLUE_OK) {
    return fail(std::string("invalid SearXNG address: ") + curl_url_strerror(parsed));
  }
  // curl allocates the text it returns through `part`; it is copied first and then released with
  // curl_free.
  char* part = nullptr;
  std::string scheme;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    scheme = part;
    curl_free(part);
  }
  if (scheme != "http" && scheme != "https") {
    return fail("invalid SearXNG address: only http:// and https:// addresses can be searched");
  }
  for (const CURLUPart unwanted : {CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    part = nullptr;
    if (curl_url_get(url.get(), unwanted, &part, 0) == CURLUE_OK) {
      curl_free(part);
      return fail("invalid SearXNG address: it must not contain \"?\" or \"#\"");
    }
  }
  return {};
}

// With Linkup and Staan ruled out, std::get can only meet SearXNG. A further alternative in the
// variant needs its own branch here, or std::get throws.
std::string provider_key(const SearchProvider& provider) {
  if (const auto* linkup = std::get_if<Linkup>(&provider)) {
    return linkup->key;
  }
  if (const auto* staan = std::get_if<Staan>(&provider)) {
    return staan->key;
  }
  return std::get<SearXNG>(provider).token;
}

// For SearXNG the status alone is reported. The other two quote the error body, which may echo the
// key that was sent, so redaction runs over the finished message rather than its parts.
std::string status_failure(const SearchProvider& provider, net::HttpResponse& response) {
  const std::string status = net::status_text(response.status());
  if (std::holds_alternative<SearXNG>(provider)) {
    return "SearXNG returned " + status;
  }
  const std::string name = std::holds_alternative<Staan>(provider) ? "Staan" : "Linkup";
  return net::redact_secrets(name + " returned " + status + ": " + glm::read_error_body(response),
                             {provider_key(provider)});
}

} // namespace

// The market is worked out from the environment on each call, not remembered.
SearchEndpoints default_search_endpoints() {
  return {std::string(kStaanBase), std::string(kLinkupBase), staan_market()};
}

std::string_view search_usage_key(const SearchProvider& provider) {
  if (std::holds_alternative<Linkup>(provider)) {
    return "linkup";
  }
  if (std::holds_alternative<Staan>(provider)) {
    return "staan";
  }
  return "searxng";
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed; without the cast a byte above 0x7F could turn negative and index
    // outside the digits. "é" in UTF-8 is C3 A9: C3 >> 4 is 12 ("C"), C3 & 0x0F is 3, so the text
    // becomes %C3%A9.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      constexpr std::string_view digits = "0123456789ABCDEF";
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0x0F];
    }
  }
  return out;
}

Result<net::HttpRequest> search_request(const SearchProvider& provider, std::string_view query,
                                        const SearchEndpoints& endpoints) {
  if (const auto* staan = std::get_if<Staan>(&provider)) {
    // Shortened before encoding, so the limit applies to the characters of the query and not to
    // their longer %XX form. The other two providers get the query in full.
    const std::string_view q = text::first_code_points(query, kMaxStaanQueryChars);
    // extra_snippets=true asks for the array that staan_block reads first.
    return net::HttpRequest::get(endpoints.staan_base + "/v2/search/web?" +
                                 query_string({{"q", q},
                                               {"market", endpoints.staan_market},
                                               {"extra_snippets", "true"},
                                               {"max_snippets", "5"},
                                               {"min_score", "0.2"}}))
        .header("Authorization", "Bearer " + staan->key);
  }
  if (const auto* linkup = std::get_if<Linkup>(&provider)) {
    json::OrderedJson body = json::OrderedJson::object();
    body["q"] = std::string(query);
    body["depth"] = "standard";
    body["outputType"] = "searchResults";
    // The same limit that numbered_blocks applies, so no results are requested that would then be
    // dropped.
    body["maxResults"] = kMaxSearchResults;
    return net::HttpRequest::post(endpoints.linkup_base + "/v1/search", json::write_compact(body))
        .header("Authorization", "Bearer " + linkup->key)
        .header("Content-Type", "application/json");
  }
  const auto& searxng = std::get<SearXNG>(provider);
  // Checked before anything is joined to the address, so a bad one stops the search without a
  // request.
  if (Status checked = check_searxng_address(searxng.address); !checked) {
    return checked.failure();
  }
  std::string_view base = searxng.address;
  while (base.ends_with('/')) {
    base.remove_suffix(1);
  }
  net::HttpRequest request = net::HttpRequest::get(
      std::string(base) + "/search?" + query_string({{"q", query}, {"format", "json"}}));
  // The token is optional; without one no Authorization header is sent, rather than a "Bearer"
  // with nothing behind it.
  if (!searxng.token.empty()) {
    request.header("Authorization", "Bearer " + searxng.token);
  }
  return request;
}

// Staan nests its results under web.results, the others have them at the top. An absent array, an
// empty one and one whose entries are all skipped lead to the same no-results text, so an
// unexpected answer shape is not a failure here.
std::string search_result_text(const SearchProvider& provider, const json::Json& answer) {
  std::string blocks;
  if (std::holds_alternative<Staan>(provider)) {
    blocks = numbered_blocks(array_at(answer, {"web", "results"}), staan_block);
  } else if (std::holds_alternative<Linkup>(provider)) {
    blocks = numbered_blocks(array_at(answer, {"results"}), linkup_block);
  } else {
    blocks = numbered_blocks(array_at(answer, {"results"}), searxng_block);
  }
  if (!blocks.empty()) {
    return blocks;
  }
  return std::string(std::holds_alternative<SearXNG>(provider) ? kSearxngNoResultsText
                                                               : kNoResultsText);
}

Result<std::string> provider_search(const net::HttpClient& client, const SearchProvider& provider,
                                    std::string_view query, const SearchEndpoints& endpoints) {
  Result<net::HttpRequest> request = search_request(provider, query, endpoints);
  if (!request) {
    return request.failure();
  }
  net::HttpResult<net::HttpResponse> response = client.send(*request);
  if (!response) {
    return response.error().failure();
  }
  if (!response->is_success()) {
    return fail(status_failure(provider, *response));
  }
  net::HttpResult<std::string> body = response->read_all(kMaxSearchAnswerBytes);
  if (!body) {
    return body.error().failure();
  }
  // A body of exactly 8388608 bytes passes. A longer one is refused before parsing, so the failure
  // names the size and not a JSON error.
  if (body->size() > kMaxSearchAnswerBytes) {
    return fail("error decoding response body: the answer is larger than 8 MiB");
  }
  Result<json::Json> answer = json::read_text<json::Json>(*body);
  if (!answer) {
    return fail("error decoding response body: " + answer.error());
  }
  return search_result_text(provider, *answer);
}

// Looks up the default endpoints for each search, so the Staan market follows the environment at
// that moment.
Result<std::string> provider_search(const net::HttpClient& client, const SearchProvider& provider,
                                    std::string_view query) {
  return provider_search(client, provider, query, default_search_endpoints());
}

} // namespace quenbrix::tools
