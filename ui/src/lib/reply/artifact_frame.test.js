// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import {
  ARTIFACT_CSP,
  HEIGHT_SCRIPT,
  artifact_document,
  is_previewable,
  next_frame_height,
  reported_height,
} from "./artifact_frame.js";

describe("artifact_document", () => {
  const code = '<h1 class="t">Sales &amp; costs</h1>\n<script>let a = "</p>";</script>\n';
  const text = artifact_document(code);

  it("is an HTML5 document with the character set, policy and fixed style in its head", () => {
    expect(text.startsWith("<!doctype html>")).toBe(true);
    const head = text.slice(0, text.indexOf("</head>"));
    expect(head).toContain('<meta charset="utf-8">');
    expect(head).toContain(
      `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; font-src data:; media-src data:;">`,
    );
    expect(head).toContain(
      "<style>html,body{margin:0;padding:10px;font-family:system-ui,-apple-system,sans-serif;background:#fff;color:#111}::-webkit-scrollbar{width:10px;height:10px}::-webkit-scrollbar-thumb{background:#c1c1c1;border-radius:5px}::-webkit-scrollbar-track{background:transparent}</style>",
    );
    expect(head.match(/<style>/g)).toHaveLength(1);
  });

  it("holds the code unchanged in its body, followed by the height script", () => {
    expect(text).toContain("<body>" + code + HEIGHT_SCRIPT + "</body>");
  });

  it("parses into a document whose policy is the artifact's own", () => {
    const parsed = new DOMParser().parseFromString(text, "text/html");
    const policy = parsed.querySelector('meta[http-equiv="Content-Security-Policy"]');
    expect(policy.getAttribute("content")).toBe(ARTIFACT_CSP);
    expect(parsed.querySelector("h1").textContent).toBe("Sales & costs");
    expect(parsed.body.lastElementChild.tagName).toBe("SCRIPT");
  });
});

describe("the height script", () => {
  // Runs the script against a stand-in window and document, collecting what it posts.
  function run_height_script({ body = 300, root = 500, observer = true } = {}) {
    const posted = [];
    const listeners = {};
    const timers = [];
    const observed = [];
    const window = {
      addEventListener: (type, fn) => (listeners[type] = fn),
    };
    const document = {
      body: { scrollHeight: body },
      documentElement: { scrollHeight: root },
    };
    const parent = { postMessage: (data, origin) => posted.push([data, origin]) };
    class ResizeObserver {
      constructor(fn) {
        this.fn = fn;
      }
      observe(target) {
        observed.push([target, this.fn]);
      }
    }
    const source = HEIGHT_SCRIPT.replace(/^<script>/, "").replace(/<\/script>$/, "");
    new Function("window", "document", "parent", "setTimeout", "ResizeObserver", source)(
      window,
      document,
      parent,
      (fn, ms) => timers.push([ms, fn]),
      observer ? ResizeObserver : undefined,
    );
    return { posted, listeners, timers, observed, document };
  }

  it("posts the larger scroll height on load, resize, body changes and twice later", () => {
    const { posted, listeners, timers, observed, document } = run_height_script();
    expect(posted).toEqual([]);
    listeners.load();
    listeners.resize();
    expect(observed.map(([target]) => target)).toEqual([document.body]);
    observed[0][1]();
    expect(timers.map(([ms]) => ms)).toEqual([120, 500]);
    timers.forEach(([, fn]) => fn());
    expect(posted).toEqual(Array(5).fill([{ __artifactHeight: 500 }, "*"]));
    document.body.scrollHeight = 900;
    listeners.resize();
    expect(posted.at(-1)).toEqual([{ __artifactHeight: 900 }, "*"]);
  });

  it("runs without a resize observer", () => {
    const { posted, listeners } = run_height_script({ observer: false });
    listeners.load();
    expect(posted).toEqual([[{ __artifactHeight: 500 }, "*"]]);
  });
});

describe("is_previewable", () => {
  it.each([
    ["html", true],
    ["svg", true],
    ["python", false],
    ["text", false],
    ["HTML", false],
  ])("%s", (lang, expected) => {
    expect(is_previewable(lang)).toBe(expected);
  });
});

describe("next_frame_height", () => {
  it.each([
    ["a low report rises to the floor", 50, 700, 240, 120],
    ["a report within the room is taken", 600, 700, 240, 600],
    ["a tall report stops at the room", 3000, 700, 600, 700],
    ["a small room still allows 240", 3000, 200, 120, 240],
    ["no body allows 800", 3000, null, 240, 800],
    ["a fraction rounds up", 300.2, 700, 240, 301],
    ["2 pixels away changes nothing", 302, 700, 300, 300],
    ["2 pixels below changes nothing", 298, 700, 300, 300],
    ["3 pixels away changes it", 303, 700, 300, 303],
    ["a negative report gives the floor", -40, 700, 240, 120],
    ["an endless report gives the room", Infinity, 700, 240, 700],
    ["not a number changes nothing", NaN, 700, 300, 300],
    ["an empty body counts as a room of nothing", 3000, 0, 120, 240],
  ])("%s", (_, reported, room, current, expected) => {
    expect(next_frame_height(reported, room, current)).toBe(expected);
  });
});

describe("reported_height", () => {
  const own = { name: "the frame's window" };
  const frame = { contentWindow: own };
  it.each([
    ["a number from the frame", { source: own, data: { __artifactHeight: 412 } }, frame, 412],
    ["another window", { source: {}, data: { __artifactHeight: 412 } }, frame, null],
    ["no source", { source: null, data: { __artifactHeight: 412 } }, { contentWindow: null }, null],
    ["no frame", { source: own, data: { __artifactHeight: 412 } }, undefined, null],
    ["a height as text", { source: own, data: { __artifactHeight: "412" } }, frame, null],
    ["no height", { source: own, data: { height: 412 } }, frame, null],
    ["a bare number", { source: own, data: 412 }, frame, null],
    ["null data", { source: own, data: null }, frame, null],
  ])("%s", (_, event, frame_of_view, expected) => {
    expect(reported_height(event, frame_of_view)).toBe(expected);
  });
});
