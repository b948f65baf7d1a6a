// How close to its end a thread must be to follow what grows in it.
export const FOLLOW_DISTANCE = 160;

const following = new WeakMap();

function near_end(element) {
  return element.scrollHeight - element.scrollTop - element.clientHeight < FOLLOW_DISTANCE;
}

// The action for a thread's scroller: a thread that showed its end goes on showing it when
// the window or a column beside it changes its size, which rewraps every message, and when
// what it holds grows after it was drawn (a picture loading).
export function keep_end(element) {
  let at_end = true;
  const note = () => (at_end = near_end(element));
  element.addEventListener("scroll", note, { passive: true });
  following.set(element, () => at_end);
  const observer =
    typeof ResizeObserver === "function"
      ? new ResizeObserver(() => {
          if (at_end) {
            element.scrollTop = element.scrollHeight;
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

// Whether the thread scrolled by `element` follows its end: it was near it when last
// scrolled, however much has grown since.
export function follows_end(element) {
  return following.get(element)?.() ?? false;
}
