// Draws the rendered pieces of a reply's prose into its element. A streaming reply is drawn
// at once, keeping the nodes of every piece that did not change. A finished one (a reply that
// just ended, or every reply of a conversation being opened) is drawn between frames, a
// bounded slice of work at a time, the end of the thread first: the screen the user looks at
// shows at once and the window keeps answering while the rest is drawn above it, the scroll
// position held where the user left it.
//
// A piece that continues a table (its markdown repeats the table's head), a list or a
// paragraph (a finished piece that `joins` the one above) puts its rows, items or text into
// the element above once drawn, so the drawn table, list or paragraph is the one the whole
// text renders; only the last piece of a streaming reply, which changes with every token,
// shows as a table of its own until then.

import { PIECE_LENGTH } from "../markdown/index.js";
import { follows_end, scroll_to_end } from "../screen/index.js";
import { grow, start_growth } from "./growing.js";

// Work done in one slice before the window may draw again.
export const SLICE_MS = 25;
// Characters of a block rendered whole that is rendered in slices of its own and grows into
// the page a part at a time: more than the pieces a reply streams in mostly hold.
const LONG_BLOCK = 4 * PIECE_LENGTH;

const next_frame = globalThis.requestAnimationFrame?.bind(globalThis) ?? ((f) => setTimeout(f, 16));
// A slice runs just after a frame has been drawn, not among the frame's own callbacks: the
// frame shows what the slice before placed without waiting for another slice of work.
const after_next_frame = (run) => next_frame(() => setTimeout(run, 0));
const drawn = new WeakMap();
const tasks = new Set();
let slice_scheduled = false;

const key_of = (piece) => (piece.continues_table ? `\u0001${piece.markdown}` : piece.markdown);

function nodes_of(html) {
  const template = document.createElement("template");
  template.innerHTML = html;
  return [...template.content.childNodes];
}

// The HTML of nodes in the page, as `nodes_of` reads it.
function html_of_nodes(nodes) {
  const template = document.createElement("template");
  template.content.append(...nodes.map((node) => node.cloneNode(true)));
  return template.innerHTML;
}

const is_element = (node) => node.nodeType === 1;
const is_blank_text = (node) => node.nodeType === 3 && node.data.trim() === "";

// How a piece joins the drawing above it: "table", "list", "paragraph", "words" or null.
const join_of = (piece) => (piece.continues_table ? "table" : (piece.joins ?? null));

// One drawn piece: its nodes at the element's top level (`top`), the nodes it put into an
// element of the piece above (`moved`), and the last element of what it drew (`tail`).
function entry_of(piece, nodes) {
  const own = nodes.find(is_element);
  // Dropped as an element: a cut in its text could end inside a cell's attribute.
  if (piece.continues_table && own?.localName === "table") {
    own.tHead?.remove();
  }
  const tail = nodes.findLast(is_element) ?? null;
  return { key: key_of(piece), length: piece.markdown.length, top: nodes, moved: [], tail, joined: false };
}

// A growing entry's `top` is what its growth has placed so far.
function remove_entry(entry) {
  for (const node of entry.top) {
    node.remove();
  }
  for (const node of entry.moved) {
    node.remove();
  }
}

const LISTS = new Set(["ul", "ol"]);

// The nodes of `own` that go into `target`, or null when `target` is not what `own` joins.
function joined_nodes(kind, own, target) {
  if (kind === "table") {
    return target?.localName === "table" && target.tBodies[0] && own.tBodies[0]
      ? { into: target.tBodies[0], nodes: [...own.tBodies[0].childNodes] }
      : null;
  }
  if (kind === "list") {
    if (!LISTS.has(own.localName) || target?.localName !== own.localName) {
      return null;
    }
    const nodes = [...own.childNodes];
    // The line feed after the list's opening tag is drawn once, by the piece that opened it.
    if (nodes.length > 0 && is_blank_text(nodes[0])) {
      nodes.shift();
    }
    return { into: target, nodes };
  }
  if (own.localName !== "p" || target?.localName !== "p") {
    return null;
  }
  const nodes = [...own.childNodes];
  const line_break = kind === "paragraph" ? [document.createElement("br")] : [];
  return { into: target, nodes: [...line_break, ...nodes] };
}

