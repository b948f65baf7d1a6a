#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/embedded_assets.h"

// Who the program is, its one window, the policy its page runs under, what the page may
// ask of the shell's plugins, and the page itself. Built once at start-up; never changes.
namespace quenbrix {

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string url; // a page of the embedded assets
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool create = true;
};

struct WindowIcon {
  std::span<const unsigned char> png; // square, 8-bit RGBA
  int width = 0;
  int height = 0;
};

struct AppManifest {
  AppIdentity identity;
  WindowConfig window;
  std::string content_security_policy;
  // Plugin commands the page may call ("plugin:dialog|open", …); the program's own
  // commands need no grant.
  std::vector<std::string> granted_plugin_commands;
  // Patterns an address must match before the opener opens it ("https://*").
  std::vector<std::string> opener_scope;
  EmbeddedAssets assets;
  WindowIcon icon; // the 32 × 32 one
  // The icon at every size of the icon theme that the window's icon property takes (16 to
  // 256), smallest first, so the desktop picks a sharp one for the task switcher and the
  // dock rather than scaling up 32 pixels.
  std::vector<WindowIcon> window_icons;
};

// The policy the page is served with; the development one also lets the page reach the
// development server at `server_origin` ("http://host:port"): its live-reload socket and
// the server itself.
std::string content_security_policy();
std::string
development_content_security_policy(std::string_view server_origin = "http://localhost:1420");

// Checks what is compiled in and puts the manifest together. `icons` holds the window icon
// as PNG files keyed "/{n}x{n}.png". Fails when the asset table has no page, when an icon
// is not an n × n bitmap of 8-bit RGBA pixels as its key says, when the icons hold more
// pixels than the window's icon property takes, or when the 32 × 32 one is missing.
Result<AppManifest> build_app_manifest(EmbeddedAssets assets, EmbeddedAssets icons);

} // namespace quenbrix
