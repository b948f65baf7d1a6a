// Files picked in the composer become attachments: images as data URLs, documents as the
// text the back end extracts, anything else read as text, and refusals as error chips.
import { read_picked_file, refused_format_text } from "./file_reader.js";

const REFUSALS = {
  "image too large": "image too large (max 6 MB)",
  "document too large": "document too large (max 20 MB)",
  "text too large": "file too large (max 400 KB)",
  binary: "not a readable text file",
};

function error(name, why) {
  return { kind: "error", name: name + " — " + why };
}

// The chip for what became of one file.
export function attachment_of(file, outcome) {
  const name = file.name;
  switch (outcome.kind) {
    case "image":
      return { kind: "image", name, dataUrl: outcome.dataUrl };
    case "text":
      return { kind: "text", name, content: outcome.content };
    case "refused":
      return outcome.reason === "format"
        ? { kind: "error", name: refused_format_text(file) }
        : error(name, REFUSALS[outcome.reason] ?? "could not read");
    default:
      return error(name, outcome.stage === "extract" ? outcome.error : "could not read");
  }
}

export async function read_attachment(file) {
  return attachment_of(file, await read_picked_file(file));
}

// Hands `add` one attachment per file, in order, each file handled before the next.
export async function read_attachments(files, add) {
  for (const file of Array.from(files ?? [])) {
    add(await read_attachment(file));
  }
}
