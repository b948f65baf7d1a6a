// Draws the rendered pieces of a reply's prose into its element. A streaming reply is drawn
// at once, keeping the nodes of every piece that did not change. A finished one (a reply that
// just ended, or every reply of a conversation being opened) is drawn between frames, a
// bounded slice of work at a time, the end of the thread first: the screen the user looks at
// shows at once and the window keeps answering while the rest is drawn above it, the scroll
// position held where the user left it.
//
// A piece that continues a table (its markdown repeats the table's head) joins its rows to the
// table above, so the drawn table is the one the whole text renders; only the last piece of a
// streaming reply, which changes with every token, shows as a table of its own until then.

// Work done in one slice before the window may draw again.
export const SLICE_MS = 25;

const next_frame = globalThis.requestAnimationFrame?.bind(globalThis) ?? ((f) => setTimeout(f, 16));
const drawn = new WeakMap();
const tasks = new Set();
let slice_scheduled = false;

const key_of = (piece) => (piece.continues_table ? `\u0001${piece.markdown}` : piece.markdown);

function nodes_of(html) {
  const template = document.createElement("template");
  template.innerHTML = html;
  return [...template.content.childNodes];
}

const is_element = (node) => node.nodeType === 1;
const is_blank_text = (node) => node.nodeType === 3 && node.data.trim() === "";
const last_table = (nodes) => {
  const last = nodes.findLast(is_element);
  return last?.localName === "table" ? last : null;
};

// One drawn piece: its nodes at the element's top level (`top`), the rows it put into the
// table of a piece above (`rows`), and the table its drawing ends with, if any.
function entry_of(piece, html, above, finished) {
  const key = key_of(piece);
  const nodes = nodes_of(html);
  const own = nodes.find(is_element);
  const head = own?.localName === "table" ? own.tHead : null;
  if (piece.continues_table && head) {
    const target = above?.table;
    const body = own.tBodies[0];
    const leads = nodes.indexOf(own) === nodes.findIndex((n) => !is_blank_text(n));
    const joins = finished && target?.tBodies[0] && body && leads;
    if (!joins) {
      // Dropped as an element: a cut in its text could end inside a cell's attribute.
      head.remove();
      return { key, top: nodes, rows: [], table: last_table(nodes), joined: false };
    }
    const after = nodes.slice(nodes.indexOf(own) + 1);
    // The line feed after a table is drawn once, by the piece that opened it.
    while (after.length > 0 && is_blank_text(after[0])) {
      after.shift();
    }
    const rows = [...body.childNodes];
    target.tBodies[0].append(...rows);
    return { key, top: after, rows, table: last_table(after) ?? target, joined: true };
  }
  return { key, top: nodes, rows: [], table: last_table(nodes), joined: false };
}

function remove_entry(entry) {
  for (const node of entry.top) {
    node.remove();
  }
  for (const node of entry.rows) {
    node.remove();
  }
}

