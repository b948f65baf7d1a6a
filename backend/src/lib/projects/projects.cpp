/*
 * Keeps projects as one JSON file each in the data folder and answers the page's list, get, save
 * and delete commands. An id becomes a file name, then a path; the file is read as UTF-8 text and
 * parsed through the record schemas. Two ids can yield one file name, so the id recorded inside
 * the file decides whose project it is, and load, list, save and delete check it. Save and delete
 * hold the path's lock from that check to the change, while load and list take no lock here.
 */
#include "projects/projects.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "storage/atomic_write.h"
#include "storage/data_dir.h"
#include "storage/file_error.h"
#include "storage/path_locks.h"
#include "storage/safe_id.h"
#include "storage/text_file.h"
#include "text/unicode_text.h"
#include "json/json_writer.h"

namespace quenbrix {

// Built once, on the first call, and shared by later ones. Only the name is declared required.
const json::RecordSchema<ProjectFile>& json::RecordTraits<ProjectFile>::schema() {
  static const RecordSchema<ProjectFile> schema{"ProjectFile",
                                                {
                                                    required_field("name", &ProjectFile::name),
                                                    field("content", &ProjectFile::content),
                                                }};
  return schema;
}

const json::RecordSchema<Project>& json::RecordTraits<Project>::schema() {
  static const RecordSchema<Project> schema{"Project",
                                            {
                                                required_field("id", &Project::id),
                                                required_field("name", &Project::name),
                                                field("instructions", &Project::instructions),
                                                field("files", &Project::files),
                                                field("created_at", &Project::created_at),
                                                field("updated_at", &Project::updated_at),
                                            }};
  return schema;
}

const json::RecordSchema<ProjectSummary>& json::RecordTraits<ProjectSummary>::schema() {
  static const RecordSchema<ProjectSummary> schema{
      "ProjectSummary",
      {
          required_field("id", &ProjectSummary::id),
          required_field("name", &ProjectSummary::name),
          required_field("updated_at", &ProjectSummary::updated_at),
      }};
  return schema;
}

namespace {

// The whole file as UTF-8 text, or the reason it cannot be had.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  Result<std::string> bytes = read_file_bytes(path);
  if (!bytes) {
    return bytes;
  }
  // Checked before parsing, so damaged bytes are reported as such and not as a JSON error.
  if (!text::is_valid_utf8(*bytes)) {
    return fail("stream did not contain valid UTF-8");
  }
  return bytes;
}

Result<Project> read_project_file(const std::filesystem::path& path) {
  Result<std::string> text = read_text_file(path);
  if (!text) {
    return text.failure();
  }
  return json::read_text<Project>(*text);
}

// "json" after the last dot, exactly; a name whose only dot leads it has no extension.
bool has_json_extension(const std::string& name) {
  // In "c1.json" the last dot is at 2 and "json" follows it. "c1.json.bak" leaves "bak", and
  // ".json" has its dot at 0, so both are refused.
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 &&
         name.compare(dot + 1, std::string::npos, "json") == 0;
}

} // namespace

Result<std::filesystem::path> projects_dir(const AppHandle& app) {
  Result<std::filesystem::path> folder = app_data_path(app, "projects");
  if (!folder) {
    return folder;
  }
  // Creating the folder here lets the first list find an empty folder instead of failing.
  if (Status created = create_folder(*folder); !created) {
    return created.failure();
  }
  return folder;
}

Result<std::string> project_file_name(const std::string& id) {
  Result<std::string> safe = safe_id(id);
  if (!safe) {
    return safe;
  }
  return *safe + ".json";
}

Result<std::filesystem::path> project_path(const AppHandle& app, const std::string& id) {
  Result<std::string> name = project_file_name(id);
  if (!name) {
    return name.failure();
  }
  Result<std::filesystem::path> folder = projects_dir(app);
  if (!folder) {
    return folder;
  }
  return *folder / *name;
}

Result<Project> load_project(const AppHandle& app, const std::string& id) {
  Result<std::filesystem::path> path = project_path(app, id);
  if (!path) {
    return path.failure();
  }
  Result<Project> project = read_project_file(*path);
  // Ids that share a file name ("c.1", "c1") are two projects; the file holds only the one
  // whose id it records, and the other is not stored.
  if (project && project->id != id) {
    // Answers with the system's text for a missing file, because nothing is stored for this id.
    return fail(describe_errno(ENOENT));
  }
  return project;
}

