#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "command/command_body.h"
#include "core/result.h"
#include "host/app_handle.h"
#include "json/strict_reader.h"

namespace quenbrix {

// One reference file of a project: its text only.
struct ProjectFile {
  std::string name;
  std::string content;
};

// A project as the page edits it. The times are the page's own texts; the store never
// interprets them.
struct Project {
  std::string id;
  std::string name;
  std::string instructions;
  std::vector<ProjectFile> files;
  std::string created_at;
  std::string updated_at;
};

// One entry of the project list.
struct ProjectSummary {
  std::string id;
  std::string name;
  std::string updated_at;
};

// The "projects" folder of the data folder, created with its parents at every call.
Result<std::filesystem::path> projects_dir(const AppHandle& app);

// The file name a project id is stored under: the id's ASCII letters, digits, "_" and "-",
// in order, followed by ".json"; every other character is dropped, and an id with none of
// those is refused with "invalid id". Ids that differ only in dropped characters ("a.b",
// "ab") name one file: save_project then refuses to replace, and delete_project leaves, a
// file that holds the other id's project.
Result<std::string> project_file_name(const std::string& id);

// The project's file in the projects folder. The id is checked before the folder is located.
Result<std::filesystem::path> project_path(const AppHandle& app, const std::string& id);

Result<Project> load_project(const AppHandle& app, const std::string& id);

// Every readable project file of the folder that is named after the id it holds, newest
// `updated_at` first; equal times keep the folder's order. Unreadable or malformed files,
// and copies under other names, are left out.
Result<std::vector<ProjectSummary>> list_projects(const AppHandle& app);

// Stores the project exactly as sent, replacing the file of the same id.
Status save_project(const AppHandle& app, const Project& project);

// Removes the project's file; a file already missing is no error.
Status delete_project(const AppHandle& app, const std::string& id);

CommandAnswer list_projects_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer get_project_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer save_project_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer delete_project_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix

template <> struct quenbrix::json::RecordTraits<quenbrix::ProjectFile> {
  static const RecordSchema<ProjectFile>& schema();
};
template <> struct quenbrix::json::RecordTraits<quenbrix::Project> {
  static const RecordSchema<Project>& schema();
};
template <> struct quenbrix::json::RecordTraits<quenbrix::ProjectSummary> {
  static const RecordSchema<ProjectSummary>& schema();
};
