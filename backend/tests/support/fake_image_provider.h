#pragma once

#include <string>

#include "support/fake_http_server.h"
#include "tools/address_guard.h"

// What the image tests share: the replies of a fake image provider, and the program's
// address policy with the fake server's loopback address let through.
namespace quenbrix::testing {

// The program's policy, except that the fake server's loopback address is allowed.
inline bool blocks_all_but_test_loopback(const tools::IpAddress& address) {
  return !(address == *tools::parse_ip_address("127.0.0.1")) && tools::is_non_public_ip(address);
}

inline ScriptedResponse reply(int status, std::string body, std::string content_type) {
  ScriptedResponse response = ScriptedResponse::text(status, std::move(body));
  response.content_type = std::move(content_type);
  return response;
}
inline ScriptedResponse json_reply(std::string body, int status = 200) {
  return reply(status, std::move(body), "application/json");
}

} // namespace quenbrix::testing
