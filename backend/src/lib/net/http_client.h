#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cancel/cancellations.h"
#include "core/result.h"

namespace quenbrix::net {

// "404 Not Found"; a code without a standard reason phrase gives "599 <unknown status code>".
std::string status_text(int code);

// How a request failed. Callers pick their wording by kind: a time limit ran out, the
// connection could not be set up (name resolution, TCP connect, TLS handshake), or anything
// else (a malformed URL, a refused header, a connection dropped mid-body...).
enum class HttpErrorKind { timeout, connect, cancelled, other };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  // The client's own description; never holds a header value.
  std::string text;

  bool is_timeout() const { return kind == HttpErrorKind::timeout; }
  bool is_connect() const { return kind == HttpErrorKind::connect; }
  bool is_cancelled() const { return kind == HttpErrorKind::cancelled; }
  Failure failure() const { return Failure{text}; }
};

// The kind of a libcurl result code (a CURLcode, passed as int to keep curl out of this header).
HttpErrorKind classify_transfer_error(int curl_code);

template <class T> class [[nodiscard]] HttpResult {
public:
  HttpResult(T value) : value_(std::move(value)) {}
  HttpResult(HttpError error) : error_(std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  const HttpError& error() const { return error_; }

private:
  std::optional<T> value_;
  HttpError error_;
};

// Connect to `address` (an IPv4 or IPv6 literal) whenever a URL names host:port, without
// looking the name up; the Host header and TLS name stay the URL's. Used to connect to an
// address that was already vetted.
struct AddressOverride {
  std::string host;
  std::uint16_t port = 0;
  std::string address;
};

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{15'000};
inline constexpr std::chrono::milliseconds kDefaultReadTimeout{300'000};

struct HttpClientOptions {
  // Name resolution, TCP connect and TLS handshake together.
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // The longest silence allowed once connected: waiting for the head or for the next bytes
  // of the body. There is no limit on a request's total duration.
  std::chrono::milliseconds read_timeout = kDefaultReadTimeout;
  bool follow_redirects = false;
  // Redirects followed before the request fails with "too many redirects".
  int max_redirects = 10;
  std::vector<AddressOverride> address_overrides;
  // Connect straight to the server, whatever proxy the environment names (http_proxy,
  // https_proxy, all_proxy): a proxy would choose the address itself. Always so with
  // address overrides.
  bool direct = false;
  // Sent as User-Agent when not empty.
  std::string user_agent;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // In order; values must not contain control characters (checked before anything is sent).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, a wait for the head or the body ends soon after the flag is raised.
  CancelFlag cancel;

  static HttpRequest get(std::string url);
  static HttpRequest post(std::string url, std::string body);
  HttpRequest& header(std::string name, std::string value) &;
  HttpRequest&& header(std::string name, std::string value) &&;
};

// Response headers in arrival order; names compare ignoring ASCII case.
class HttpHeaders {
public:
  void add(std::string name, std::string value);
  // The first value under the name.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Transfer;

// A response whose head has arrived. The body is pulled on demand; dropping the response
// before the end aborts the transfer and closes its connection. Not for use by two threads
// at once; it may move between threads.
class HttpResponse {
public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const { return status_; }
  bool is_success() const { return status_ >= 200 && status_ <= 299; }
  const HttpHeaders& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const { return headers_.get(name); }
  // The URL of the request that produced this response (after any redirects followed).
  const std::string& url() const { return url_; }

  // The next piece of the body as it arrives (never empty), std::nullopt at the end of the
  // body, or the failure that broke it off. After the end or a failure, the same answer again.
  HttpResult<std::optional<std::string>> next_chunk();
  // The rest of the body. With a cap, reading stops as soon as more than `max_bytes` have
  // been read in total; the bytes read so far, the last piece included, are returned.
  HttpResult<std::string> read_all(std::optional<std::size_t> max_bytes = std::nullopt);

private:
  friend class HttpClient;
  HttpResponse(std::unique_ptr<Transfer> transfer, int status, HttpHeaders headers,
               std::string url);

  std::unique_ptr<Transfer> transfer_;
  int status_ = 0;
  HttpHeaders headers_;
  std::string url_;
  std::size_t delivered_ = 0;
};

// An HTTP(S) client on libcurl. It holds only its settings: each request has its own
// connection, so one client may serve several requests at once from different threads.
class HttpClient {
public:
  // A client with the default settings (15 s connect, 300 s read, no redirects).
  HttpClient();
  // Fails when the options are unusable (bad override address, control characters...).
  static Result<HttpClient> create(HttpClientOptions options);
  // `create`, or a client with the default settings when that fails. Not for callers whose
  // options carry a safety requirement (an address override): they must use `create`.
  static HttpClient create_or_default(HttpClientOptions options);

  const HttpClientOptions& options() const { return *options_; }

  // Sends the request and returns once the status line and headers have arrived (any
  // status), or the failure that came first.
  HttpResult<HttpResponse> send(const HttpRequest& request) const;

private:
  explicit HttpClient(std::shared_ptr<const HttpClientOptions> options)
      : options_(std::move(options)) {}
  HttpResult<HttpResponse> send_once(const HttpRequest& request) const;

  std::shared_ptr<const HttpClientOptions> options_;
};

} // namespace quenbrix::net
