#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "host/channel.h"
#include "tools/address_guard.h"
#include "json/decoder.h"

// The fetch_page tool: one public web page, or a raw JSON/CSV/text document, as plain text
// for the model.
namespace quenbrix::tools {

// What a fetch reaches the network through. The defaults are the program's; tests put their
// own resolver and address policy here to reach servers on the loopback address.
struct FetchServices {
  HostResolver resolve = &resolve_host;
  AddressPolicy is_blocked_address = &is_non_public_ip;
  std::chrono::milliseconds connect_timeout{15'000};
  // The longest silence between pieces of an answer.
  std::chrono::milliseconds read_timeout{60'000};
};

inline constexpr int kMaxFetchRequests = 6;
inline constexpr std::size_t kMaxFetchBodyBytes = 2'097'152;
inline constexpr std::size_t kFetchWrapColumns = 100;
inline constexpr std::size_t kMaxPageCharacters = 24'000;

// The page's normalized text, cut to kMaxPageCharacters with a note, or the failure text.
Result<std::string> fetch_page_text(const std::string& url, const FetchServices& services);

// The tool as the executor runs it, with its status lines and result texts.
std::string fetch_page_tool(Channel& channel, const json::Json& arguments,
                            const FetchServices& services = {});

} // namespace quenbrix::tools
