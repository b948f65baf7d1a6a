// The project editor's side of picked files and of saving: its own wording of the shared
// reader's refusals, and the record it hands back.
import { read_picked_file, refused_format_text } from "./file_reader.js";

export const PROJECT_IMAGE_REFUSAL =
  "Project files are text or documents for now — images aren't supported here yet.";

// The error paragraph's text for a file that is not added; none for one that is.
export function project_file_error(file, outcome) {
  const name = file.name;
  if (outcome.kind === "failed") {
    return `Could not read ${name}: ${outcome.error}`;
  }
  if (outcome.kind !== "refused") {
    return null;
  }
  switch (outcome.reason) {
    case "image":
      return PROJECT_IMAGE_REFUSAL;
    case "document too large":
      return `${name} is too large (max 20 MB).`;
    case "text too large":
      return `${name} is too large (max 400 KB).`;
    case "format":
      return refused_format_text(file);
    default:
      return `${name} isn't a readable text file.`;
  }
}

// Reads the files one after another: each read one goes to `add` as {name, content}, each
// refusal replaces the error shown, so a batch ends showing its last one.
export async function add_project_files(files, { add, set_error }) {
  set_error("");
  for (const file of Array.from(files ?? [])) {
    const outcome = await read_picked_file(file, { images: false });
    const error = project_file_error(file, outcome);
    if (error === null) {
      add({ name: file.name, content: outcome.content });
    } else {
      set_error(error);
    }
  }
}

// The record "Save" hands back: the given one with the edited fields, trimmed.
export function project_to_save(project, { name, instructions, files }, now = new Date()) {
  return {
    ...project,
    name: name.trim() || "Untitled project",
    instructions: instructions.trim(),
    files: files.map((file) => ({ name: file.name, content: file.content })),
    updated_at: now.toISOString(),
  };
}
