/*
 * Fetches one public page and reduces it to plain text. `fetch_page_tool` wraps `fetch_page_text`
 * with status lines and turns a failure into text with advice. `fetch_page_text` loops over
 * requests: the URL is vetted, a client is bound to the vetted address, and a redirect only
 * replaces the URL and starts the loop again, so a new hop meets the same checks. The final
 * response is decoded by `body_text` according to its content type, then normalized and cut to
 * length.
 */
#include "tools/fetch_page.h"

#include "net/http_client.h"
#include "text/case_mapping.h"
#include "text/charset.h"
#include "text/html_charset.h"
#include "text/html_text.h"
#include "text/normalize_text.h"
#include "text/unicode_text.h"
#include "tools/fetch_url.h"
#include "tools/tool_executor.h"

namespace quenbrix::tools {

namespace {

constexpr std::string_view kAccept = "text/html,text/plain,*/*";
constexpr std::string_view kTruncationNote =
    "\n\n[Page truncated \u2014 content continues beyond this point.]";
constexpr std::string_view kNoReadableText =
    "no readable text (the page likely renders its content with JavaScript, which can't be "
    "read here)";
// Begins with a period because it is appended straight to the error text.
constexpr std::string_view kFailureAdvice =
    ". Interactive pages (official statistics-bank tables, marketplace search results) usually "
    "can't be read this way. First check whether the organization publishes a machine-readable "
    "endpoint \u2014 official JSON/CSV APIs (api.worldbank.org, Eurostat, an agency's CSV "
    "export) CAN be fetched directly. Otherwise search for a static page that already lists "
    "the figures (a Wikipedia table or an aggregator like macrotrends).";

// Visible ASCII and tabs only; anything else makes the header unusable.
std::optional<std::string> clean_header(const std::optional<std::string>& value) {
  if (!value) {
    return std::nullopt;
  }
  for (const char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) {
      return std::nullopt;
    }
  }
  return value;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// The address this request may connect to, after every check on the URL.
Result<SocketAddress> vet_target(const FetchUrl& url, const FetchServices& services) {
  // The scheme and host are checked first because `guard_request` expects a URL with a host.
  if (!url.is_http()) {
    return fail("only http(s) URLs can be fetched");
  }
  if (url.host.empty()) {
    return fail("invalid URL");
  }
  return guard_request(url, services.is_blocked_address, services.resolve).result();
}

Result<std::string> body_text(std::string_view bytes, const std::string& content_type,
                              const std::optional<std::string>& header, const FetchUrl& url) {
  // A missing type is read as HTML too, and the substring test also takes "application/xhtml+xml".
  if (content_type.empty() || content_type.find("html") != std::string::npos) {
    // The header's charset, else the page's own declaration, else UTF-8.
    auto label = header ? text::content_type_charset(*header) : std::nullopt;
    if (!label) {
      label = text::sniff_html_charset(bytes);
    }
    const std::string html = label ? text::decode_text(bytes, std::string_view(*label))
                                   : text::decode_text(bytes, std::nullopt);
    text::HtmlTextOptions options;
    options.width = kFetchWrapColumns;
    // Makes links absolute against the URL the page came from; those that don't resolve or aren't
    // http(s), such as "mailto:x", get no target. The lambda holds `url` by reference, so it must
    // not outlive this call.
    options.link_target = [&url](std::string_view href) -> std::optional<std::string> {
      auto target = resolve_url_reference(url, href);
      if (!target || !target->is_http()) {
        return std::nullopt;
      }
      return target->text;
    };
    return text::render_html_text(html, options);
  }
  // Comes after the HTML case, since "text/html" matches "text/" as well and would miss the
  // rendering.
  if (content_type.find("json") != std::string::npos || content_type.starts_with("text/")) {
    return text::decode_body_text(bytes, header);
  }
  return fail("unsupported content type (" + content_type + ")");
}

} // namespace

Result<std::string> fetch_page_text(const std::string& url_text, const FetchServices& services) {
  auto parsed = parse_absolute_url(url_text);
  if (!parsed) {
    return parsed.failure();
  }
  FetchUrl url = std::move(*parsed);
  for (int requests = 0;; ++requests) {
    // Tested before sending: with a limit of 6, the first request and five redirects go out, and a
    // sixth redirect fails.
    if (requests == kMaxFetchRequests) {
      return fail("too many redirects");
    }
    auto target = vet_target(url, services);
    if (!target) {
      return target.failure();
    }

    // A new client per request, bound to the vetted address so that the name is not looked
    // up again: a second answer could name a private address.
    net::HttpClientOptions options;
    options.connect_timeout = services.connect_timeout;
    options.read_timeout = services.read_timeout;
    // The client would otherwise follow a redirect itself, to an address `vet_target` has not
    // seen.
    options.follow_redirects = false;
    auto client = net::HttpClient::create(bound_to_target(std::move(options), url, *target));
    if (!client) {
      return client.failure();
    }
    auto response =
        client->send(net::HttpRequest::get(url.text).header("Accept", std::string(kAccept)));
    if (!response) {
      return response.error().failure();
    }

    const int status = response->status();
    if (status >= 300 && status <= 399) {
      const auto location = clean_header(response->header("Location"));
      if (!location) {
        return fail("redirect with no target");
      }
      // A relative target such as "/new" is resolved against the URL that sent it, not the first
      // one requested.
      auto next = resolve_url_reference(url, *location);
      if (!next) {
        return next.failure();
      }
      url = std::move(*next);
      continue;
    }
    if (!response->is_success()) {
      return fail("the page returned " + net::status_text(status));
    }

    // An unusable header counts as missing, which leaves the type empty and makes `body_text` read
    // the body as HTML.
    const auto header = clean_header(response->header("Content-Type"));
    const std::string content_type = ascii_lower(header.value_or(""));
    auto bytes = response->read_all(kMaxFetchBodyBytes);
    if (!bytes) {
      return bytes.error().failure();
    }
    auto raw = body_text(*bytes, content_type, header, url);
    if (!raw) {
      return raw.failure();
    }
    std::string text = text::normalize_text(*raw);
    if (text.empty()) {
      return fail(std::string(kNoReadableText));
    }
    // Counted in code points, so the cut doesn't split a UTF-8 sequence. The note comes on top of
    // the limit, and a page of exactly 24,000 is returned whole.
    if (text::code_point_count(text) > kMaxPageCharacters) {
      return std::string(text::first_code_points(text, kMaxPageCharacters)) +
             std::string(kTruncationNote);
    }
    return text;
  }
}

std::string fetch_page_tool(Channel& channel, const json::Json& arguments,
                            const FetchServices& services) {
  const std::string url = string_argument(arguments, "url");
  if (url.empty()) {
    return "No URL given.";
  }
  // The status lines name just the host; the URL as given stands in when it doesn't parse or has
  // no host, as with "mailto:x".
  std::string display = url;
  if (auto parsed = parse_absolute_url(url); parsed && !parsed->host.empty()) {
    display = parsed->host;
  }
  send_status(channel, "\U0001F4C4 Reading " + display + "\u2026");
  auto text = fetch_page_text(url, services);
  if (text) {
    return std::move(*text);
  }
  // The status line carries only the reason, while the returned text adds advice on what to try
  // next.
  send_status(channel, "\u26A0\uFE0F Couldn't read " + display + ": " + text.error());
  return "Could not fetch the page: " + text.error() + std::string(kFailureAdvice);
}

} // namespace quenbrix::tools
