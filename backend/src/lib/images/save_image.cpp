/*
 * Turns a data URL back into bytes and writes them to a path, with the command wrapping that one
 * function and answering null on success. Decoding finishes before the path is touched, so text
 * that fails to decode leaves an existing file as it was.
 */
#include "images/save_image.h"

#include "storage/text_file.h"
#include "text/base64.h"

namespace quenbrix::images {

Status save_image(std::string_view data_url, const std::filesystem::path& path) {
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) {
    return fail("Not a data URL");
  }
  // What stands before the comma is the page's own label; only the data counts.
  const Result<std::string> bytes = text::base64_decode(data_url.substr(comma + 1));
  if (!bytes) {
    return fail("Could not decode the image: " + bytes.error());
  }
  if (Status written = write_file_bytes(path, *bytes); !written) {
    return fail("Could not save the image: " + written.error());
  }
  return {};
}

CommandAnswer save_image_command(const CommandArgs& args, CommandEnv&) {
  if (Status saved = save_image(args.string("dataUrl"), args.string("path")); !saved) {
    return saved.failure();
  }
  return json::OrderedJson(nullptr);
}

} // namespace quenbrix::images
