// What needs the Markdown library and the sanitizer, read on first use (index.js): the page
// shows no reply before it has a message to draw, and both hold several megabytes of the web
// process once run.
export { begin_piece, render_markdown, render_piece, split_markdown_blocks } from "./markdown.js";
export { sanitize, sanitizing_tree } from "./sanitizing.js";
