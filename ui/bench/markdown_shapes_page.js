// The Markdown step as the page runs it, and the library alone with the same options, for
// the shapes benchmark.
import { Marked, marked } from "marked";
import "../src/lib/markdown/index.js";

const plain = new Marked({ gfm: true, breaks: true });
globalThis.markdown_shapes = {
  ours: (text) => marked.parse(text),
  plain: (text) => plain.parse(text),
};
