#pragma once

#include "shell/embedded_assets.h"

// Generated at build time by tools/embed_assets from the built page and the icon folder.
namespace quenbrix {

EmbeddedAssets embedded_page_assets();
// The window icon at every size of the icon theme, stored as they are (PNG files keyed
// "/{n}x{n}.png").
EmbeddedAssets embedded_window_icons();

} // namespace quenbrix
