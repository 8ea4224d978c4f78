// Bordered tables of the list and describe commands:
//
//   │───────│──────│
//   │ PD ID │ STATE│ ...
//
// Borders on all four sides, "│" between columns and at the crossings, "─" for
// rules; a rule under the header and, when asked, between rows. Headers are shown
// in capitals with underscores (and dots not between digits) as blanks; with more
// than three rows the first header carries the row count. Text is left-aligned,
// number columns right-aligned; widths count terminal columns, so wide (East Asian)
// characters take two. A cell longer than the limit is broken at blanks.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kavroctl::kvoutput {

struct TableColumn {
  std::string header;
  bool numeric = false;
};

// Terminal columns the UTF-8 text takes.
size_t display_width(const std::string& text);

std::string render_table(const std::vector<TableColumn>& columns, const std::vector<std::vector<std::string>>& rows,
                         int limit, bool row_lines);
void print_table(std::ostream& out, const std::vector<TableColumn>& columns,
                 const std::vector<std::vector<std::string>>& rows, int limit, bool row_lines);

}  // namespace kavroctl::kvoutput
