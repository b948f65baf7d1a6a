// The history sidebar's lists: which conversations it shows and under which day.

export const DAY_GROUPS = ["Today", "Yesterday", "Previous 7 days", "Previous 30 days", "Older"];

// Local calendar days between two dates, counted on the calendar rather than in elapsed
// milliseconds: a day that is 23 or 25 hours long (a daylight-saving change) is still one day.
function calendar_days_between(earlier, later) {
  const a = Date.UTC(earlier.getFullYear(), earlier.getMonth(), earlier.getDate());
  const b = Date.UTC(later.getFullYear(), later.getMonth(), later.getDate());
  return Math.round((b - a) / 86_400_000);
}

export function day_group(updated_at, now = new Date()) {
  const when = new Date(updated_at ?? 0);
  if (Number.isNaN(when.getTime())) {
    return "Older";
  }
  const days = calendar_days_between(when, now);
  if (days <= 0) {
    return "Today";
  }
  if (days <= 1) {
    return "Yesterday";
  }
  if (days < 7) {
    return "Previous 7 days";
  }
  if (days < 30) {
    return "Previous 30 days";
  }
  return "Older";
}

// The non-empty groups in their fixed order, each keeping the list's order.
export function group_by_day(conversations, now = new Date()) {
  const groups = new Map(DAY_GROUPS.map((label) => [label, []]));
  for (const conversation of conversations) {
    groups.get(day_group(conversation.updated_at, now)).push(conversation);
  }
  return DAY_GROUPS.filter((label) => groups.get(label).length > 0).map((label) => ({
    label,
    conversations: groups.get(label),
  }));
}

export function active_project(projects, active_project_id) {
  return projects.find((p) => p.id === active_project_id) ?? null;
}

// With a project chosen, its conversations; else those of no project, or of a project that
// is no longer listed.
export function visible_conversations(conversations, projects, active_project_id) {
  const active = active_project(projects, active_project_id);
  if (active) {
    return conversations.filter((c) => c.project_id === active.id);
  }
  const known = new Set(projects.map((p) => p.id));
  return conversations.filter((c) => !c.project_id || !known.has(c.project_id));
}
