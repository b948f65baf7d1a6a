// Shows an image given as a data URL. The web view parses a source URL whole, on the page's
// thread, when it is set (about 7 ms a megabyte), so a conversation of forty large images held
// the window for a third of a second as it opened. A long one is shown from a blob URL of its
// decoded bytes instead, made for the element and revoked with it.
const LONG_DATA_URL = 64 * 1024;
const BASE64_DATA_URL = /^data:([^;,]*)((?:;[^;,]*)*);base64,/i;

function decoded(base64) {
  if (typeof Uint8Array.fromBase64 === "function") {
    return Uint8Array.fromBase64(base64);
  }
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) {
    bytes[i] = text.charCodeAt(i);
  }
  return bytes;
}

// A blob URL holding what `data_url` holds, or null where it is short, not base64, or does not
// decode (the web view then reads it as it would have).
function blob_url_of(data_url) {
  if (typeof data_url !== "string" || data_url.length < LONG_DATA_URL) {
    return null;
  }
  if (typeof URL.createObjectURL !== "function") {
    return null;
  }
  const header = BASE64_DATA_URL.exec(data_url.slice(0, 256));
  if (header === null) {
    return null;
  }
  try {
    const bytes = decoded(data_url.slice(header[0].length));
    return URL.createObjectURL(new Blob([bytes], { type: header[1] || "text/plain" }));
  } catch {
    return null;
  }
}

// The action for an <img>: `use:image_source={data_url}`.
export function image_source(node, data_url) {
  let blob_url = null;
  let shown;
  const show = (source) => {
    if (source === shown) {
      return;
    }
    shown = source;
    if (blob_url !== null) {
      URL.revokeObjectURL(blob_url);
    }
    blob_url = blob_url_of(source);
    if (blob_url !== null) {
      node.src = blob_url;
    } else if (source == null) {
      node.removeAttribute("src");
    } else {
      node.src = source;
    }
  };
  show(data_url);
  return {
    update: show,
    destroy() {
      if (blob_url !== null) {
        URL.revokeObjectURL(blob_url);
      }
    },
  };
}
