// The messages of a chat turn: the records the page keeps, the list it sends to the
// model, the title it stores, and what each stream event does to a reply.
import {
  artifact_title,
  has_visible_content,
  split_segments,
  strip_reasoning_markup,
} from "../reply/index.js";

// The host of the World Bank's public indicator API, named in the research instructions.
const WORLD_BANK_API_HOST = "api.worldbank.org";
const FENCE = "```";

const DATE_NOTE =
  ". Your training data has a cutoff and may be out of date, so for anything recent or " +
  "time-sensitive do not rely on your own memory. When web search results are provided " +
  "in the conversation, treat them as authoritative and answer from them. ";

const RESEARCH_BEFORE_HOST =
  "You can research across multiple steps: use web_search to find sources, then " +
  "fetch_page to read a promising result in full for exact figures, tables, or quotes, " +
  "and calculate for any arithmetic on the numbers you find (per-capita, ratios, " +
  "percentage changes) — do not do math in your head. Chain these as needed, but stop " +
  "and answer once you have enough. Before each tool call, write one short sentence " +
  "saying what you're about to do and why. fetch_page reads static HTML and raw " +
  "JSON/CSV, but not JavaScript-rendered pages (official statistics-bank tables, " +
  "marketplace search results). For facts and figures, go to the primary source first: " +
  "many official bodies — statistics agencies, central banks, and international " +
  "organizations like the World Bank, Eurostat, IMF, or OECD — publish free JSON/CSV " +
  "APIs that fetch_page can read directly (e.g. ";

const RESEARCH_AFTER_HOST =
  " serves every World Bank indicator as JSON). Spend one step looking for such an " +
  "endpoint (a web_search like \"<organization> API json\" usually finds it); if none " +
  "turns up quickly, fall back to a static page that already lists the figures (a " +
  "Wikipedia table, or an aggregator like macrotrends or Worldometer). When sources " +
  "disagree, cross-check and say which you trust and why; cite the source for each key " +
  "figure, and be explicit about anything you could not verify. ";

const NO_TOOLS =
  "You do not have web search or any tools in this message — do not say you'll \"search\", " +
  "\"look up\", or \"check\" anything. Answer directly from your own knowledge. If the " +
  "question needs current or time-sensitive information you can't be sure of, say so and " +
  "suggest the user turn on web search with the 🌐 button below the message box. ";

const ARTIFACT_RULES = [
  "When the user asks for a chart, diagram, visualization, or interactive widget, reply " +
    "with a single self-contained ",
  "html code block — inline all CSS and JavaScript and use no external resources — and " +
    "it will be rendered live. Chart craft: fit the form to the data — a series over time " +
    "is a line chart (bars only for a handful of periods or for category comparisons, and " +
    "a bar chart's value axis starts at zero). Size each bar by an explicit pixel height " +
    "(value ÷ max × a fixed plot-area height in px), never a percentage of an auto-sized " +
    "flex item — a percentage height collapses to zero unless its parent has a fixed pixel " +
    "height, which silently hides the bars. Use round numbers for axis ticks (0, 200, 400 " +
    "— never 181 or 542). Never attach a data label to every point when labels could " +
    "collide with marks or each other — label the line endpoints or key points only, or " +
    "use hover tooltips. Use a ",
  "svg block for static vector graphics. On any code block's opening fence, add a short " +
    "title after the language (e.g. ",
  "html Bar chart) to label the artifact. You cannot generate photographic images " +
    "yourself — this app has a separate image-generation mode; if asked for one, tell the " +
    "user to turn on the 🎨 button below the message box and send the prompt there.",
].join(FENCE);

export const NO_ANSWER_TEXT =
  "⚠️ I couldn't produce an answer this time — please try asking again.";
export const STOPPED_TEXT = "⏹ Stopped.";
export const GENERATING_IMAGE_STATUS = "🎨 Generating image…";
export const GENERATED_IMAGE_CONTENT =
  "[Generated the requested image — it is displayed in the chat.]";

export function compose_system_message(web_search, now = new Date()) {
  const date = now.toISOString().slice(0, 10);
  const tools = web_search
    ? RESEARCH_BEFORE_HOST + WORLD_BANK_API_HOST + RESEARCH_AFTER_HOST
    : NO_TOOLS;
  return { role: "system", content: "Today's date is " + date + DATE_NOTE + tools + ARTIFACT_RULES };
}

function file_block(attachment) {
  return ["File: " + attachment.name, FENCE, attachment.content, FENCE].join("\n");
}

