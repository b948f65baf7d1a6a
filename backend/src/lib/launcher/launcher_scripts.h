#pragma once

#include <string_view>

// The shell scripts of the dudavi-zuz set-up, carried in the program byte for byte (LF line
// ends). Their sources are launcher/scripts/*.sh; the build places the launcher into the
// installer and turns both into the arrays behind these functions.
namespace quenbrix::launcher {

// The installer as it is written and run, the launcher inside its here-document.
std::string_view installer_script();

// The launcher that the installer writes to ~/.local/bin/dudavi-zuz.
std::string_view launcher_script();

} // namespace quenbrix::launcher
