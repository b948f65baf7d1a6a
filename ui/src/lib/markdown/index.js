// The Markdown step: a reply's prose to safe HTML, whole or block by block (or a long block's
// HTML parsed, to be sanitized as it grows into the page), and the pieces a long block is
// drawn in. The other modules beside this one bound what the Markdown library costs on
// hostile shapes of text; the rest of the page needs none of them.
export { begin_piece, render_markdown, render_piece, split_markdown_blocks } from "./markdown.js";
export { sanitize, sanitizing_tree } from "./sanitizing.js";
export { PIECE_LENGTH, live_pieces } from "./live_pieces.js";
export { finished_pieces, whole } from "./finished_pieces.js";
