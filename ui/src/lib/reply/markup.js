// Raw model text to what the chat shows: reasoning and tool-call markup removed, and the
// text cut into prose and fenced code blocks (artifacts).

const OPEN_THINK = "<think>";
const CLOSE_THINK = "</think>";
const TOOL_CALL = "<tool_call>";

// Reasoning blocks removed, and the text cut at an unclosed "<think>". Removing a block can
// join the text around it into a new "<think>", which counts like any other (as the back
// end's visible text has it); the text is walked once, so many small blocks cost no more
// than a plain text.
function without_reasoning(text) {
  // What is kept, as ranges of the text: dropping a few characters at the end costs no copy.
  const starts = [];
  const ends = [];
  const keep = (from, to) => {
    if (to > from) {
      starts.push(from);
      ends.push(to);
    }
  };
  // The last `count` characters kept (fewer when fewer are kept).
  const kept_tail = (count) => {
    let tail = "";
    for (let i = ends.length - 1; i >= 0 && tail.length < count; i--) {
      tail = text.slice(Math.max(starts[i], ends[i] - (count - tail.length)), ends[i]) + tail;
    }
    return tail;
  };
  const drop = (count) => {
    for (let left = count; left > 0; ) {
      const last = ends.length - 1;
      const length = ends[last] - starts[last];
      if (length > left) {
        ends[last] -= left;
        break;
      }
      left -= length;
      starts.pop();
      ends.pop();
    }
  };
  const kept_text = () => starts.map((from, i) => text.slice(from, ends[i])).join("");
  let position = 0;
  for (;;) {
    let open_end = -1;
    const tail = kept_tail(OPEN_THINK.length - 1);
    for (let joined = tail.length; joined > 0; joined--) {
      if (
        tail.endsWith(OPEN_THINK.slice(0, joined)) &&
        text.startsWith(OPEN_THINK.slice(joined), position)
      ) {
        drop(joined);
        open_end = position + OPEN_THINK.length - joined;
        break;
      }
    }
    if (open_end < 0) {
      const open = text.indexOf(OPEN_THINK, position);
      if (open < 0) {
        keep(position, text.length);
        return kept_text();
      }
      keep(position, open);
      open_end = open + OPEN_THINK.length;
    }
    const close = text.indexOf(CLOSE_THINK, open_end);
    if (close < 0) {
      return kept_text();
    }
    position = close + CLOSE_THINK.length;
  }
}

// The back end's visible text of a reply, without its final trim: a streaming reply keeps
// its white space until it ends.
export function strip_reasoning_markup(text) {
  let visible = without_reasoning(String(text ?? ""));
  const call = visible.indexOf(TOOL_CALL);
  if (call >= 0) {
    visible = visible.slice(0, call);
  }
  return visible.includes(CLOSE_THINK) ? visible.split(CLOSE_THINK).join("") : visible;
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
// How far a fence may be indented and still open a block, as in Markdown.
const MAX_FENCE_INDENT = 3;

// Whether three backticks at `at` start a line: nothing but up to three spaces before them.
function starts_line(source, at) {
  let before = at;
  while (before > 0 && at - before < MAX_FENCE_INDENT && source[before - 1] === " ") {
    before--;
  }
  return before === 0 || source[before - 1] === "\n";
}

// The fence that opens at the first three backticks at or after `from` that start a line: a
// fence line, then a line feed (maybe after a carriage return). Null when none opens.
function next_fence(source, from) {
  let at = source.indexOf(FENCE, from);
  while (at >= 0 && !starts_line(source, at)) {
    at = source.indexOf(FENCE, at + 1);
  }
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

// A closed block: three backticks that start a line, a fence line, a line feed (maybe after
// a carriage return), the shortest body, and the next three backticks wherever they stand.
// Backticks inside a sentence open nothing. Found with plain searches, so that text full of
// backticks costs one pass, not one per backtick. A block still open at the end is pending
// while the reply streams; in a finished reply (`finished`) it is an artifact like any
// other, since no closing fence will come.
export function split_segments(text, { finished = false } = {}) {
  const source = strip_reasoning_markup(text);
  const segments = [];
  let last = 0;
  for (let fence; (fence = next_fence(source, last)) !== null; ) {
    const close = source.indexOf(FENCE, fence.body);
    if (fence.at > last) {
      segments.push({ type: "text", content: source.slice(last, fence.at) });
    }
    const code = source.slice(fence.body, close < 0 ? source.length : close);
    const pending = close < 0 && !finished;
    segments.push({ type: "artifact", ...fence_parts(fence.line), code, pending });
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
