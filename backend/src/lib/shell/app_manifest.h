#pragma once

#include <span>
#include <string>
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
  std::span<const unsigned char> png; // 32 × 32, 8-bit RGBA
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
  WindowIcon icon;
};

// The policy the page is served with; the development one also lets the page reach the
// development server on port 1420.
std::string content_security_policy();
std::string development_content_security_policy();

// Checks what is compiled in and puts the manifest together. Fails when the asset table
// has no page or the icon is not the expected bitmap.
Result<AppManifest> build_app_manifest(EmbeddedAssets assets,
                                       std::span<const unsigned char> icon_png);

} // namespace quenbrix
