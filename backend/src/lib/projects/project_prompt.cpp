/*
 * Builds the text a project adds to a chat's system message. The project is loaded by id, then its
 * trimmed instructions and non-blank files are joined into one string. A failed load and an empty
 * result both come back as nullopt, so the caller has no error to handle.
 */
#include "projects/project_prompt.h"

#include "projects/projects.h"
#include "text/unicode_text.h"

namespace quenbrix {

namespace {

std::optional<std::string> project_prompt_text(const Project& project) {
  std::string block;
  const std::string_view instructions = text::trim_view(project.instructions);
  if (!instructions.empty()) {
    block += "You are working within the user's project \"";
    block += project.name;
    block += "\". Follow these project instructions:\n";
    block += instructions;
  }
  bool files_started = false;
  for (const ProjectFile& file : project.files) {
    // Trimming only decides whether the file counts; its content is added as stored, outer
    // whitespace included.
    if (text::trim_view(file.content).empty()) {
      continue;
    }
    if (!files_started) {
      // With blank instructions the file section opens the block, so no separator goes before it.
      if (!block.empty()) {
        block += "\n\n";
      }
      block += "The following project files are provided as reference material. Use them when "
               "relevant:\n";
      files_started = true;
    }
    block += "\n--- ";
    block += file.name;
    block += " ---\n";
    block += file.content;
    block += "\n";
  }
  if (block.empty()) {
    return std::nullopt;
  }
  return block;
}

} // namespace

std::optional<std::string> project_prompt_block(const AppHandle& app,
                                                const std::string& project_id) {
  Result<Project> project = load_project(app, project_id);
  if (!project) {
    return std::nullopt;
  }
  return project_prompt_text(*project);
}

} // namespace quenbrix
