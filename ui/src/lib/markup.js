// Raw model text to what the chat shows: reasoning and tool-call markup removed, and the
// text cut into prose and fenced code blocks (artifacts).

const OPEN_THINK = "<think>";
const CLOSE_THINK = "</think>";
const TOOL_CALL = "<tool_call>";

export function strip_reasoning_markup(text) {
  let rest = String(text ?? "");
  let out = "";
  // Closed reasoning spans go; an unclosed one hides everything after it.
  for (;;) {
    const open = rest.indexOf(OPEN_THINK);
    if (open < 0) {
      out += rest;
      break;
    }
    const close = rest.indexOf(CLOSE_THINK, open + OPEN_THINK.length);
    if (close < 0) {
      out += rest.slice(0, open);
      break;
    }
    out += rest.slice(0, open);
    rest = rest.slice(close + CLOSE_THINK.length);
  }
  const call = out.indexOf(TOOL_CALL);
  if (call >= 0) {
    out = out.slice(0, call);
  }
  return out.includes(CLOSE_THINK) ? out.split(CLOSE_THINK).join("") : out;
}

function fence_parts(fence_line) {
  const line = fence_line.trim();
  if (line === "") {
    return { lang: "text", title: "" };
  }
  const space = line.indexOf(" ");
  if (space < 0) {
    return { lang: line.toLowerCase(), title: "" };
  }
  return { lang: line.slice(0, space).toLowerCase(), title: line.slice(space + 1).trim() };
}

const FENCE = "```";

// The fence that opens at the first three backticks at or after `from`: a fence line, then a
// line feed (maybe after a carriage return). Null when no line feed follows, and then none
// follows any later backticks either.
function next_fence(source, from) {
  const at = source.indexOf(FENCE, from);
  if (at < 0) {
    return null;
  }
  const feed = source.indexOf("\n", at + FENCE.length);
  if (feed < 0) {
    return null;
  }
  const line_end = source[feed - 1] === "\r" && feed - 1 >= at + FENCE.length ? feed - 1 : feed;
  return { at, line: source.slice(at + FENCE.length, line_end), body: feed + 1 };
}

// A closed block: three backticks, a fence line, a line feed (maybe after a carriage
// return), the shortest body, and the next three backticks wherever they stand. Found with
// plain searches, so that text full of backticks costs one pass, not one per backtick.
export function split_segments(text) {
  const source = strip_reasoning_markup(text);
  const segments = [];
  let last = 0;
  for (let fence; (fence = next_fence(source, last)) !== null; ) {
    const close = source.indexOf(FENCE, fence.body);
    if (fence.at > last) {
      segments.push({ type: "text", content: source.slice(last, fence.at) });
    }
    const code = source.slice(fence.body, close < 0 ? source.length : close);
    segments.push({ type: "artifact", ...fence_parts(fence.line), code, pending: close < 0 });
    last = close < 0 ? source.length : close + FENCE.length;
  }
  if (last < source.length) {
    segments.push({ type: "text", content: source.slice(last) });
  }
  return segments;
}

export function has_visible_content(segments) {
  return segments.some((s) => s.type === "artifact" || s.content.trim() !== "");
}
