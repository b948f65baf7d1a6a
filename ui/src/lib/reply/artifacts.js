// Titles and the list of finished artifacts of a conversation.
import { split_segments } from "./markup.js";

export const LANGUAGE_NAMES = {
  html: "Web page",
  svg: "Vector graphic",
  js: "JavaScript",
  javascript: "JavaScript",
  ts: "TypeScript",
  typescript: "TypeScript",
  python: "Python",
  py: "Python",
  rust: "Rust",
  go: "Go",
  bash: "Shell",
  sh: "Shell",
  css: "CSS",
  json: "JSON",
  sql: "SQL",
  yaml: "YAML",
};

const TITLE_ELEMENT = /<title\b[^>]*>([^<]+)<\/title>/i;
const HEADING_ELEMENT = /<h[1-3]\b[^>]*>([^<]+)<\/h[1-3]>/i;

export function artifact_title(segment) {
  if (segment.title) {
    return segment.title;
  }
  const code = segment.code ?? "";
  const title = TITLE_ELEMENT.exec(code);
  if (title) {
    return title[1].trim();
  }
  const heading = HEADING_ELEMENT.exec(code);
  if (heading) {
    return heading[1].trim();
  }
  return (
    (Object.hasOwn(LANGUAGE_NAMES, segment.lang) && LANGUAGE_NAMES[segment.lang]) ||
    String(segment.lang ?? "").toUpperCase()
  );
}

function artifacts_of(text, finished) {
  return split_segments(text, { finished })
    .filter((segment) => segment.type === "artifact" && !segment.pending)
    .map((segment) => ({ lang: segment.lang, code: segment.code, title: artifact_title(segment) }));
}

// Each message's artifacts by the text they were taken from: while a reply streams, only
// its own list is taken again.
const by_message = new WeakMap();

function artifacts_of_message(message, live) {
  if (message.role !== "assistant" || !message.text) {
    return [];
  }
  const finished = message !== live;
  let known = by_message.get(message);
  if (known?.text !== message.text || known.finished !== finished) {
    known = { text: message.text, finished, artifacts: artifacts_of(message.text, finished) };
    by_message.set(message, known);
  }
  return known.artifacts;
}

// Every code block of every assistant message, in order: all of a finished reply's, and
// the closed ones of the reply still being written (`live`, when there is one).
export function finished_artifacts(messages, live = null) {
  return messages.flatMap((message) => artifacts_of_message(message, live));
}

// Whether finished_artifacts would list any. Looks from the end, where one usually is, so
// that opening a long conversation does not wait for the whole list.
export function any_finished_artifact(messages, live = null) {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    if (artifacts_of_message(messages[i], live).length > 0) {
      return true;
    }
  }
  return false;
}

// Whether a finished reply holds an artifact to open.
export function holds_finished_artifact(text) {
  return split_segments(text, { finished: true }).some((s) => s.type === "artifact" && !s.pending);
}
