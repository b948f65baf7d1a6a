// Files picked in the composer become attachments: images as data URLs, documents as the
// text the back end extracts, anything else read as text, and refusals as error chips.
import { invoke } from "./bridge.js";

export const MAX_IMAGE_BYTES = 6 * 1024 * 1024;
export const MAX_DOCUMENT_BYTES = 20 * 1024 * 1024;
export const MAX_TEXT_BYTES = 400 * 1024;

export function read_file_as(file, form) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    if (form === "data URL") {
      reader.readAsDataURL(file);
    } else {
      reader.readAsText(file);
    }
  });
}

export function looks_binary(text) {
  const head = text.slice(0, 4096);
  return head.includes("\u0000") || head.includes("\uFFFD");
}

export function is_document_file(file) {
  return /\.(pdf|docx|odt)$/i.test(file.name);
}

export function is_refused_format(file) {
  return /\.(doc|rtf|pages|xls|xlsx|ppt|pptx)$/i.test(file.name);
}

export function refused_format_text(file) {
  return /\.doc$/i.test(file.name)
    ? file.name + " — old Word format; re-save it as .docx and try again"
    : file.name + " — this format isn't supported (PDF, .docx and .odt are)";
}

function base64_of(data_url) {
  const comma = data_url.indexOf(",");
  return comma < 0 ? "" : data_url.slice(comma + 1);
}

function error(name, why) {
  return { kind: "error", name: name + " — " + why };
}

export async function read_attachment(file) {
  const name = file.name;
  try {
    if (String(file.type ?? "").startsWith("image/")) {
      if (file.size > MAX_IMAGE_BYTES) {
        return error(name, "image too large (max 6 MB)");
      }
      return { kind: "image", name, dataUrl: await read_file_as(file, "data URL") };
    }
    if (is_document_file(file)) {
      if (file.size > MAX_DOCUMENT_BYTES) {
        return error(name, "document too large (max 20 MB)");
      }
      // A file that cannot be read is "could not read"; the extractor's refusal is its own.
      const url = await read_file_as(file, "data URL");
      try {
        const content = await invoke("extract_document", { name, dataBase64: base64_of(url) });
        return { kind: "text", name, content };
      } catch (failure) {
        return error(name, String(failure));
      }
    }
    if (is_refused_format(file)) {
      return { kind: "error", name: refused_format_text(file) };
    }
    if (file.size > MAX_TEXT_BYTES) {
      return error(name, "file too large (max 400 KB)");
    }
    const text = await read_file_as(file, "text");
    if (looks_binary(text)) {
      return error(name, "not a readable text file");
    }
    return { kind: "text", name, content: text };
  } catch {
    return error(name, "could not read");
  }
}

// Appends one attachment per file, in order, each file handled before the next.
export async function read_attachments(files, pending) {
  for (const file of Array.from(files ?? [])) {
    pending.push(await read_attachment(file));
  }
}
