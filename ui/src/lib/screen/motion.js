// The desktop's wish for less motion, as the web view reports it.
export function reduced_motion() {
  return globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true;
}

// How a scroll the page asks for moves: at once when the user wants less motion.
export function scroll_behavior() {
  return reduced_motion() ? "auto" : "smooth";
}
