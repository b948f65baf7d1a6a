// The Markdown step: a reply's prose to safe HTML, whole or block by block (or a long block's
// HTML parsed, to be sanitized as it grows into the page), and the pieces a long block is
// drawn in. The other modules beside this one bound what the Markdown library costs on
// hostile shapes of text; the rest of the page needs none of them.
//
// The rendering and the sanitizer sit in a script chunk of their own, read when the first
// thread is drawn (load_markdown): a window that shows no reply does not keep them.
export { PIECE_LENGTH, live_pieces } from "./live_pieces.js";
export { finished_pieces, whole } from "./finished_pieces.js";

let engine = null;
let loading = null;

// Settles once the rendering below can be called; a failed read can be tried again. The
// sanitizer is read first, in a task of its own, so that neither read holds the window for
// the time of both.
export function load_markdown() {
  loading ??= import("./sanitizing.js")
    .then(() => import("./engine.js"))
    .then(
      (loaded) => {
        engine = loaded;
      },
      (error) => {
        loading = null;
        throw error;
      },
    );
  return loading;
}

// Starts the read without waiting for it, unless one is under way or done: for the first
// signs that a thread is coming. Whoever draws waits for load_markdown and reports a failure.
export function start_loading_markdown() {
  if (loading === null) {
    load_markdown().catch(() => {});
  }
}

export const markdown_loaded = () => engine !== null;

function loaded() {
  if (engine === null) {
    throw new Error("Markdown is rendered before load_markdown() has settled");
  }
  return engine;
}

export const begin_piece = (text) => loaded().begin_piece(text);
export const render_markdown = (text) => loaded().render_markdown(text);
export const render_piece = (text) => loaded().render_piece(text);
export const split_markdown_blocks = (text) => loaded().split_markdown_blocks(text);
export const sanitize = (html) => loaded().sanitize(html);
export const sanitizing_tree = (html, part_size) => loaded().sanitizing_tree(html, part_size);
