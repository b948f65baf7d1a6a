#pragma once

#include "shell/embedded_assets.h"

// Generated at build time by tools/embed_assets from the built page and the icon folder.
namespace quenbrix {

EmbeddedAssets embedded_page_assets();
// One entry: the 32 × 32 window icon, stored as it is (a PNG).
EmbeddedAssets embedded_window_icon();

} // namespace quenbrix
