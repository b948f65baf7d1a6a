// The widths the chat screen's columns need; the stylesheet's .history, .chat and
// .artifact-panel hold the same numbers.
export const SIDEBAR_WIDTH = 240;
export const CHAT_MIN_WIDTH = 320;
export const PANEL_MIN_WIDTH = 340;

// Whether the artifact panel lies over the thread instead of beside the chat column: beside
// it, the panel would leave the column too narrow for its header and composer.
export function panel_covers_thread(workspace_width, sidebar_open) {
  const needed = (sidebar_open ? SIDEBAR_WIDTH : 0) + CHAT_MIN_WIDTH + PANEL_MIN_WIDTH;
  return typeof workspace_width === "number" && workspace_width > 0 && workspace_width < needed;
}