// The element an entry's drawing starts with, when nothing but white space stands before it.
function leading_element(entry) {
  const own = entry.top.find(is_element);
  const first = entry.top.find((node) => !is_blank_text(node));
  return own !== undefined && own === first ? own : null;
}

// Puts what a piece drew as an element of its own into the element above it that it
// continues (the table, list or paragraph the piece above ends with).
function join_entry(entry, above, kind) {
  const own = leading_element(entry);
  const join = entry.joined || !own ? null : joined_nodes(kind, own, above?.tail);
  if (join === null) {
    return false;
  }
  join.into.append(...join.nodes);
  const after = entry.top.slice(entry.top.indexOf(own) + 1);
  own.remove();
  // The line feed after the element is drawn once, by the piece that opened it.
  while (after.length > 0 && is_blank_text(after[0])) {
    after.shift().remove();
  }
  Object.assign(entry, {
    top: after,
    moved: join.nodes,
    tail: after.findLast(is_element) ?? above.tail,
    joined: true,
  });
  return true;
}

// Joins every drawn entry before `end` to the one above it where its piece continues it.
function join_entries(entries, pieces, end) {
  for (let i = 1; i < end; i += 1) {
    const kind = join_of(pieces[i]);
    if (kind !== null) {
      join_entry(entries[i], entries[i - 1], kind);
    }
  }
}

// Characters of new pieces drawn in one slice. Drawing them is quick and the web view lays
// them out after the slice, in the frame: pieces whose HTML is at hand (the end of a reply
// just streamed) went in by the dozen, and laying them out held the window for over 100 ms.
const DRAWN_PER_SLICE = 16 * PIECE_LENGTH;

// Characters of pieces whose rows or items join the element above them in one frame: the
// web view lays out what moved, and a long list moved whole took it a third of a second.
const JOINED_PER_FRAME = 4 * PIECE_LENGTH;

// Characters of text a long block rendered whole grows by in one step.
const GROWN_PER_STEP = 2 * PIECE_LENGTH;

// The entries a finished drawing replaces stay in the page until what is drawn in their
// place, from the end, holds as much text as they do: the text the user reads does not go
// from the screen while its new drawing is made, a slice or a few frames.
function leaving_entries(left) {
  let removed = 0;
  return {
    drop_covered(covered) {
      while (left.length > 0 && removed + left.at(-1).length <= covered) {
        removed += left.at(-1).length;
        remove_entry(left.pop());
      }
    },
    drop_all() {
      for (const entry of left) {
        remove_entry(entry);
      }
      left.length = 0;
    },
  };
}

function state_of(element) {
  let state = drawn.get(element);
  if (state === undefined) {
    state = { entries: [], task: null };
    drawn.set(element, state);
  }
  return state;
}

// How many drawn entries stay for `pieces`.
function kept_count(entries, pieces) {
  let kept = 0;
  const most = Math.min(entries.length, pieces.length);
  while (kept < most && entries[kept].key === key_of(pieces[kept])) {
    kept += 1;
  }
  return kept;
}

function insert_top(element, nodes, before) {
  for (const node of nodes) {
    element.insertBefore(node, before);
  }
}

// Draws `pieces` of a streaming reply into `element` at once (`html_of` gives a piece's HTML).
function draw_now(element, pieces, html_of) {
  const state = state_of(element);
  const kept = kept_count(state.entries, pieces);
  for (const entry of state.entries.slice(kept)) {
    remove_entry(entry);
  }
  state.entries.length = kept;
  for (let i = kept; i < pieces.length; i += 1) {
    const entry = entry_of(pieces[i], nodes_of(html_of(pieces[i])));
    insert_top(element, entry.top, null);
    state.entries.push(entry);
  }
  // The rows of every piece but the growing last one join their table as they come.
  join_entries(state.entries, pieces, pieces.length - 1);
}

