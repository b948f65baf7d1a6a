// A reply as the chat draws it: its segments, each prose segment with its rendered blocks.
import { render_markdown_blocks } from "./markdown.js";
import { split_segments } from "./markup.js";

export function reply_segments(text) {
  const segments = split_segments(text);
  const last = segments.length - 1;
  return segments.map((segment, i) =>
    segment.type === "text"
      ? {
          ...segment,
          blocks:
            segment.content.trim() === "" ? [] : render_markdown_blocks(segment.content, i === last),
        }
      : segment,
  );
}
