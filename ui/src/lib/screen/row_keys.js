// Keys for the rows of a list whose ids come from files the user may have copied or edited by
// hand (a sync tool's conflict copy, a backup): two rows may then carry the same id. A row
// keeps its id as its key; an id seen again gets the number of its showing, so no two rows
// ever share a key and the list still draws every one of them.
export function row_keys(items, id_of = (item) => item?.id) {
  const seen = new Map();
  return items.map((item) => {
    const id = String(id_of(item));
    const count = seen.get(id) ?? 0;
    seen.set(id, count + 1);
    // The count comes first and holds no colon, so different rows give different texts.
    return `${count}:${id}`;
  });
}