// A finished drawing, one piece a step: the entries that are not kept go, the new pieces are
// drawn from the last, each above the one drawn before, and then every piece joins what it
// continues, from the first: rows and items a few pieces a frame, the text of a paragraph a
// piece a step. A step that joins text has the web view lay out the paragraph, so that the
// slice measures that too and stops before a step that would keep the window from drawing for
// long: a paragraph laid out all at once takes as long as its inline elements take (150 KB of
// lines with bold, code and links: 150 to 270 ms), and each piece of text that joins a drawn
// paragraph has all its lines laid out again (30 to 55 ms a step at 150 KB).
function finished_task(element, pieces, { html_of, begin_of, tree_of, order }) {
  const state = state_of(element);
  const kept = kept_count(state.entries, pieces);
  let old = state.entries.slice(kept);
  let leaving = null;
  let next = pieces.length - 1;
  let following = null;
  let joining = 1;
  // The text drawn anew so far, in characters of the pieces' Markdown.
  let covered = 0;
  const task = {
    element,
    order,
    // What it draws replaces what the element shows.
    replaces: state.entries.length > 0,
    // Set by a step after which the window should draw before the next.
    frame_done: false,
    step() {
      if (old !== null) {
        leaving = leaving_entries(old);
        old = null;
        state.entries.length = kept;
      }
      if (next >= kept) {
        return draw_step();
      }
      leaving.drop_all();
      return join_step();
    },
    // What the drawing replaces and has not taken away yet goes when it stops.
    stopped() {
      leaving?.drop_all();
    },
  };
  const draw_step = () => {
    const piece = pieces[next];
    const long_block = piece.markdown.length > LONG_BLOCK;
    let entry = state.entries[next];
    if (entry?.growth === undefined) {
      // A long block rendered whole: its Markdown step and its parse, each a step; then it
      // is sanitized a part at a time from its end as it grows into the page, so that its end
      // shows after the first part (the whole sanitizer takes 50 to 80 ms at 150 KB).
      if (long_block && begin_of?.(piece)) {
        return false;
      }
      const parsed = long_block && !piece.continues_table ? tree_of?.(piece) : null;
      if (parsed) {
        const growth = start_growth(parsed.tree.nodes, element, following, parsed.tree);
        entry = { ...entry_of(piece, []), growth, top: growth.placed, grown: parsed.grown };
      } else if (long_block) {
        entry = entry_of(piece, nodes_of(html_of(piece)));
        const growth = start_growth(entry.top, element, following);
        Object.assign(entry, { growth, top: growth.placed });
      } else {
        entry = entry_of(piece, nodes_of(html_of(piece)));
        insert_top(element, entry.top, following);
      }
      state.entries[next] = entry;
    }
    if (entry.growth !== undefined) {
      const whole = grow(entry.growth, GROWN_PER_STEP);
      // Laid out now, so that the slice counts it and ends before a step it has no time for.
      void element.offsetHeight;
      if (!whole) {
        const { grown, total } = entry.growth;
        leaving.drop_covered(covered + (piece.markdown.length * grown) / Math.max(total, 1));
        return false;
      }
      delete entry.growth;
      entry.tail = entry.top.findLast(is_element) ?? null;
      // Remembered as rendered, for a drawing of it again.
      entry.grown?.(html_of_nodes(entry.top));
      delete entry.grown;
    }
    following = entry.top[0] ?? following;
    covered += piece.markdown.length;
    leaving.drop_covered(covered);
    slice.drawn += long_block ? 0 : piece.markdown.length;
    task.frame_done = slice.drawn >= DRAWN_PER_SLICE;
    next -= 1;
    return false;
  };
  const join_step = () => {
    let moved = 0;
    for (; joining < pieces.length; joining += 1) {
      const kind = join_of(pieces[joining]);
      if (kind === null || state.entries[joining].joined) {
        continue;
      }
      const text = kind === "paragraph" || kind === "words";
      if (moved >= JOINED_PER_FRAME || (text && moved > 0)) {
        task.frame_done = true;
        return false;
      }
      if (text) {
        join_entry(state.entries[joining], state.entries[joining - 1], kind);
        joining += 1;
        void element.offsetHeight;
        return joining >= pieces.length;
      }
      join_entry(state.entries[joining], state.entries[joining - 1], kind);
      moved += pieces[joining].markdown.length;
    }
    return true;
  };
  return task;
}

// Later in the thread first: [message index, segment index], compared in turn; of two with
// the same place, the one asked for last.
function later(a, b) {
  if (a.order[0] !== b.order[0]) {
    return a.order[0] > b.order[0];
  }
  return a.order[1] !== b.order[1] ? a.order[1] > b.order[1] : a.serial > b.serial;
}

// The tasks waiting, as a heap with the next one on top; a task that was stopped stays in it
// until it comes up.
const heap = [];
let serial = 0;

