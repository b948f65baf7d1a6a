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

// A closed block: three backticks, a fence line, a line feed (maybe after a carriage
// return), the shortest body, and the next three backticks wherever they stand.
const CLOSED_BLOCK = /```([^\n]*?)\r?\n([\s\S]*?)```/g;
const OPENED_BLOCK = /```([^\n]*?)\r?\n/;

export function split_segments(text) {
  const source = strip_reasoning_markup(text);
  const segments = [];
  let last = 0;
  CLOSED_BLOCK.lastIndex = 0;
  for (let match; (match = CLOSED_BLOCK.exec(source)) !== null; ) {
    if (match.index > last) {
      segments.push({ type: "text", content: source.slice(last, match.index) });
    }
    segments.push({ type: "artifact", ...fence_parts(match[1]), code: match[2], pending: false });
    last = match.index + match[0].length;
  }
  const rest = source.slice(last);
  if (rest === "") {
    return segments;
  }
  const opened = OPENED_BLOCK.exec(rest);
  if (opened) {
    if (opened.index > 0) {
      segments.push({ type: "text", content: rest.slice(0, opened.index) });
    }
    segments.push({
      type: "artifact",
      ...fence_parts(opened[1]),
      code: rest.slice(opened.index + opened[0].length),
      pending: true,
    });
  } else {
    segments.push({ type: "text", content: rest });
  }
  return segments;
}

export function has_visible_content(segments) {
  return segments.some((s) => s.type === "artifact" || s.content.trim() !== "");
}
