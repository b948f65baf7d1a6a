// How close to its end a thread must be to follow what grows in it.
const FOLLOW_DISTANCE = 160;

// Each kept thread's state: whether it follows its end, and where it was last scrolled to.
const following = new WeakMap();

// Whether the thread scrolled by `element` is close enough to its end to follow it.
export function near_end(element) {
  return element.scrollHeight - element.scrollTop - element.clientHeight < FOLLOW_DISTANCE;
}

// Scrolls the thread to its end, which it follows from then on if it is kept.
export function scroll_to_end(element) {
  element.scrollTop = element.scrollHeight;
  const state = following.get(element);
  if (state) {
    state.at_end = true;
    state.last_top = element.scrollTop;
  }
}

// The action for a thread's scroller: a thread that showed its end goes on showing it when
// the window or a column beside it changes its size, which rewraps every message, and when
// what it holds grows after it was drawn (a picture loading). Only the user's scrolling up
// leaves the end: what grows below moves the end away with no scroll, and the scroll event
// of a move to the end may come after more has grown.
export function keep_end(element) {
  const state = { at_end: true, last_top: element.scrollTop };
  following.set(element, state);
  const note = () => {
    const top = element.scrollTop;
    state.at_end = near_end(element) || (state.at_end && top >= state.last_top);
    state.last_top = top;
  };
  element.addEventListener("scroll", note, { passive: true });
  const observer =
    typeof ResizeObserver === "function"
      ? new ResizeObserver(() => {
          if (state.at_end) {
            scroll_to_end(element);
          }
        })
      : null;
  observer?.observe(element);
  if (element.firstElementChild) {
    observer?.observe(element.firstElementChild);
  }
  return {
    destroy() {
      element.removeEventListener("scroll", note);
      following.delete(element);
      observer?.disconnect();
    },
  };
}

// Whether the thread scrolled by `element` follows its end, however much has grown since it
// was there.
export function follows_end(element) {
  return following.get(element)?.at_end ?? false;
}
