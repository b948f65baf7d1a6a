// When leaving a conversation is worth asking the model for facts to remember, what is
// sent, how the answers join the pending suggestions, and the toast's ticks.

function has_text(message) {
  return typeof message?.text === "string" && message.text.trim() !== "";
}

// The transcript sent for extraction, or null when the conversation holds fewer than two
// user messages with text.
export function extraction_messages(messages) {
  const list = Array.isArray(messages) ? messages : [];
  const asked = list.filter((m) => m?.role === "user" && has_text(m)).length;
  if (asked < 2) {
    return null;
  }
  return list
    .filter((m) => (m?.role === "user" || m?.role === "assistant") && has_text(m))
    .map((m) => ({ role: m.role, content: m.text }));
}

// The pending list with an answer's new facts at its end; a fact already pending, in any
// letter case, is not added again.
export function merge_suggestions(pending, answer) {
  if (!Array.isArray(answer) || answer.length === 0) {
    return pending;
  }
  const known = new Set(pending.map((fact) => fact.toLowerCase()));
  const added = answer.filter((fact) => typeof fact === "string" && !known.has(fact.toLowerCase()));
  return added.length === 0 ? pending : [...pending, ...added];
}

// One tick per fact: a position that had one keeps it, a new position starts ticked.
export function rebuild_ticks(ticks, count) {
  return Array.from({ length: count }, (_, i) => (i < ticks.length ? ticks[i] : true));
}