Result<std::vector<ProjectSummary>> list_projects(const AppHandle& app) {
  Result<std::filesystem::path> folder = projects_dir(app);
  if (!folder) {
    return folder.failure();
  }
  std::error_code error;
  std::filesystem::directory_iterator entries(*folder, error);
  if (error) {
    return fail(describe_file_error(error));
  }
  std::vector<ProjectSummary> summaries;
  // A failed step turns the iterator into the end iterator, so the loop stops by itself and
  // `error` has to be checked after it.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    if (!has_json_extension(path.filename().string())) {
      continue;
    }
    Result<Project> project = read_project_file(path);
    // One damaged file must not hide the remaining projects, so it is passed over without a
    // failure.
    if (!project) {
      continue;
    }
    // A copy under another name (a backup, a sync tool's conflict copy) is not a second
    // project of that id: only the file the id names counts.
    const Result<std::string> own_name = project_file_name(project->id);
    // A file "c1 copy.json" that records the id "c1" does not match "c1.json" and is skipped. A
    // "c1.json" that records "c.1" is kept, since that id gives the same name.
    if (!own_name || *own_name != path.filename().string()) {
      continue;
    }
    summaries.push_back({project->id, project->name, project->updated_at});
  }
  // A failed step ends the walk; what was read before it is not answered.
  if (error) {
    return fail(describe_file_error(error));
  }
  // Times are compared as text, character by character, so "9" is listed before "10". The order is
  // newest first only while the texts sort the way their times do.
  std::stable_sort(
      summaries.begin(), summaries.end(),
      [](const ProjectSummary& a, const ProjectSummary& b) { return a.updated_at > b.updated_at; });
  return summaries;
}

// Ids such as "a.b" and "ab" name one file. A file that holds another id's project is not
// this id's to replace or remove.
bool holds_other_project(const std::filesystem::path& path, const std::string& id) {
  // A missing or unreadable file gives false, as it names no other owner. This lets a first save
  // create the file, and lets a damaged one be replaced or removed.
  Result<Project> stored = read_project_file(path);
  return stored && stored->id != id;
}

Status save_project(const AppHandle& app, const Project& project) {
  Result<std::filesystem::path> path = project_path(app, project.id);
  if (!path) {
    return path.failure();
  }
  // Taken before the owner check and held through the write, so that no other holder of this lock
  // can store a different project there in between.
  const std::unique_lock lock = lock_store(*path);
  if (holds_other_project(*path, project.id)) {
    return fail("another project is stored under the file name " + path->filename().string());
  }
  return write_atomic(*path, json::write_record_pretty(project));
}

Status delete_project(const AppHandle& app, const std::string& id) {
  Result<std::filesystem::path> path = project_path(app, id);
  if (!path) {
    return path.failure();
  }
  const std::unique_lock lock = lock_store(*path);
  if (holds_other_project(*path, id)) {
    // Reported as success: nothing is stored for this id, which is the state the caller asked for.
    return {};
  }
  std::error_code error;
  std::filesystem::remove(*path, error);
  // A file that is already gone also leaves the wanted state, so only other errors are reported.
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail(describe_file_error(error));
  }
  return {};
}

CommandAnswer list_projects_command(const CommandArgs&, CommandEnv& env) {
  Result<std::vector<ProjectSummary>> summaries = list_projects(*env.app);
  if (!summaries) {
    return summaries.failure();
  }
  return json::encode(*summaries);
}

CommandAnswer get_project_command(const CommandArgs& args, CommandEnv& env) {
  // A project that cannot be loaded is a failure here, not a null answer.
  Result<Project> project = load_project(*env.app, args.string("id"));
  if (!project) {
    return project.failure();
  }
  return json::encode(*project);
}

CommandAnswer save_project_command(const CommandArgs& args, CommandEnv& env) {
  // The id inside the sent project alone picks the file; there is no separate id argument that
  // could disagree with it.
  if (Status saved = save_project(*env.app, args.record<Project>("project")); !saved) {
    return saved.failure();
  }
  // Success carries no data, so the answer is JSON null.
  return json::OrderedJson(nullptr);
}

CommandAnswer delete_project_command(const CommandArgs& args, CommandEnv& env) {
  if (Status deleted = delete_project(*env.app, args.string("id")); !deleted) {
    return deleted.failure();
  }
  return json::OrderedJson(nullptr);
}

} // namespace quenbrix
