// Text from the model that the user picks from (a fact to remember, one to forget) shows
// what would otherwise change how it reads without being seen: a line break makes one fact
// look like two, a direction override reorders the words after it. Each such character
// shows as an escape ("\n", "\u{202E}"); everything else, emoji joiners included, as it is.
const HIDDEN = /[\p{Cc}\p{Zl}\p{Zp}\p{Bidi_Control}]/gu;

const NAMED = { "\n": "\\n", "\r": "\\r", "\t": "\\t" };

export function show_hidden_characters(text) {
  return String(text ?? "").replace(
    HIDDEN,
    (c) => NAMED[c] ?? `\\u{${c.codePointAt(0).toString(16).toUpperCase()}}`,
  );
}
