/*
 * Lays a table out as text: captions first, then the rows as padded columns with rules between
 * them. Cells are measured on their plain text, empty rows and columns are dropped, widths are
 * shared out, and only then is each cell rendered through render_flow at its final width. Two
 * simpler forms leave early: tables with at most one cell per row become stacked blocks, and
 * tables with too many columns for the line become one paragraph per row.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "text/html_elements.h"
#include "text/html_renderer.h"
#include "text/unicode_text.h"

namespace quenbrix::text::html_layout {

namespace {

// The length of " | " between cells and of "-+-" in rules; both strings have to keep this length
// or the columns no longer line up.
constexpr std::size_t kTableSeparatorWidth = 3;

// column and span first count the columns as written; render_table later renumbers them to the
// columns it keeps. A natural width of 0 marks a cell without text.
struct Cell {
  const GumboNode* node;
  std::size_t column;
  std::size_t span;
  bool header;
  std::size_t natural = 0;
  std::size_t longest_word = 0;
};

// Widths the cell's text would take on one line, and its longest word.
void measure(Cell& cell) {
  std::string text;
  collect_text(cell.node, text);
  std::size_t line = 0;
  std::size_t word = 0;
  bool space = false;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const char32_t c = next_code_point(text, offset);
    if (c == '\n') {
      // natural is the widest line, not the sum: "ab\ncde" gives 3.
      cell.natural = std::max(cell.natural, line);
      line = 0;
      word = 0;
      space = false;
    } else if (c < 0x80 && is_collapsible_space(static_cast<char>(c))) {
      // A space is only noted here and counted when more text follows, so runs count once and
      // those at either end of a line not at all: "a  b " measures 3.
      space = line > 0;
      word = 0;
    } else {
      if (space) {
        ++line;
        space = false;
      }
      const std::size_t w = code_point_width(c);
      line += w;
      word += w;
      cell.longest_word = std::max(cell.longest_word, word);
    }
  }
  cell.natural = std::max(cell.natural, line);
}

// Goes down only into table sections, never into cells, so the rows of a nested table stay with
// that table. Rows keep their page order, even when a footer is written before the body.
void collect_rows(const GumboNode* node, std::vector<const GumboNode*>& rows) {
  const GumboVector* children = children_of(node);
  for (unsigned int i = 0; i < children->length; ++i) {
    const GumboNode* child = child_at(children, i);
    if (child->type != GUMBO_NODE_ELEMENT || is_hidden(child->v.element)) {
      continue;
    }
    const GumboTag tag = child->v.element.tag;
    if (tag == GUMBO_TAG_TR) {
      rows.push_back(child);
    } else if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) {
      collect_rows(child, rows);
    }
  }
}

// Every column as wide as its text when that fits; otherwise each keeps its longest word
// (as far as possible) and the rest of the line is shared by how much more each wants.
std::vector<std::size_t> column_widths(const std::vector<std::vector<Cell>>& rows,
                                       std::size_t columns, std::size_t available) {
  // Starting at 1 keeps a column that only spanning cells write in from getting no width.
  std::vector<std::size_t> natural(columns, 1);
  std::vector<std::size_t> least(columns, 1);
  for (const auto& cells : rows) {
    for (const auto& cell : cells) {
      // A spanning cell has no say in the widths, since its text cannot be assigned to one column.
      if (cell.span == 1 && cell.column < columns) {
        natural[cell.column] = std::max(natural[cell.column], cell.natural);
        least[cell.column] =
            std::max(least[cell.column], std::min(cell.longest_word, cell.natural));
      }
    }
  }
  std::size_t total = 0;
  std::size_t total_least = 0;
  for (std::size_t c = 0; c < columns; ++c) {
    total += natural[c];
    least[c] = std::min(least[c], natural[c]);
    total_least += least[c];
  }
  if (total <= available) {
    return natural;
  }
  std::vector<std::size_t> widths(columns, 3);
  if (total_least > available) {
    // Even the longest words do not fit: share the line by them; words get broken.
    std::size_t given = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      // Least widths of 30 and 10 with 20 available give 15 and 5. The floor of 3 can overshoot:
      // 38, 1 and 1 give 19, 3 and 3, which is 5 too many.
      widths[c] = std::max<std::size_t>(3, least[c] * available / total_least);
      given += widths[c];
    }
    // Takes the excess from the left without going below 3, so 19, 3 and 3 become 14, 3 and 3. The
    // caller makes sure that available is at least 3 per column, so the excess can always be
    // removed.
    for (std::size_t c = 0; given > available && c < columns; ++c) {
      const std::size_t cut = std::min(widths[c] - 3, given - available);
      widths[c] -= cut;
      given -= cut;
    }
    return widths;
  }
  const std::size_t extra = available - total_least;
  // Cannot be zero, as total is above available and total_least is not. With natural widths 10 and
  // 40, least 4 and 6, and 30 available, extra is 20 and wanted 40, giving 4+3=7 and 6+17=23.
  const std::size_t wanted = total - total_least;
  for (std::size_t c = 0; c < columns; ++c) {
    widths[c] = least[c] + (natural[c] - least[c]) * extra / wanted;
  }
  return widths;
}

} // namespace

Lines Renderer::render_table(const GumboNode* table, std::size_t width) {
  Flow flow;
  const GumboVector* children = children_of(table);
  for (unsigned int i = 0; i < children->length; ++i) {
    if (is_element(child_at(children, i), GUMBO_TAG_CAPTION)) {
      flow.add(render_flow(child_at(children, i), width), false);
    }
  }
  std::vector<const GumboNode*> row_nodes;
  collect_rows(table, row_nodes);
  std::vector<std::vector<Cell>> rows;
  std::size_t columns = 0;
  bool single_cells = true;
  for (const GumboNode* row : row_nodes) {
    std::vector<Cell> cells;
    std::size_t column = 0;
    const GumboVector* row_children = children_of(row);
    for (unsigned int i = 0; i < row_children->length; ++i) {
      const GumboNode* cell = child_at(row_children, i);
      if (!(is_element(cell, GUMBO_TAG_TD) || is_element(cell, GUMBO_TAG_TH)) ||
          is_hidden(cell->v.element)) {
        continue;
      }
      const long span =
          std::strtol(std::string(attribute(cell->v.element, "colspan")).c_str(), nullptr, 10);
      // strtol gives 0 for a missing or unreadable colspan, which becomes 1; the cap of 50 keeps a
      // huge value from creating as many columns.
      const std::size_t clamped = span < 1 ? 1 : static_cast<std::size_t>(std::min(span, 50L));
      cells.push_back({cell, column, clamped, cell->v.element.tag == GUMBO_TAG_TH});
      measure(cells.back());
      column += clamped;
    }
    // Counted before empty cells are dropped, so a row with one filled and one empty cell still
    // makes the table a grid.
    if (cells.size() > 1) {
      single_cells = false;
    }
    columns = std::max(columns, column);
    rows.push_back(std::move(cells));
  }
  // all_of is also true for a row without cells, so every row left has at least one cell with
  // text. The calls to front() and the arithmetic on kept below rely on that.
  std::erase_if(rows, [](const std::vector<Cell>& cells) {
    return std::all_of(cells.begin(), cells.end(),
                       [](const Cell& cell) { return cell.natural == 0; });
  });
  if (rows.empty()) {
    return flow.take();
  }
  if (single_cells) {
    // A table that only lays out blocks: its cells one below the other.
    for (const auto& cells : rows) {
      flow.add(render_flow(cells.front().node, width), false);
    }
    return flow.take();
  }

  // Columns no cell writes in are dropped.
  std::vector<bool> used(columns, false);
  for (const auto& cells : rows) {
    for (const auto& cell : cells) {
      if (cell.natural > 0) {
        for (std::size_t c = cell.column; c < cell.column + cell.span; ++c) {
          used[c] = true;
        }
      }
    }
  }
  std::vector<std::size_t> kept_index(columns, 0);
  std::size_t kept = 0;
  for (std::size_t c = 0; c < columns; ++c) {
    // Holds the number of kept columns before c: when only the middle one of three is dropped,
    // column 2 becomes 1.
    kept_index[c] = kept;
    if (used[c]) {
      ++kept;
    }
  }
  for (auto& cells : rows) {
    std::erase_if(cells, [](const Cell& cell) { return cell.natural == 0; });
    for (auto& cell : cells) {
      // The span is counted with the old column number, so this has to come before cell.column is
      // overwritten.
      std::size_t span = 0;
      for (std::size_t c = cell.column; c < cell.column + cell.span; ++c) {
        span += used[c] ? 1 : 0;
      }
      cell.column = kept_index[cell.column];
      cell.span = std::max<std::size_t>(span, 1);
    }
  }

  // kept is at least 1 here, so the subtraction cannot wrap around.
  const std::size_t separators = (kept - 1) * kTableSeparatorWidth;
  // Each column needs at least 3: ten columns take 27 for separators and 30 for text, so they need
  // a width of 57.
  if (width < separators + kept * 3) {
    // Too many columns for the line: each row as one paragraph, cells apart by " | ".
    ++break_long_words_;
    for (const auto& cells : rows) {
      InlineText text;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        std::string words;
        collect_text(cells[i].node, words);
        text.add_text(i == 0 ? words : " | " + words);
      }
      flow.add(wrap(text.take(), width, true), false);
    }
    --break_long_words_;
    return flow.take();
  }
  const std::vector<std::size_t> widths = column_widths(rows, kept, width - separators);

  // While this is above 0, flush lets wrap cut long words, which would otherwise run past their
  // column. It is a counter so that a nested table, when done, does not switch this off for the
  // outer one.
  ++break_long_words_;
  const std::string rule = [&] {
    std::string line;
    for (std::size_t c = 0; c < kept; ++c) {
      // Widths 3 and 4 give "----+-----", with the plus under the bar of " | ".
      line += (c == 0 ? "" : "-+-") + repeat("-", widths[c]);
    }
    return line;
  }();
  std::vector<Lines> rendered_rows;
  bool tall = false;
  for (const auto& cells : rows) {
    std::vector<Lines> rendered;
    std::size_t height = 0;
    for (const auto& cell : cells) {
      // A spanning cell also gets the separators it covers: over widths 5 and 7 it has 5+7+3=15.
      std::size_t cell_width = (cell.span - 1) * kTableSeparatorWidth;
      for (std::size_t c = cell.column; c < cell.column + cell.span && c < kept; ++c) {
        cell_width += widths[c];
      }
      ++depth_;
      rendered.push_back(render_flow(cell.node, std::max<std::size_t>(cell_width, 1)));
      --depth_;
      height = std::max(height, rendered.back().size());
    }
    // One row of several lines is enough to put rules between all rows, as line ends alone would
    // no longer show where a row stops.
    tall = tall || height > 1;
    Lines lines;
    for (std::size_t line = 0; line < height; ++line) {
      std::string text;
      std::size_t column = 0;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& cell = cells[i];
        // Fills columns this row has no cell for, so that the next cell starts in its own place.
        while (column < cell.column) {
          text += (column == 0 ? "" : " | ") + repeat(" ", widths[column]);
          ++column;
        }
        std::size_t cell_width = (cell.span - 1) * kTableSeparatorWidth;
        for (std::size_t c = cell.column; c < cell.column + cell.span && c < kept; ++c) {
          cell_width += widths[c];
        }
        // The two branches differ in type, so the result is a temporary string; binding it to the
        // reference keeps it alive for this round.
        const std::string& piece = line < rendered[i].size() ? rendered[i][line] : "";
        text += (column == 0 ? "" : " | ") + piece;
        const std::size_t shown = display_width(piece);
        // A line wider than its cell gets no padding; the test keeps the unsigned subtraction from
        // wrapping.
        text.append(cell_width > shown ? cell_width - shown : 0, ' ');
        column = cell.column + cell.span;
      }
      lines.push_back(trim_end(text));
    }
    rendered_rows.push_back(std::move(lines));
  }
  --break_long_words_;

  Lines out;
  for (std::size_t r = 0; r < rendered_rows.size(); ++r) {
    const bool header_row = r == 0 && std::all_of(rows[0].begin(), rows[0].end(),
                                                  [](const Cell& cell) { return cell.header; });
    if (r > 0 && tall) {
      out.push_back(rule);
    }
    for (auto& line : rendered_rows[r]) {
      out.push_back(std::move(line));
    }
    // In a tall table the rule before the second row already sets the header off, and a header
    // with no rows below it needs none.
    if (header_row && !tall && rendered_rows.size() > 1) {
      out.push_back(rule);
    }
  }
  flow.add(std::move(out), false);
  return flow.take();
}

} // namespace quenbrix::text::html_layout
