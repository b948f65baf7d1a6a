// Reads one picked file for the composer or the project editor: images as data URLs,
// documents as the text the back end extracts, anything else as text. It answers what
// became of the file, not a text for the user: each place words its own refusals.
import { invoke } from "../bridge/index.js";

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

export function is_image_file(file) {
  return String(file.type ?? "").startsWith("image/");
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

// The outcomes:
//   { kind: "image", dataUrl }          { kind: "text", content }
//   { kind: "refused", reason }         reason: "image", "image too large",
//                                       "document too large", "format", "text too large",
//                                       "binary"
//   { kind: "failed", stage, error }    stage: "read" (the file) or "extract" (the back end)
// With `images` false an image is refused before anything is read.
export async function read_picked_file(file, { images = true } = {}) {
  try {
    if (is_image_file(file)) {
      if (!images) {
        return { kind: "refused", reason: "image" };
      }
      if (file.size > MAX_IMAGE_BYTES) {
        return { kind: "refused", reason: "image too large" };
      }
      return { kind: "image", dataUrl: await read_file_as(file, "data URL") };
    }
    if (is_document_file(file)) {
      if (file.size > MAX_DOCUMENT_BYTES) {
        return { kind: "refused", reason: "document too large" };
      }
      return await read_document(file);
    }
    if (is_refused_format(file)) {
      return { kind: "refused", reason: "format" };
    }
    if (file.size > MAX_TEXT_BYTES) {
      return { kind: "refused", reason: "text too large" };
    }
    const text = await read_file_as(file, "text");
    if (looks_binary(text)) {
      return { kind: "refused", reason: "binary" };
    }
    return { kind: "text", content: text };
  } catch (error) {
    return { kind: "failed", stage: "read", error: String(error) };
  }
}

// A file that cannot be read fails at reading; the extractor's refusal is its own.
async function read_document(file) {
  const url = await read_file_as(file, "data URL");
  try {
    const content = await invoke("extract_document", {
      name: file.name,
      dataBase64: base64_of(url),
    });
    return { kind: "text", content: String(content ?? "") };
  } catch (failure) {
    return { kind: "failed", stage: "extract", error: String(failure) };
  }
}
