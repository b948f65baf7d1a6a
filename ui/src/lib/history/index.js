// The history sidebar's lists of conversations.
export { active_project, group_by_day, visible_conversations } from "./history.js";
export { open_rows } from "./open_rows.js";
