import { describe, expect, it } from "vitest";
import { day_group, group_by_day, visible_conversations } from "./history.js";

// The suite runs in Europe/Paris (see package.json), a zone with daylight-saving changes:
// summer time began on 2025-03-30 and ended on 2025-10-26.
const local = (y, m, d, h = 12, min = 0) => new Date(y, m - 1, d, h, min).toISOString();

describe("day_group", () => {
  it("runs in a zone with daylight-saving changes", () => {
    expect(new Date(2025, 0, 1).getTimezoneOffset()).not.toBe(new Date(2025, 6, 1).getTimezoneOffset());
  });

  const now = new Date(2025, 5, 15, 9, 0); // 15 June 2025, 09:00 local
  it.each([
    ["00:01 today", local(2025, 6, 15, 0, 1), "Today"],
    ["23:59 yesterday", local(2025, 6, 14, 23, 59), "Yesterday"],
    ["two days before", local(2025, 6, 13), "Previous 7 days"],
    ["six days before", local(2025, 6, 9, 0, 0), "Previous 7 days"],
    ["exactly seven days before", local(2025, 6, 8, 23, 0), "Previous 30 days"],
    ["29 days before", local(2025, 5, 17), "Previous 30 days"],
    ["30 days before", local(2025, 5, 16), "Older"],
    ["later than today", local(2025, 6, 20), "Today"],
    ["an empty date", "", "Older"],
    ["a malformed date", "last tuesday-ish", "Older"],
    ["a missing date (the epoch)", undefined, "Older"],
  ])("%s is %s", (_, updated_at, label) => {
    expect(day_group(updated_at, now)).toBe(label);
  });

  it("counts the day before a 25-hour day as yesterday", () => {
    const now = new Date(2025, 9, 27, 10, 0); // the day after summer time ended
    expect(day_group(local(2025, 10, 26, 12), now)).toBe("Yesterday");
    expect(day_group(local(2025, 10, 26, 0, 30), now)).toBe("Yesterday");
  });

  it("counts seven calendar days across the spring change as a week", () => {
    const now = new Date(2025, 3, 2, 10, 0); // 2 April, after the 23-hour day
    expect(day_group(local(2025, 3, 26, 23), now)).toBe("Previous 30 days");
    expect(day_group(local(2025, 3, 27, 0, 30), now)).toBe("Previous 7 days");
  });
});

describe("group_by_day", () => {
  it("keeps the list's order inside each group and leaves out empty groups", () => {
    const now = new Date(2025, 5, 15, 9, 0);
    const conversations = [
      { id: "t1", updated_at: local(2025, 6, 15, 8) },
      { id: "old", updated_at: local(2024, 1, 1) },
      { id: "t2", updated_at: local(2025, 6, 15, 1) },
      { id: "week", updated_at: local(2025, 6, 12) },
    ];
    expect(
      group_by_day(conversations, now).map((g) => [g.label, g.conversations.map((c) => c.id)]),
    ).toEqual([
      ["Today", ["t1", "t2"]],
      ["Previous 7 days", ["week"]],
      ["Older", ["old"]],
    ]);
  });

  it("gives no groups for no conversations", () => {
    expect(group_by_day([])).toEqual([]);
  });
});

describe("visible_conversations", () => {
  const conversations = [
    { id: "a", project_id: "p1" },
    { id: "b", project_id: null },
    { id: "c", project_id: "gone" },
    { id: "d", project_id: "" },
    { id: "e" },
  ];
  const projects = [{ id: "p1", name: "Thesis" }];

  it.each([
    ["a chosen project's own", "p1", ["a"]],
    ["those of no project or of an unlisted one without a project", null, ["b", "c", "d", "e"]],
    ["the ungrouped ones for an unlisted chosen project", "gone", ["b", "c", "d", "e"]],
  ])("lists %s", (_, active, ids) => {
    expect(visible_conversations(conversations, projects, active).map((c) => c.id)).toEqual(ids);
  });
});