function push_task(task) {
  task.serial = serial++;
  heap.push(task);
  for (let i = heap.length - 1; i > 0; ) {
    const parent = (i - 1) >> 1;
    if (!later(heap[i], heap[parent])) {
      break;
    }
    [heap[i], heap[parent]] = [heap[parent], heap[i]];
    i = parent;
  }
}

function pop_task() {
  const top = heap[0];
  const last = heap.pop();
  if (heap.length > 0) {
    heap[0] = last;
    for (let i = 0; ; ) {
      const left = 2 * i + 1;
      const right = left + 1;
      let next = i;
      if (left < heap.length && later(heap[left], heap[next])) {
        next = left;
      }
      if (right < heap.length && later(heap[right], heap[next])) {
        next = right;
      }
      if (next === i) {
        break;
      }
      [heap[i], heap[next]] = [heap[next], heap[i]];
      i = next;
    }
  }
  return top;
}

function next_task() {
  while (heap.length > 0 && !tasks.has(heap[0])) {
    pop_task();
  }
  return heap[0] ?? null;
}

function scroller_of(element) {
  return element.closest(".messages") ?? null;
}

// Where the user looks: held at the end when the thread is there (or follows it, though a
// picture that loaded has pushed it away), else on an element in view.
function scroll_anchor(scroller) {
  if (scroller === null || scroller.clientHeight === 0) {
    return null;
  }
  const at_end =
    follows_end(scroller) || scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 2;
  if (at_end) {
    return { scroller, at_end };
  }
  const box = scroller.getBoundingClientRect();
  const seen = document.elementFromPoint(box.left + box.width / 2, box.top + 1);
  const element = seen && scroller.contains(seen) ? seen : null;
  return { scroller, at_end, element, top: element?.getBoundingClientRect().top };
}

function restore_anchor(anchor) {
  if (anchor === null) {
    return;
  }
  const { scroller } = anchor;
  if (anchor.at_end) {
    scroll_to_end(scroller);
  } else if (anchor.element?.isConnected) {
    scroller.scrollTop += anchor.element.getBoundingClientRect().top - anchor.top;
  }
}

// How many tasks each element has waiting; it is marked while it has any.
const waiting = new WeakMap();

// A task ends once, even when a step that stopped it answers that it is done.
function finish_task(task) {
  if (!tasks.delete(task)) {
    return;
  }
  const state = drawn.get(task.element);
  if (state?.task === task) {
    state.task = null;
  }
  const left = (waiting.get(task.element) ?? 1) - 1;
  waiting.set(task.element, left);
  if (left === 0) {
    delete task.element.dataset.drawing;
  }
}

let in_slice = false;
// The characters of new pieces the running slice has drawn.
const slice = { drawn: 0 };
// How long holding the view in place took after the last slice.
let layout_ms = 0;

function run_slice() {
  slice_scheduled = false;
  in_slice = true;
  slice.drawn = 0;
  const began = performance.now();
  const anchors = new Map();
  // A step costs about what the one before it did: one that would end past the slice waits
  // for the next, so that the slice and the layout after it stay within a frame or so. The
  // layout of what the slice before drew (laid out when the view is held in place) counts too:
  // above a long drawn thread it costs more than the steps themselves.
  let step_ms = 0;
  let steps = 0;
  while (tasks.size > 0 && (steps === 0 || performance.now() - began + step_ms + layout_ms < SLICE_MS)) {
    const step_began = performance.now();
    const task = next_task();
    const scroller = scroller_of(task.element);
    if (!anchors.has(scroller)) {
      anchors.set(scroller, scroll_anchor(scroller));
    }
    const done = task.step();
    steps += 1;
    step_ms = performance.now() - step_began;
    if (done) {
      finish_task(task);
    } else if (task.frame_done) {
      task.frame_done = false;
      break;
    }
  }
  const held = performance.now();
  for (const anchor of anchors.values()) {
    restore_anchor(anchor);
  }
  layout_ms = anchors.size > 0 ? performance.now() - held : 0;
  in_slice = false;
  schedule_slice();
}

function schedule_slice() {
  if (slice_scheduled || tasks.size === 0) {
    return;
  }
  slice_scheduled = true;
  after_next_frame(run_slice);
}

