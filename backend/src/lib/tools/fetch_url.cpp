/*
 * Turns URL text into a `FetchUrl` with scheme, host, port and full text, using libcurl's URL
 * parser. Input is cleaned, its scheme is read by hand, libcurl parses the whole, and `finish`
 * reads the parts back after putting the host in canonical form. That host is also written into
 * the handle, so `host` and `text` name the same server. `resolve_url_reference` ends in the same
 * steps for links and redirects, starting from a base URL.
 */
#include "tools/fetch_url.h"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <memory>
#include <optional>

namespace quenbrix::tools {

namespace {

constexpr std::string_view kInvalidUrl = "invalid URL";

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// libcurl allocates the string and the caller owns it, so it is copied and released with
// curl_free. A part the URL lacks, such as an unstated port, gives none.
std::optional<std::string> part(CURLU* url, CURLUPart what, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, what, &value, flags) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string text(value);
  curl_free(value);
  return text;
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The scheme of "scheme:rest", lower-cased; none when the text does not start with one.
std::optional<std::string> scheme_of(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text.front())) {
    return std::nullopt;
  }
  std::string scheme;
  for (const char c : text) {
    if (c == ':') {
      return scheme;
    }
    // A character no scheme can hold, found before any colon, marks a relative reference: "a/b:c"
    // stops at the slash and has no scheme.
    if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    scheme += ascii_lower(c);
  }
  return std::nullopt;
}

// As browsers do: no surrounding spaces or control characters, no tabs or line breaks inside.
std::string clean_input(std::string_view text) {
  // The cast matters: where char is signed, UTF-8 bytes would compare as negative and be stripped
  // as control characters.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) {
    text.remove_prefix(1);
  }
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) {
    text.remove_suffix(1);
  }
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

// The host in the form the guard checks and the client connects to.
std::optional<std::string> canonical_host(std::string host) {
  bool ascii = true;
  for (char& c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
    }
    c = ascii_lower(c);
  }
  // ASCII names skip IDNA and are only lower-cased; a bracketed host is an IPv6 literal, not a
  // name.
  if (ascii || host.starts_with('[')) {
    return host;
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI, &status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // ICU reports a bad name in `info.errors` while `status` can still say success, so both are
  // checked. A result too long for the buffer shows up in `status`.
  if (U_FAILURE(status) || info.errors != 0 || length <= 0) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") {
    return 80;
  }
  if (scheme == "https") {
    return 443;
  }
  return 0;
}

// Reads the parsed URL back; `url` already holds it.
Result<FetchUrl> finish(CURLU* url, std::string scheme) {
  FetchUrl result;
  result.scheme = std::move(scheme);
  if (auto host = part(url, CURLUPART_HOST)) {
    auto canonical = canonical_host(*host);
    if (!canonical) {
      return fail(std::string(kInvalidUrl));
    }
    // Must come before the URL is read below, or `text` would keep the host as typed.
    if (curl_url_set(url, CURLUPART_HOST, canonical->c_str(), 0) != CURLUE_OK) {
      return fail(std::string(kInvalidUrl));
    }
    result.host = std::move(*canonical);
  }
  if (auto port = part(url, CURLUPART_PORT)) {
    // libcurl accepts only numeric ports up to 65535, so the conversion doesn't throw and the cast
    // loses nothing.
    result.port = static_cast<std::uint16_t>(std::stoul(*port));
  } else {
    result.port = default_port(result.scheme);
  }
  auto text = part(url, CURLUPART_URL);
  if (!text) {
    return fail(std::string(kInvalidUrl));
  }
  result.text = std::move(*text);
  return result;
}

// Lets through schemes libcurl can't transfer, and spaces, which get encoded: the path "/a b"
// becomes "/a%20b".
constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;

} // namespace

Result<FetchUrl> parse_absolute_url(std::string_view input) {
  const std::string text = clean_input(input);
  auto scheme = scheme_of(text);
  if (!scheme) {
    return fail(std::string(kInvalidUrl));
  }
  CurlUrl url(curl_url());
  if (!url) {
    return fail(std::string(kInvalidUrl));
  }
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), kParseFlags) != CURLUE_OK) {
    if (*scheme == "http" || *scheme == "https") {
      return fail(std::string(kInvalidUrl));
    }
    // "mailto:x" and the like are absolute URLs too, only not fetchable ones.
    FetchUrl other;
    other.text = text;
    other.scheme = std::move(*scheme);
    return other;
  }
  return finish(url.get(), std::move(*scheme));
}

Result<FetchUrl> resolve_url_reference(const FetchUrl& base, std::string_view reference) {
  constexpr std::string_view kInvalidTarget = "invalid redirect target";
  const std::string text = clean_input(reference);
  // An absolute reference doesn't need the base; only its failure text is replaced.
  if (scheme_of(text)) {
    auto absolute = parse_absolute_url(text);
    if (!absolute) {
      return fail(std::string(kInvalidTarget));
    }
    return absolute;
  }
  CurlUrl url(curl_url());
  // Setting a URL on a handle that already holds one resolves the new text against the old: "c" on
  // a base with path "/a/b" gives "/a/c".
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.text.c_str(), kParseFlags) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), kParseFlags) != CURLUE_OK) {
    return fail(std::string(kInvalidTarget));
  }
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto resolved = finish(url.get(), scheme.value_or(base.scheme));
  if (!resolved) {
    return fail(std::string(kInvalidTarget));
  }
  return resolved;
}

} // namespace quenbrix::tools
