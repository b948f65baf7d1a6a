#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// A small W3C WebDriver client over HTTP, enough to drive one window.
namespace quenbrix::e2e {

using Json = nlohmann::json;

struct WebDriverError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class WebDriverClient {
public:
  explicit WebDriverClient(int port) : port_(port) {}

  // True once the driver answers its status query.
  bool ready();
  // Starts a session with these capabilities; throws WebDriverError on refusal.
  void new_session(const Json& capabilities);
  void delete_session();
  bool has_session() const { return !session_.empty(); }

  Json execute(const std::string& script, const Json& args = Json::array());
  // The script gets a callback as its last argument and ends by calling it.
  Json execute_async(const std::string& script, const Json& args = Json::array());
  void set_script_timeout(std::chrono::milliseconds timeout);
  std::string title();
  Json window_rect();
  Json set_window_rect(int width, int height);
  // Moves the mouse to the point of the page's viewport and clicks its left button there, as
  // a user would: the element under the point gets the click.
  void click_at(int x, int y);
  // Presses and releases each key in turn on the keyboard, as a user would (a WebDriver key:
  // a character, or a special key such as kTab); with shift held throughout when asked.
  void press_keys(const std::vector<std::string>& keys, bool shift = false);

  static constexpr const char* kTab = "\uE004";
  static constexpr const char* kEnter = "\uE007";
  static constexpr const char* kEscape = "\uE00C";
  static constexpr const char* kShift = "\uE008";

private:
  Json request(const std::string& method, const std::string& path, const Json* body,
               std::chrono::seconds timeout = std::chrono::seconds(60));
  std::string session_path(const std::string& rest) const;

  int port_;
  std::string session_;
};

} // namespace quenbrix::e2e