export function to_api_message(message) {
  if (message.role === "assistant") {
    if (!message.text && message.image) {
      return { role: "assistant", content: GENERATED_IMAGE_CONTENT };
    }
    return { role: "assistant", content: message.text ?? "" };
  }
  const text = message.text ?? "";
  const used = (message.attachments ?? []).filter((a) => a.kind !== "error");
  if (!used.some((a) => a.kind === "image")) {
    let content = text;
    for (const attachment of used) {
      content += "\n\n" + file_block(attachment);
    }
    return { role: "user", content: content.trim() };
  }
  const parts = [];
  if (text !== "") {
    parts.push({ type: "text", text });
  }
  for (const attachment of used) {
    if (attachment.kind === "image") {
      parts.push({ type: "image_url", image_url: { url: attachment.dataUrl } });
    } else {
      parts.push({ type: "text", text: file_block(attachment) });
    }
  }
  return { role: "user", content: parts };
}

function has_content(message) {
  return Array.isArray(message.content)
    ? message.content.length > 0
    : String(message.content ?? "").trim() !== "";
}

// The page's system message, then the history (the new placeholder left out), without
// messages that carry nothing.
export function build_api_messages(history, web_search, now = new Date()) {
  return [compose_system_message(web_search, now), ...history.map(to_api_message)].filter(
    has_content,
  );
}

export const TITLE_LIMIT = 60;

// The stored title: the first user text, cut to 60 UTF-16 code units without splitting a
// surrogate pair (half a pair is no text, and the store refuses it).
export function conversation_title(messages) {
  const first = messages.find((m) => m.role === "user" && m.text);
  if (!first) {
    return "New chat";
  }
  const text = first.text.trim();
  if (text.length <= TITLE_LIMIT) {
    return text;
  }
  const last = text.charCodeAt(TITLE_LIMIT - 1);
  const end = last >= 0xd800 && last <= 0xdbff ? TITLE_LIMIT - 1 : TITLE_LIMIT;
  return text.slice(0, end);
}

export function user_message(text, attachments) {
  return { role: "user", text, attachments };
}

export function chat_placeholder() {
  return { role: "assistant", text: "", status: "", steps: [] };
}

export function image_placeholder() {
  return { role: "assistant", text: "", status: GENERATING_IMAGE_STATUS, image: null };
}

function append_warning(message, text) {
  const cleaned = strip_reasoning_markup(message.text).trimEnd();
  message.text = (cleaned === "" ? "" : cleaned + "\n\n") + "⚠️ " + text;
}

export function append_failure(message, failure) {
  append_warning(message, String(failure));
}

// Applies one stream event to the reply. Answers whether the event was a Token.
export function apply_stream_event(message, event) {
  switch (event?.type) {
    case "Token":
      if (message.status) {
        message.status = "";
      }
      message.text += String(event.data ?? "");
      return true;
    case "Status": {
      const status = String(event.data ?? "");
      message.status = status;
      if (!message.steps) {
        message.steps = [];
      }
      if (message.steps[message.steps.length - 1] !== status) {
        message.steps.push(status);
      }
      return false;
    }
    case "Model":
      message.model = String(event.data ?? "");
      return false;
    case "Usage":
      message.tokens = (message.tokens ?? 0) + (Number(event.data) || 0);
      return false;
    case "Error":
      append_warning(message, String(event.data ?? ""));
      return false;
    default:
      return false;
  }
}

export function apply_ending_text(message, stopped) {
  if (has_visible_content(split_segments(message.text))) {
    return;
  }
  message.text = stopped ? STOPPED_TEXT : NO_ANSWER_TEXT;
}

// The end of a chat turn: the stored text holds no reasoning or tool-call markup.
export function finish_reply(message, stopped) {
  message.status = "";
  message.text = strip_reasoning_markup(message.text).trim();
  apply_ending_text(message, stopped);
}

export function copy_response_text(message) {
  return split_segments(message.text ?? "")
    .map((s) => (s.type === "artifact" ? "[Artifact: " + artifact_title(s) + "]" : s.content.trim()))
    .filter((piece) => piece !== "")
    .join("\n\n")
    .trim();
}

export function image_extension(data_url) {
  const match = /^data:image\/([a-z0-9.+-]+)/i.exec(String(data_url ?? ""));
  if (!match) {
    return "png";
  }
  const subtype = match[1].toLowerCase();
  return subtype === "jpeg" ? "jpg" : subtype;
}

// Whether image generation is set up, from the answer of get_image_settings.
export function image_available(settings) {
  if (!settings || typeof settings !== "object") {
    return false;
  }
  const url = String(settings.url ?? "").trim();
  const provider = settings.provider || (url !== "" ? "custom" : "bfl");
  if (provider === "custom") {
    return url !== "";
  }
  if (provider === "ovh") {
    return settings.ovh_key_set === true;
  }
  return settings.bfl_key_set === true;
}

// The conversation list after a save: the entry replaced, newest first.
export function with_saved_entry(list, entry) {
  const others = list.filter((c) => c.id !== entry.id);
  others.push(entry);
  return others.sort((a, b) => {
    const x = a.updated_at ?? "";
    const y = b.updated_at ?? "";
    return x < y ? 1 : x > y ? -1 : 0;
  });
}