// Stops what is left of the element's finished drawing. What is drawn in order from the
// start stays; pieces drawn further on, past a gap, go.
export function cancel_drawing(element) {
  const state = drawn.get(element);
  if (!state?.task) {
    return;
  }
  state.task.stopped?.();
  finish_task(state.task);
  const gap = state.entries.findIndex((entry) => entry === undefined || entry.growth !== undefined);
  if (gap >= 0) {
    for (const entry of state.entries.slice(gap)) {
      if (entry) {
        remove_entry(entry);
      }
    }
    state.entries.length = gap;
  }
}

// Draws the pieces of one prose segment. `order`: where the segment stands in the thread,
// [message index, segment index]; `live`: the reply is still streaming; `html_of(piece)`: its
// HTML; `begin_of(piece)`, if given: runs the next step of rendering a long piece and answers
// whether it ran anything (ReplyRenderer.begin); `tree_of(piece)`, if given: its parse to
// sanitize as it grows (ReplyRenderer.tree).
export function draw_pieces(element, pieces, { live, order, html_of, begin_of, tree_of }) {
  cancel_drawing(element);
  if (live) {
    draw_now(element, pieces, html_of);
    return;
  }
  const state = state_of(element);
  const task = finished_task(element, pieces, { html_of, begin_of, tree_of, order });
  state.task = task;
  add_task(task);
}

// Characters of a segment's last pieces drawn while it waits to be settled: about a screen.
const END_CHARACTERS = 3 * PIECE_LENGTH;

// Where the last of `items` start that hold `characters` of text (`length_of` an item's),
// taking at least `least` and at most `most` of them: what is placed first of a thread or a
// segment, the end the user looks at.
export function start_of_end(items, length_of, characters, { least = 1, most = Infinity } = {}) {
  let first = items.length;
  let held = 0;
  const taken = () => items.length - first;
  while (first > 0 && taken() < most && (taken() < least || held < characters)) {
    first -= 1;
    held += length_of(items[first]);
  }
  return first;
}

// Draws a prose segment: its pieces once it is known how they are drawn (`settle(segment)`:
// whether they are, after rendering one more of them if not; ReplyRenderer.settle). While
// its pieces are rendered between frames to know that, its end is drawn from the last of
// them, so the screen the user looks at is not left empty for the whole of that time. Gives
// a function that stops the drawing.
export function draw_segment(element, segment, { order, html_of, begin_of, tree_of, settle }) {
  const draw = () =>
    draw_pieces(element, segment.pieces, { live: segment.live, order, html_of, begin_of, tree_of });
  if (settle?.(segment) ?? true) {
    draw();
    return () => cancel_drawing(element);
  }
  const shown = drawn.get(element)?.entries.length > 0;
  const stop = draw_steps(element, order, () => settle(segment) && (draw(), true), { replaces: shown });
  if (shown) {
    // What is drawn stays meanwhile (the reply that just streamed, but for its last piece):
    // its end drawn alone would take the rest away, and all of it would be drawn again.
    cancel_drawing(element);
  } else {
    const end = segment.pieces.slice(
      start_of_end(segment.pieces, (piece) => piece.markdown.length, END_CHARACTERS),
    );
    // Asked for after the steps, so drawn before them.
    if (end.length < segment.pieces.length) {
      draw_pieces(element, end, { live: false, order, html_of });
    }
  }
  return () => {
    stop();
    cancel_drawing(element);
  };
}

function add_task(task) {
  tasks.add(task);
  push_task(task);
  waiting.set(task.element, (waiting.get(task.element) ?? 0) + 1);
  task.element.dataset.drawing = "";
  // The first slice runs as soon as the page has placed its elements, before the window
  // draws, so what the user looks at is there in the first frame it can be; a drawing that
  // replaces one still shown waits for the frame, not adding to the work that asked for it
  // (the end of a turn).
  if (!slice_scheduled && !in_slice) {
    if (task.replaces) {
      schedule_slice();
    } else {
      slice_scheduled = true;
      queueMicrotask(run_slice);
    }
  }
}

// Runs `step` in the slices, in its turn by `order`, until it answers true; for work that
// places more of a thread (`element`) to draw (`replaces`: what it draws replaces what the
// element shows). Gives a function that stops it.
export function draw_steps(element, order, step, { replaces = false } = {}) {
  const task = { element, order, step, replaces };
  add_task(task);
  return () => finish_task(task);
}

// Resolves once nothing is left to draw.
export function drawing_settled() {
  return new Promise((resolve) => {
    const check = () => (tasks.size === 0 ? resolve() : setTimeout(check, 1));
    check();
  });
}
