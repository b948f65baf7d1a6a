#pragma once

#include <filesystem>
#include <string_view>

#include "command/command_args.h"
#include "command/command_body.h"
#include "core/result.h"

// Writes a generated picture, kept by the page as a data URL, to the file the user chose.
namespace quenbrix::images {

// Decodes the base64 after the first comma and only then writes the file, created or
// truncated in place (not replaced atomically).
Status save_image(std::string_view data_url, const std::filesystem::path& path);

CommandAnswer save_image_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix::images
