// What every view does the same way on screen: where focus goes, how a scroll moves, when the
// artifact panel covers the thread, keys for the rows of a list, the hidden characters of
// text the user picks from, the source of an image given as a data URL, and a thread that
// keeps to its end.
export { focus_on_open, focusable_tables, trap_focus } from "./focus.js";
export { scroll_behavior } from "./motion.js";
export { panel_covers_thread } from "./layout.js";
export { row_keys } from "./row_keys.js";
export { show_hidden_characters } from "./hidden_characters.js";
export { image_source } from "./image_source.js";
export { follows_end, keep_end, near_end, scroll_to_end } from "./thread_end.js";
