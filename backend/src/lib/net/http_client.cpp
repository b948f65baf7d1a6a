/*
 * Sends HTTP requests through libcurl and returns a response once its head has arrived, with the
 * body still to be pulled. HttpClient::send follows redirects itself and calls send_once for each
 * hop. send_once sets up a Transfer on the heap and pumps it until the head is complete; the
 * HttpResponse then owns that Transfer, and next_chunk pumps it further. The curl callbacks run
 * inside pump and store what arrives in the Transfer, whose state tells pump when to stop. Between
 * pulls nothing drives the transfer, so a caller that stops reading also stops its progress.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

namespace quenbrix::net {

namespace {

using Clock = std::chrono::steady_clock;

struct ReasonPhrase {
  int code;
  const char* phrase;
};

// status_text takes phrases from here and not from the server, whose own phrase on_header drops.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// curl_global_init is not thread-safe and must run once before any other call.
CURLcode global_init_result() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // Threads arriving during the first call wait for it, and a failure is kept and given to all
  // later callers.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

HttpError error_of(HttpErrorKind kind, std::string text) {
  return HttpError{kind, std::move(text)};
}

// Independent of the locale; bytes outside A to Z stay as they are.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Takes an unsigned char because bytes of UTF-8 text would be negative as a signed char and count
// as below 0x20. The tab is allowed, as header values may contain it.
bool is_control(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

// Used for methods and header names. Ruling out spaces, colons and line breaks keeps a name from
// running into its value or into another line.
bool is_token(std::string_view text) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && kSeparators.find(c) == std::string_view::npos;
  });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// 300000 ms gives "300 s", while 1500 ms gives "1500 ms", so nothing is rounded.
std::string describe_duration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) {
    return std::to_string(duration.count() / 1000) + " s";
  }
  return std::to_string(duration.count()) + " ms";
}

// Sets is_v6 just when it returns true. An IPv6 address is expected without brackets; send_once
// adds them where curl wants them.
bool is_ip_literal(const std::string& address, bool& is_v6) {
  unsigned char buffer[16];
  if (inet_pton(AF_INET, address.c_str(), buffer) == 1) {
    is_v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) {
    is_v6 = true;
    return true;
  }
  return false;
}

// Checks done before a request leaves: nothing malformed may reach the wire, and a failure
// names the header but never shows its value (it may be a key).
std::optional<HttpError> check_request(const HttpRequest& request) {
  if (!is_token(request.method)) {
    return error_of(HttpErrorKind::other, "invalid HTTP method");
  }
  if (has_control(request.url) || request.url.find_first_of(" ") != std::string::npos) {
    return error_of(HttpErrorKind::other,
                    "invalid URL: it contains a space or a control character");
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) {
      return error_of(HttpErrorKind::other, "invalid header name");
    }
    if (has_control(value)) {
      return error_of(HttpErrorKind::other,
                      "invalid value for header `" + name +
                          "`: it contains a line break or another control character");
    }
  }
  return std::nullopt;
}

// curl allocates the part, so it is copied and then released with curl_free. A part the URL does
// not have gives nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart what, unsigned int flags) {
  char* part = nullptr;
  if (curl_url_get(url, what, &part, flags) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string text(part);
  curl_free(part);
  return text;
}

// "scheme://host:port", the port written even when it is the scheme's default.
std::string origin_of(CURLU* url) {
  // With the port filled in, an https URL without a port and the same one with ":443" compare as
  // equal.
  return url_part(url, CURLUPART_SCHEME, 0).value_or("") + "://" +
         url_part(url, CURLUPART_HOST, 0).value_or("") + ":" +
         url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
}

// Returns the first match as a pointer into the request. A header with an empty value is still
// found, which null could not be confused with.
const std::string* find_header(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (equals_ignoring_case(key, name)) {
      return &value;
    }
  }
  return nullptr;
}

} // namespace

std::string status_text(int code) {
  for (const auto& entry : kReasonPhrases) {
    if (entry.code == code) {
      return std::to_string(code) + " " + entry.phrase;
    }
  }
  return std::to_string(code) + " <unknown status code>";
}

HttpErrorKind classify_transfer_error(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
  // Raised by curl for the connect limit. The limit on silence is kept by pump, which reports the
  // same kind.
  case CURLE_OPERATION_TIMEDOUT:
    return HttpErrorKind::timeout;
  // Name lookup, connecting and the TLS handshake count as one kind: no usable connection came
  // about.
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_CONNECT:
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_ENGINE_NOTFOUND:
  case CURLE_SSL_ENGINE_SETFAILED:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_ENGINE_INITFAILED:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_CRL_BADFILE:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_INVALIDCERTSTATUS:
  case CURLE_SSL_CLIENTCERT:
    return HttpErrorKind::connect;
  case CURLE_ABORTED_BY_CALLBACK:
    return HttpErrorKind::cancelled;
  default:
    return HttpErrorKind::other;
  }
}

// ---- requests and headers ----

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

HttpRequest HttpRequest::post(std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

// Adds without replacing, so a name given twice is sent twice.
HttpRequest& HttpRequest::header(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// For chains on a temporary request: the result can be moved into its destination instead of being
// copied.
HttpRequest&& HttpRequest::header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

void HttpHeaders::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// Gives the first of several headers with the same name; get_all gives the rest too, as needed for
// Set-Cookie.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (equals_ignoring_case(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : entries_) {
    if (equals_ignoring_case(key, name)) {
      values.push_back(value);
    }
  }
  return values;
}

// ---- one transfer, driven by the caller's pulls ----

// Owns the curl handles of one request. It lives on the heap so the callbacks' pointer to it
// stays valid while the response moves.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // curl keeps pointers to this list and to header_list without copying them, so both live as long
  // as the handle.
  curl_slist* resolve_list = nullptr;
  // curl reads the body from here while sending and makes no copy, so it must not change once the
  // transfer has started.
  std::string request_body;
  std::chrono::milliseconds read_timeout{};
  CancelFlag cancel;
  // curl writes its detailed message here. It starts empty so that finished_error can tell whether
  // there is one.
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Head as it arrives; a 1xx interim head is replaced by the next.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> head_lines;
  bool head_done = false;

  // Body bytes that arrived but were not yet handed out by next_chunk.
  std::string pending;
  // Until this is set, curl's connect limit applies; from then on, pump's limit on silence.
  bool connected = false;
  Clock::time_point last_activity{};
  curl_off_t uploaded = 0;

  // Set when curl has finished, well or badly, with its verdict in the result below. The failure
  // is set instead when this side gives up.
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<HttpError> failure;

  Transfer() = default;
  // A copy would release the same handles twice, and the callbacks hold this object's address.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    // curl wants the easy handle taken out of the multi handle before either is cleaned up, and
    // the lists freed after the handle that uses them. After abort_with the easy handle is null
    // and its steps are skipped.
    if (multi != nullptr && easy != nullptr) {
      curl_multi_remove_handle(multi, easy);
    }
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
    }
    curl_slist_free_all(header_list);
    curl_slist_free_all(resolve_list);
  }

  void touch() { last_activity = Clock::now(); }

  // curl calls this once per header line, including the status line and the empty line that ends a
  // head. Returning anything but the full size would make curl fail the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const size_t total = size * count;
    self->touch();
    if (self->head_done) {
      return total; // trailers of a chunked body
    }
    std::string_view line(data, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
      // A new status line starts a new head, so the headers of an interim answer such as 103 do
      // not mix with those of the final one.
      self->head_lines.clear();
      self->status = 0;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        int code = 0;
        // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 4, 40, 404.
        for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + (line[i] - '0');
        }
        self->status = code;
      }
    } else if (line.empty()) {
      long code = 0;
      // The code curl parsed itself wins over the digits read above; 0 means it has none.
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code != 0) {
        self->status = static_cast<int>(code);
      }
      // The empty line after a 1xx head does not end the wait, as the real answer is still to
      // come.
      if (self->status >= 200) {
        self->head_done = true;
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation of the previous header.
      if (!self->head_lines.empty()) {
        auto& last = self->head_lines.back().second;
        last += ' ';
        last += trim_ows(line);
      }
    } else {
      // Splits at the first colon, so "X: a:b" gives the value "a:b". A line without a colon is
      // dropped.
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        self->head_lines.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                      std::string(trim_ows(line.substr(colon + 1))));
      }
    }
    return total;
  }

  // May run while send_once is still waiting for the head, because one read can bring both; those
  // bytes wait for the first next_chunk.
  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    self->touch();
    self->pending.append(data, size * count);
    return size * count;
  }

  // curl also calls this when nothing moves, so the time is renewed just when the upload count has
  // grown. Received data needs no check here, since on_header and on_body renew it. A nonzero
  // result would abort the transfer.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<Transfer*>(self_ptr);
    // A slow upload of a large body is progress too, not silence.
    if (ulnow > self->uploaded) {
      self->uploaded = ulnow;
      self->touch();
    }
    return 0;
  }

  // curl calls this when the connection is ready and the request is about to be sent, which is
  // where the limit on silence starts to count.
  static int on_connected(void* self_ptr, char*, char*, int, int) {
    auto* self = static_cast<Transfer*>(self_ptr);
    self->connected = true;
    self->touch();
    return CURL_PREREQFUNC_OK;
  }

  HttpError finished_error() const {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer)
                                               : std::string(curl_easy_strerror(result));
    return error_of(classify_transfer_error(result), std::move(text));
  }

  // Drops the easy handle at once, which ends the network work; the null pointer keeps the
  // destructor from releasing it again. Bytes already pending stay and can still be delivered.
  void abort_with(HttpError error) {
    failure = std::move(error);
    if (multi != nullptr && easy != nullptr) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
  }

  // Drives the transfer until `ready` holds, the transfer ends or a failure occurs.
  template <class Ready> void pump(Ready ready) {
    const auto wait_start = Clock::now();
    for (;;) {
      // Checked before any network work, so data that is already there is returned at once, even
      // if a cancel has come in meanwhile.
      if (failure || done || ready()) {
        return;
      }
      // Looked at once per round, and a round waits 100 ms at most, so a cancel takes effect
      // within about that time.
      if (is_cancelled(cancel)) {
        abort_with(error_of(HttpErrorKind::cancelled, "the request was cancelled"));
        return;
      }
      int running = 0;
      // Does not block; it moves whatever can be moved now and runs the callbacks.
      const CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK) {
        abort_with(error_of(HttpErrorKind::other, curl_multi_strerror(code)));
        return;
      }
      int queued = 0;
      // The outcome of the transfer is reported through this queue and not by the call above.
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          done = true;
          result = message->data.result;
        }
      }
      if (done || ready()) {
        return;
      }
      auto wait = std::chrono::milliseconds(100);
      if (connected) {
        const auto now = Clock::now();
        // Silence counts from the later of the last activity and the start of this pull. A caller
        // that spends ten minutes between two pulls therefore does not find the limit already used
        // up.
        const auto quiet_since = std::max(last_activity, wait_start);
        const auto silent =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - quiet_since);
        if (silent >= read_timeout) {
          abort_with(error_of(HttpErrorKind::timeout, "operation timed out: no data received for " +
                                                          describe_duration(read_timeout)));
          return;
        }
        // Wakes in time for the limit: with 300000 ms allowed and 299950 ms silent, the wait is 51
        // ms instead of 100. The extra millisecond makes up for the silent time being rounded
        // down.
        wait = std::min(wait, read_timeout - silent + std::chrono::milliseconds(1));
      }
      // Returns early when a socket is ready. Unlike curl_multi_wait it also waits when there is
      // no socket yet, so the loop does not spin during name lookup.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
};

// ---- responses ----

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer, int status, HttpHeaders headers,
                           std::string url)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)),
      url_(std::move(url)) {}

// Defaulted here because destroying the unique_ptr needs the complete Transfer type defined above.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

// Gives the next piece of the body, an empty optional at its end, or the error that cut it short.
// A response without a transfer, such as one moved from, reports the end.
HttpResult<std::optional<std::string>> HttpResponse::next_chunk() {
  if (!transfer_) {
    return std::optional<std::string>();
  }
  Transfer& t = *transfer_;
  t.pump([&] { return !t.pending.empty(); });
  // Pending bytes go out before any error is looked at. If 500 bytes arrive and the connection
  // then breaks, this call returns the 500 bytes and the next one the error.
  if (!t.pending.empty()) {
    std::string piece;
    // Leaves the buffer empty, so the next pull waits for new bytes.
    piece.swap(t.pending);
    delivered_ += piece.size();
    return std::optional<std::string>(std::move(piece));
  }
  if (t.failure) {
    return *t.failure;
  }
  if (t.done && t.result != CURLE_OK) {
    return t.finished_error();
  }
  return std::optional<std::string>();
}

HttpResult<std::string> HttpResponse::read_all(std::optional<std::size_t> max_bytes) {
  std::string body;
  for (;;) {
    auto piece = next_chunk();
    if (!piece) {
      // The part of the body read so far is dropped with the error.
      return piece.error();
    }
    if (!piece->has_value()) {
      return body;
    }
    body += **piece;
    // Tested after a whole piece was added, so the result can exceed the limit by part of that
    // piece. Passing the limit is no error; callers compare the size, as read_reply does.
    if (max_bytes && body.size() > *max_bytes) {
      return body;
    }
  }
}

// ---- the client ----

HttpClient::HttpClient() : options_(std::make_shared<const HttpClientOptions>()) {}

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  if (const CURLcode code = global_init_result(); code != CURLE_OK) {
    return fail(std::string("could not start the HTTP library: ") + curl_easy_strerror(code));
  }
  // Zero is refused because curl takes a connect limit of 0 as its own default, and a read limit
  // of 0 would make pump time out as soon as it is connected.
  if (options.connect_timeout.count() <= 0 || options.read_timeout.count() <= 0) {
    return fail("HTTP time limits must be positive");
  }
  if (options.max_redirects < 0) {
    return fail("the redirect limit must not be negative");
  }
  // The user agent is set apart from the request's headers, so check_request does not see it.
  if (has_control(options.user_agent)) {
    return fail("invalid user agent: it contains a control character");
  }
  for (const auto& override : options.address_overrides) {
    bool is_v6 = false;
    // These characters separate the parts of the "host:port:address" entry built in send_once, and
    // a host containing them would change its meaning.
    if (override.host.empty() || has_control(override.host) ||
        override.host.find_first_of(":, []") != std::string::npos) {
      return fail("invalid host name in an address override");
    }
    if (override.port == 0) {
      return fail("invalid port in the address override for `" + override.host + "`");
    }
    if (!is_ip_literal(override.address, is_v6)) {
      return fail("the address override for `" + override.host + "` is not an IP address");
    }
  }
  return HttpClient(std::make_shared<const HttpClientOptions>(std::move(options)));
}

// Refused options are replaced as a whole by the defaults, and the reason is not passed on.
HttpClient HttpClient::create_or_default(HttpClientOptions options) {
  auto client = create(std::move(options));
  if (client) {
    return std::move(client).value();
  }
  return HttpClient();
}

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  const HttpClientOptions& options = *options_;
  // A copy, since a redirect may change the URL, method, body and headers for the following hops.
  HttpRequest current = request;
  for (int followed = 0;; ++followed) {
    auto response = send_once(current);
    if (!response || !options.follow_redirects) {
      return response;
    }
    const int status = response->status();
    const bool followable =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const auto location = response->header("Location");
    // A redirect status without a target goes back to the caller as an ordinary response, as do
    // 300 and 304.
    if (!followable || !location || location->empty()) {
      return response;
    }
    // With a limit of 2, two redirects are followed and a third is an error; with 0 the first one
    // already is.
    if (followed >= options.max_redirects) {
      return error_of(HttpErrorKind::other, "too many redirects (more than " +
                                                std::to_string(options.max_redirects) + ")");
    }

    // Resolve the target against the URL that answered.
    CURLU* url = curl_url();
    if (url == nullptr) {
      return error_of(HttpErrorKind::other, "out of memory");
    }
    std::string next_url;
    std::string old_origin;
    std::string new_origin;
    bool resolved = false;
    if (curl_url_set(url, CURLUPART_URL, response->url().c_str(), 0) == CURLUE_OK) {
      // Read before the next call, which replaces the handle's URL with the target. Setting a
      // relative target such as "/b" on a handle that holds a URL keeps the scheme and host.
      old_origin = origin_of(url);
      if (curl_url_set(url, CURLUPART_URL, location->c_str(), 0) == CURLUE_OK) {
        if (auto joined = url_part(url, CURLUPART_URL, 0)) {
          next_url = std::move(*joined);
          new_origin = origin_of(url);
          resolved = true;
        }
      }
    }
    curl_url_cleanup(url);
    if (!resolved) {
      return error_of(HttpErrorKind::other, "invalid redirect target");
    }

    const bool keep_method = status == 307 || status == 308;
    // 307 and 308 repeat the request with its body. The others turn any method but HEAD into a GET
    // without a body, so the headers describing that body go too.
    if (!keep_method && current.method != "HEAD") {
      current.method = "GET";
      current.body.clear();
      std::erase_if(current.headers, [](const auto& header) {
        return equals_ignoring_case(header.first, "Content-Type") ||
               equals_ignoring_case(header.first, "Content-Length");
      });
    }
    // Credentials stay with the host they were meant for.
    if (!equals_ignoring_case(old_origin, new_origin)) {
      std::erase_if(current.headers, [](const auto& header) {
        return equals_ignoring_case(header.first, "Authorization") ||
               equals_ignoring_case(header.first, "Cookie") ||
               equals_ignoring_case(header.first, "Proxy-Authorization");
      });
    }
    current.url = std::move(next_url);
  }
}

HttpResult<HttpResponse> HttpClient::send_once(const HttpRequest& request) const {
  const HttpClientOptions& options = *options_;
  // Runs for each hop, so a redirect target is checked like the first URL.
  if (auto problem = check_request(request)) {
    return *problem;
  }
  if (const CURLcode code = global_init_result(); code != CURLE_OK) {
    return error_of(HttpErrorKind::other,
                    std::string("could not start the HTTP library: ") + curl_easy_strerror(code));
  }

  auto transfer = std::make_unique<Transfer>();
  Transfer& t = *transfer;
  t.read_timeout = options.read_timeout;
  t.cancel = request.cancel;
  t.request_body = request.body;
  t.multi = curl_multi_init();
  t.easy = curl_easy_init();
  // If one of the two was created, the Transfer's destructor releases it on return.
  if (t.multi == nullptr || t.easy == nullptr) {
    return error_of(HttpErrorKind::other, "could not set up the HTTP request");
  }

  CURL* easy = t.easy;
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Other schemes curl may support, such as file, are refused for the first URL and for redirect
  // targets.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // send follows redirects itself, with its own rules for methods and credentials.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // Otherwise a proxy's answer to CONNECT would reach on_header and be taken for the head of the
  // response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // curl's progress callback is off by default; without this line on_progress would not run and a
  // long upload would count as silence.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  if (!options.user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  }

  if (!options.address_overrides.empty()) {
    for (const auto& override : options.address_overrides) {
      bool is_v6 = false;
      // Called for is_v6 alone; create has already refused anything that is not an IP address.
      is_ip_literal(override.address, is_v6);
      const std::string address = is_v6 ? "[" + override.address + "]" : override.address;
      const std::string entry = override.host + ":" + std::to_string(override.port) + ":" + address;
      // curl copies the entry into the list, so the local string may go away.
      t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_RESOLVE, t.resolve_list);
  }
  // A proxy would resolve the name itself and bypass the override.
  if (options.direct || !options.address_overrides.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }

  const std::string& method = request.method;
  // A GET with a body takes the last branch: it is set up as a POST and then renamed by
  // CURLOPT_CUSTOMREQUEST.
  if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Also tells curl not to wait for a body, which a HEAD answer does not have even if it states
    // a length.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // POST, PUT and PATCH go this way even when empty, so that they are sent with a length of 0.
    if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.request_body.data());
      // The explicit size lets the body contain zero bytes, where curl would otherwise stop.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request_body.size()));
    }
    if (method != "POST") {
      // Changes just the method word of the request; how the body is handled was settled above.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  for (const auto& [name, value] : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // curl's own additions the caller did not ask for: a form content type for bodies and
  // "Expect: 100-continue" for large ones.
  if (find_header(request, "Content-Type") == nullptr) {
    t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  }
  if (find_header(request, "Expect") == nullptr) {
    t.header_list = curl_slist_append(t.header_list, "Expect:");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);

  if (curl_multi_add_handle(t.multi, easy) != CURLM_OK) {
    return error_of(HttpErrorKind::other, "could not start the HTTP request");
  }
  // curl may already have finished here, even with an error, after a short body. As long as the
  // head is complete the response is returned, and next_chunk reports the error after the pending
  // bytes.
  t.pump([&] { return t.head_done; });
  if (t.failure) {
    return *t.failure;
  }
  // The transfer ended before a final head arrived: either curl names the error, or it saw none
  // and the text below stands in.
  if (!t.head_done) {
    if (t.done && t.result != CURLE_OK) {
      return t.finished_error();
    }
    return error_of(HttpErrorKind::other, "the server closed the connection without a response");
  }

  char* effective = nullptr;
  std::string final_url = request.url;
  // The string belongs to the handle, so it is copied. send resolves a relative redirect target
  // against this URL.
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    final_url = effective;
  }
  const int status = t.status;
  HttpHeaders headers;
  for (auto& [name, value] : t.head_lines) {
    headers.add(std::move(name), std::move(value));
  }
  // The strings were moved out above. No new lines are added later, as on_header ignores what
  // follows a complete head.
  t.head_lines.clear();
  return HttpResponse(std::move(transfer), status, std::move(headers), std::move(final_url));
}

} // namespace quenbrix::net
