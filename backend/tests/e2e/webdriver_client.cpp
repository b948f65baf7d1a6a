/*
 * Drives one browser window by turning each public call into an HTTP request to a WebDriver server
 * on the loopback address. The calls build a JSON body where one is needed and go through
 * `request`, which unwraps the answer's "value" or throws WebDriverError. `new_session` stores the
 * session id that `session_path` puts into later paths, so it has to succeed before scripts,
 * window calls or input are used. `ready` needs no session and can be polled while the driver
 * starts.
 */
#include "webdriver_client.h"

#include <curl/curl.h>

#include <memory>

namespace quenbrix::e2e {

namespace {

// libcurl may deliver one answer in several pieces, so each is appended. Returning a number other
// than the bytes received would make the transfer fail.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

Json WebDriverClient::request(const std::string& method, const std::string& path, const Json* body,
                              std::chrono::seconds timeout) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string answer;
  // libcurl keeps a pointer to the posted bytes instead of copying them, so this string has to
  // live until the transfer is over. The same goes for the header list.
  const std::string payload = body != nullptr ? body->dump() : std::string();
  std::unique_ptr<curl_slist, HeaderListFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8"));
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  // Keeps proxy settings from the environment from diverting requests meant for the local driver.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  if (body != nullptr) {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    throw WebDriverError(method + " " + path + ": " + curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // With exceptions off, bad JSON gives a discarded value. It is checked before the status, so an
  // HTTP error with a non-JSON body is reported as unreadable, with its text.
  Json parsed = Json::parse(answer, nullptr, false);
  if (parsed.is_discarded()) {
    throw WebDriverError(method + " " + path + ": unreadable answer " + answer);
  }
  if (status >= 400) {
    throw WebDriverError(method + " " + path + ": " + parsed["value"].dump());
  }
  return parsed["value"];
}

std::string WebDriverClient::session_path(const std::string& rest) const {
  if (session_.empty()) {
    throw WebDriverError("no session");
  }
  return "/session/" + session_ + rest;
}

bool WebDriverClient::ready() {
  try {
    // The short timeout keeps a polling caller responsive. A refused connection arrives as
    // WebDriverError and counts as not ready.
    return request("GET", "/status", nullptr, std::chrono::seconds(2)).value("ready", false);
  } catch (const WebDriverError&) {
    return false;
  }
}

void WebDriverClient::new_session(const Json& capabilities) {
  const Json body{{"capabilities", capabilities}};
  const Json value = request("POST", "/session", &body, std::chrono::seconds(60));
  // Assigned after the request has succeeded, so a refusal leaves the stored id as it was.
  session_ = value.at("sessionId").get<std::string>();
}

void WebDriverClient::delete_session() {
  if (session_.empty()) {
    return;
  }
  // The path is built before the id is cleared, since `session_path` throws on an empty id.
  // Clearing before the request means that a failed DELETE still throws, but a second call does
  // nothing.
  const std::string path = session_path("");
  session_.clear();
  request("DELETE", path, nullptr, std::chrono::seconds(20));
}

Json WebDriverClient::execute(const std::string& script, const Json& args) {
  const Json body{{"script", script}, {"args", args}};
  return request("POST", session_path("/execute/sync"), &body);
}

Json WebDriverClient::execute_async(const std::string& script, const Json& args) {
  const Json body{{"script", script}, {"args", args}};
  // The HTTP wait is the default 60 seconds, so a script timeout set longer than that is cut short
  // by the client.
  return request("POST", session_path("/execute/async"), &body);
}

void WebDriverClient::set_script_timeout(std::chrono::milliseconds timeout) {
  const Json body{{"script", timeout.count()}};
  request("POST", session_path("/timeouts"), &body);
}

std::string WebDriverClient::title() {
  return request("GET", session_path("/title"), nullptr).get<std::string>();
}

Json WebDriverClient::window_rect() {
  return request("GET", session_path("/window/rect"), nullptr);
}

Json WebDriverClient::set_window_rect(int width, int height) {
  const Json body{{"width", width}, {"height", height}};
  return request("POST", session_path("/window/rect"), &body);
}

void WebDriverClient::click_at(int x, int y) {
  // One pointer source whose steps run in order: jump to the point, press, release.
  const Json mouse{
      {"type", "pointer"},
      {"id", "mouse"},
      {"parameters", {{"pointerType", "mouse"}}},
      {"actions",
       Json::array(
           {{{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", x}, {"y", y}},
            {{"type", "pointerDown"}, {"button", 0}},
            {{"type", "pointerUp"}, {"button", 0}}})}};
  const Json body{{"actions", Json::array({mouse})}};
  request("POST", session_path("/actions"), &body);
}

void WebDriverClient::press_keys(const std::vector<std::string>& keys, bool shift) {
  Json actions = Json::array();
  if (shift) {
    // Shift goes down before the first key and up after the last. For one Tab the order is Shift
    // down, Tab down, Tab up, Shift up. The driver keeps input state between requests, so without
    // the final release Shift would stay held.
    actions.push_back({{"type", "keyDown"}, {"value", kShift}});
  }
  for (const std::string& key : keys) {
    actions.push_back({{"type", "keyDown"}, {"value", key}});
    actions.push_back({{"type", "keyUp"}, {"value", key}});
  }
  if (shift) {
    actions.push_back({{"type", "keyUp"}, {"value", kShift}});
  }
  const Json keyboard{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}};
  const Json body{{"actions", Json::array({keyboard})}};
  request("POST", session_path("/actions"), &body);
}

} // namespace quenbrix::e2e
