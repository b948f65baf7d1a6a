/*
 * Answers the page's commands on the API key: whether one is stored, saving it, hinting at it,
 * deleting it and testing it. A test requests the model list with the key as bearer token and
 * judges the status alone. validate_key_command tests a key the page sends and fails when the
 * request does; check_connection_command tests the stored key and turns a failed request into an
 * answer.
 */
#include "secrets/key_commands.h"

#include "glm/chat_endpoint.h"
#include "secrets/secrets.h"
#include "text/unicode_text.h"

namespace quenbrix {

std::string key_check_url(std::string_view endpoint) {
  // A base written with a trailing slash must reach the same list, or a good key would be
  // reported as rejected.
  while (endpoint.ends_with('/')) {
    endpoint.remove_suffix(1);
  }
  // A base ending in "/v1//" has been cut to "/v1" here, which gives "/v1/models".
  return std::string(endpoint) + "/models";
}

net::HttpResult<int> send_key_check(const std::string& key) {
  const net::HttpClient client = net::HttpClient::create_or_default(net::HttpClientOptions{});
  net::HttpResult<net::HttpResponse> response =
      client.send(net::HttpRequest::get(key_check_url(glm::chat_endpoint()))
                      .header("Authorization", "Bearer " + key));
  if (!response) {
    return response.error();
  }
  // Dropping the response unread ends the transfer.
  return response->status();
}

std::string key_hint(const std::string& key) {
  const std::size_t count = text::code_point_count(key);
  // The comparison keeps the unsigned subtraction from wrapping. For "abcdefgh" the count is 8, so
  // 3 are skipped and "defgh" is the hint. Counting code points, not bytes, avoids cutting a
  // character in half.
  const std::size_t skipped = count > 5 ? count - 5 : 0;
  return key.substr(text::byte_offset_of_code_point(key, skipped));
}

CommandAnswer has_api_key_command(const CommandArgs&, CommandEnv&) {
  Result<std::optional<std::string>> key = scaleway_key();
  if (!key) {
    return key.failure();
  }
  return json::OrderedJson(key->has_value());
}

CommandAnswer save_api_key_command(const CommandArgs& args, CommandEnv&) {
  if (Status stored = store_scaleway_key(args.string("key")); !stored) {
    return stored.failure();
  }
  return json::OrderedJson(nullptr);
}

CommandAnswer get_key_hint_command(const CommandArgs&, CommandEnv&) {
  Result<std::optional<std::string>> key = scaleway_key();
  if (!key) {
    return key.failure();
  }
  if (!key->has_value()) {
    // Null tells the page that no key is stored, which is not a failure.
    return json::OrderedJson(nullptr);
  }
  return json::OrderedJson(key_hint(**key));
}

CommandAnswer delete_api_key_command(const CommandArgs&, CommandEnv&) {
  // The change clears this one field and touches no other field of the secrets.
  if (Status saved = update_secrets([](Secrets& secrets) { secrets.scaleway_api_key.clear(); });
      !saved) {
    return saved.failure();
  }
  return json::OrderedJson(nullptr);
}

CommandAnswer validate_key_command(const CommandArgs& args, CommandEnv&) {
  // The key as the page sent it: the page trims before it calls.
  net::HttpResult<int> status = send_key_check(args.string("key"));
  if (!status) {
    return status.error().failure();
  }
  // A refused key is a plain false; only a request that brought back no status is a failure.
  return json::OrderedJson(*status >= 200 && *status <= 299);
}

CommandAnswer check_connection_command(const CommandArgs&, CommandEnv&) {
  Result<std::optional<std::string>> key = scaleway_key();
  if (!key) {
    return key.failure();
  }
  if (!key->has_value()) {
    return json::OrderedJson("nokey");
  }
  net::HttpResult<int> status = send_key_check(**key);
  if (!status) {
    // The request brought back no status, so nothing is known about the key.
    return json::OrderedJson("offline");
  }
  if (*status >= 200 && *status <= 299) {
    return json::OrderedJson("ok");
  }
  // Only these two statuses are blamed on the key. Others outside 200 to 299, such as 500, give
  // "error", so a server fault is not shown as a bad key.
  if (*status == 401 || *status == 403) {
    return json::OrderedJson("auth");
  }
  return json::OrderedJson("error");
}

} // namespace quenbrix
