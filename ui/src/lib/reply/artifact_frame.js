// The preview of an artifact: the document its frame shows and the rule that sizes the frame
// from what that document reports.

// Inline script and style run; images, fonts and media only from data URLs; nothing else
// loads, so an artifact can neither reach the network nor pull in frames or workers.
export const ARTIFACT_CSP =
  "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; font-src data:; media-src data:;";

const ARTIFACT_STYLE =
  "html,body{margin:0;padding:10px;font-family:system-ui,-apple-system,sans-serif;background:#fff;color:#111}::-webkit-scrollbar{width:10px;height:10px}::-webkit-scrollbar-thumb{background:#c1c1c1;border-radius:5px}::-webkit-scrollbar-track{background:transparent}";

// Tells the page how tall the document is, whenever that may have changed.
export const HEIGHT_SCRIPT =
  "<script>(function(){" +
  "function report(){var b=document.body,d=document.documentElement;" +
  "parent.postMessage({__artifactHeight:Math.max(b?b.scrollHeight:0,d?d.scrollHeight:0)},'*');}" +
  "window.addEventListener('load',report);window.addEventListener('resize',report);" +
  "if(typeof ResizeObserver==='function'&&document.body)" +
  "{new ResizeObserver(report).observe(document.body);}" +
  "setTimeout(report,120);setTimeout(report,500);" +
  "})();</script>";

export function artifact_document(code) {
  return (
    "<!doctype html><html><head>" +
    '<meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${ARTIFACT_CSP}">` +
    `<style>${ARTIFACT_STYLE}</style>` +
    "</head><body>" +
    code +
    HEIGHT_SCRIPT +
    "</body></html>"
  );
}

export function is_previewable(lang) {
  return lang === "html" || lang === "svg";
}

const MIN_HEIGHT = 120;
const MIN_CEILING = 240;
const ROOM_WITHOUT_BODY = 800;
const IGNORED_CHANGE = 2;

// The height a report from the frame's own window asks for, or null for any other message.
export function reported_height(event, frame) {
  if (!frame || event.source !== frame.contentWindow || event.source == null) {
    return null;
  }
  const data = event.data;
  if (data === null || typeof data !== "object" || typeof data.__artifactHeight !== "number") {
    return null;
  }
  return data.__artifactHeight;
}

// The frame's next height: at least 120, at most the body's room (never less than 240 of it),
// and unchanged for a difference of 2 pixels or less. `room` is null without a body.
export function next_frame_height(reported, room, current) {
  const wanted = Math.max(MIN_HEIGHT, Math.ceil(reported));
  const ceiling = Math.max(MIN_CEILING, room ?? ROOM_WITHOUT_BODY);
  const next = Math.min(wanted, ceiling);
  return Math.abs(next - current) > IGNORED_CHANGE ? next : current;
}
