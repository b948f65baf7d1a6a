// Marks the rows of the conversation that is open. Each row reading the open id ran every row
// of a long list again whenever another conversation opened (40 to 60 ms for 10,000): here
// only the rows of the one left and of the one opened change. Rows may share an id (a sync
// tool's conflict copy reads back with the original's), and all of them are marked.
export function open_rows() {
  const rows = new Map();
  let open_id;
  const mark = (id, on) => {
    for (const node of rows.get(id) ?? []) {
      node.classList.toggle("active", on);
    }
  };
  return {
    // The action for a row: `use:row={id}`.
    row(node, id) {
      let own = id;
      const add = () => {
        if (!rows.has(own)) {
          rows.set(own, new Set());
        }
        rows.get(own).add(node);
        node.classList.toggle("active", own === open_id);
      };
      const remove = () => {
        const same = rows.get(own);
        same?.delete(node);
        if (same?.size === 0) {
          rows.delete(own);
        }
      };
      add();
      return {
        update(next) {
          remove();
          own = next;
          add();
        },
        destroy: remove,
      };
    },
    open(id) {
      if (id !== open_id) {
        mark(open_id, false);
        open_id = id;
        mark(open_id, true);
      }
    },
  };
}