// A table piece drawn as a table of its own joins the one above it.
function join_entry(entry, above) {
  const own = entry.top.find(is_element);
  const target = above?.table;
  if (entry.joined || !target?.tBodies[0] || own?.localName !== "table" || !own.tBodies[0]) {
    return false;
  }
  const rows = [...own.tBodies[0].childNodes];
  target.tBodies[0].append(...rows);
  const after = entry.top.slice(entry.top.indexOf(own) + 1);
  own.remove();
  while (after.length > 0 && is_blank_text(after[0])) {
    after.shift().remove();
  }
  Object.assign(entry, { top: after, rows, table: last_table(after) ?? target, joined: true });
  return true;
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

// Draws `pieces` into `element` at once (`html_of` gives a piece's HTML).
function draw_now(element, pieces, html_of, finished) {
  const state = state_of(element);
  const kept = kept_count(state.entries, pieces);
  for (const entry of state.entries.slice(kept)) {
    remove_entry(entry);
  }
  state.entries.length = kept;
  for (let i = kept; i < pieces.length; i += 1) {
    const entry = entry_of(pieces[i], html_of(pieces[i]), state.entries[i - 1], finished);
    insert_top(element, entry.top, null);
    state.entries.push(entry);
  }
  // The rows of every piece but the growing last one join their table as they come: each
  // join lays the whole table out again, and doing them all at the end cost seconds.
  const joined = finished ? pieces.length : pieces.length - 1;
  for (let i = 1; i < joined; i += 1) {
    if (pieces[i].continues_table) {
      join_entry(state.entries[i], state.entries[i - 1]);
    }
  }
}

// The pieces in drawing units: a piece with the pieces that continue its table.
function units_of(pieces) {
  const units = [];
  pieces.forEach((piece, i) => {
    if (i > 0 && piece.continues_table && units.length > 0) {
      units.at(-1).push(i);
    } else {
      units.push([i]);
    }
  });
  return units;
}

// A finished drawing, one piece a step: the entries kept from before first (tables joined),
// then the new pieces unit by unit from the last, each unit's pieces from its first.
function finished_task(element, pieces, html_of, order) {
  const state = state_of(element);
  const kept = kept_count(state.entries, pieces);
  const units = units_of(pieces).filter((unit) => unit.at(-1) >= kept);
  const entries = state.entries.slice(0, kept);
  let old = state.entries.slice(kept);
  let unit = units.length - 1;
  let in_unit = 0;
  let joined = false;
  // Units are drawn from the last, each before the one drawn last.
  let following = null;
  let unit_start = null;
  return {
    element,
    order,
    step() {
      if (!joined) {
        joined = true;
        for (let i = 1; i < kept; i += 1) {
          if (pieces[i].continues_table) {
            join_entry(entries[i], entries[i - 1]);
          }
        }
        state.entries = [...entries];
        return unit < 0;
      }
      for (const entry of old) {
        remove_entry(entry);
      }
      old = [];
      const indices = units[unit];
      const i = indices[in_unit];
      if (i >= kept) {
        const above = in_unit > 0 ? state.entries[i - 1] : entries[i - 1];
        const entry = entry_of(pieces[i], html_of(pieces[i]), above, true);
        insert_top(element, entry.top, following);
        unit_start ??= entry.top[0] ?? null;
        state.entries[i] = entry;
      }
      in_unit += 1;
      if (in_unit === indices.length) {
        unit -= 1;
        in_unit = 0;
        following = unit_start ?? following;
        unit_start = null;
      }
      return unit < 0;
    },
  };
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

// Where the user looks: held at the end when the thread is there, else on an element in view.
function scroll_anchor(scroller) {
  if (scroller === null || scroller.clientHeight === 0) {
    return null;
  }
  const at_end = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 2;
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
    scroller.scrollTop = scroller.scrollHeight;
  } else if (anchor.element?.isConnected) {
    scroller.scrollTop += anchor.element.getBoundingClientRect().top - anchor.top;
  }
}

function finish_task(task) {
  tasks.delete(task);
  const state = drawn.get(task.element);
  if (state?.task === task) {
    state.task = null;
  }
  delete task.element.dataset.drawing;
}

let in_slice = false;

function run_slice() {
  slice_scheduled = false;
  in_slice = true;
  const began = performance.now();
  const anchors = new Map();
  while (tasks.size > 0 && performance.now() - began < SLICE_MS) {
    const task = next_task();
    const scroller = scroller_of(task.element);
    if (!anchors.has(scroller)) {
      anchors.set(scroller, scroll_anchor(scroller));
    }
    if (task.step()) {
      finish_task(task);
    }
  }
  for (const anchor of anchors.values()) {
    restore_anchor(anchor);
  }
  in_slice = false;
  schedule_slice();
}

function schedule_slice() {
  if (slice_scheduled || tasks.size === 0) {
    return;
  }
  slice_scheduled = true;
  next_frame(run_slice);
}

// Stops what is left of the element's finished drawing. What is drawn in order from the
// start stays; pieces drawn further on, past a gap, go.
export function cancel_drawing(element) {
  const state = drawn.get(element);
  if (!state?.task) {
    return;
  }
  finish_task(state.task);
  const gap = state.entries.findIndex((entry) => entry === undefined);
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
// [message index, segment index]; `live`: the reply is still streaming.
export function draw_pieces(element, pieces, { live, order, html_of }) {
  cancel_drawing(element);
  if (live) {
    draw_now(element, pieces, html_of, false);
    return;
  }
  const state = state_of(element);
  const task = finished_task(element, pieces, html_of, order);
  state.task = task;
  add_task(task);
}

function add_task(task) {
  tasks.add(task);
  push_task(task);
  task.element.dataset.drawing = "";
  // The first slice runs as soon as the page has placed its elements, before the window
  // draws, so what the user looks at is there in the first frame it can be.
  if (!slice_scheduled && !in_slice) {
    slice_scheduled = true;
    queueMicrotask(run_slice);
  }
}

// Runs `step` in the slices, in its turn by `order`, until it answers true; for work that
// places more of a thread (`element`) to draw. Gives a function that stops it.
export function draw_steps(element, order, step) {
  const task = { element, order, step };
  add_task(task);
  return () => {
    if (tasks.has(task)) {
      finish_task(task);
    }
  };
}

// Resolves once nothing is left to draw.
export function drawing_settled() {
  return new Promise((resolve) => {
    const check = () => (tasks.size === 0 ? resolve() : setTimeout(check, 1));
    check();
  });
}
