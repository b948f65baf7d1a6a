#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/app_manifest.h"

namespace quenbrix::linux_shell {

// The page's own origin: a scheme of the program's, served from memory.
inline constexpr const char* kAppScheme = "quenbrix";
inline constexpr const char* kAppOrigin = "quenbrix://app";
inline constexpr const char* kAppPageUrl = "quenbrix://app/index.html";

// Serves the embedded assets under the app origin, each with its media type and the
// page's content security policy.
void register_asset_scheme(WebKitWebContext* context, const AppManifest& manifest);

// The plain bytes of an asset as stored in the table.
Result<std::string> plain_bytes(const EmbeddedAsset& asset);

// "scheme://host[:port]" of an address; "" for one without a host (about:blank, data:).
std::string origin_of(std::string_view uri);

} // namespace quenbrix::linux_shell
