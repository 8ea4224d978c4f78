/*
 * Lays out text tables for a terminal, measuring cells in columns and not in bytes. render_table
 * works in two passes: it first wraps every cell and finds the widest line of each column, then
 * draws borders, headers and padded lines with those widths. Wrapping, width calculation and
 * padding all rely on display_width, so the borders line up only as far as its code point ranges
 * match the terminal. print_table just streams the finished string.
 */
#include "internal/kvoutput/table.h"

#include <algorithm>
#include <cctype>
#include <ostream>

namespace kavroctl::kvoutput {

namespace {

const char* VERTICAL = "\u2502";
const char* HORIZONTAL = "\u2500";

struct Range {
  char32_t lo, hi;
};

// Code points that take two terminal columns.
constexpr Range WIDE[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Code points that take no column (combining marks, zero-width characters).
constexpr Range ZERO[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};

bool in(const Range* begin, const Range* end, char32_t c) {
  return std::any_of(begin, end, [c](const Range& r) { return c >= r.lo && c <= r.hi; });
}

int width_of(char32_t c) {
  // Control characters, both the ASCII ones and 0x7F to 0x9F, count as taking no column.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (in(std::begin(ZERO), std::end(ZERO), c)) return 0;
  if (in(std::begin(WIDE), std::end(WIDE), c)) return 2;
  return 1;
}

std::string header_text(const std::string& h) {
  std::string out;
  for (size_t i = 0; i < h.size(); ++i) {
    char c = h[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '.') {
      // The dot in "1.2" stays, while the one in "a.b" becomes a blank; a dot at either end has no
      // neighbour to test and also becomes a blank.
      bool between_digits = i > 0 && i + 1 < h.size() && std::isdigit(static_cast<unsigned char>(h[i - 1])) &&
                            std::isdigit(static_cast<unsigned char>(h[i + 1]));
      out += between_digits ? '.' : ' ';
    } else {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

std::vector<std::string> split_blanks(const std::string& s) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : s) {
    if (c == ' ') {
      // Empty words are dropped, so runs of blanks and blanks at the ends vanish from wrapped
      // text.
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

// Fills lines greedily with whole words. With limit 10, "alpha beta gamma" gives "alpha beta" (5 +
// 1 + 4 = 10) and "gamma". A single word wider than the limit is not cut, so a column can still
// grow past the limit.
std::vector<std::string> wrap(const std::string& text, int limit) {
  // A limit of zero or less turns wrapping off; text that fits is returned untouched, with its
  // inner blanks.
  if (limit <= 0 || display_width(text) <= static_cast<size_t>(limit)) return {text};
  std::vector<std::string> lines;
  std::string line;
  for (const auto& word : split_blanks(text)) {
    if (line.empty()) {
      line = word;
    } else if (display_width(line) + 1 + display_width(word) <= static_cast<size_t>(limit)) {
      line += " " + word;
    } else {
      lines.push_back(line);
      line = word;
    }
  }
  // Text of blanks alone has no words; it still yields one empty line, so a cell never has zero
  // lines.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

std::string repeat(const char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string pad(const std::string& text, size_t width, bool right) {
  size_t w = display_width(text);
  // The subtraction is unsigned, so it is made only when the text is narrower than the column;
  // otherwise it would wrap round to a huge fill.
  std::string fill(width > w ? width - w : 0, ' ');
  return right ? fill + text : text + fill;
}

}  // namespace

// Decodes UTF-8 by the lead byte and adds up width_of for each code point. The bytes E4 B8 AD give
// 0x4E2D, which lies in WIDE and counts two columns.
size_t display_width(const std::string& text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<uint8_t>(text[i]);
    char32_t c = b;
    size_t len = 1;
    // The length test keeps the reads inside the text when a sequence is cut short at its end.
    if (b >= 0xF0 && i + 3 < text.size()) {
      c = ((b & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
      len = 4;
    } else if (b >= 0xE0 && i + 2 < text.size()) {
      c = ((b & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      len = 3;
    } else if (b >= 0xC0 && i + 1 < text.size()) {
      c = ((b & 0x1F) << 6) | (text[i + 1] & 0x3F);
      len = 2;
    }
    width += width_of(c);
    i += len;
  }
  return width;
}

std::string render_table(const std::vector<TableColumn>& columns, const std::vector<std::vector<std::string>>& rows,
                         int limit, bool row_lines) {
  size_t n = columns.size();
  std::vector<std::string> headers;
  for (size_t c = 0; c < n; ++c) {
    std::string h = header_text(columns[c].header);
    // The count is added before the widths are taken, so the first column is wide enough for it.
    if (c == 0 && rows.size() > 3) h += " (" + std::to_string(rows.size()) + ")";
    headers.push_back(h);
  }
  // Each row becomes its cells' lines after wrapping.
  std::vector<std::vector<std::vector<std::string>>> cells;
  std::vector<size_t> widths(n, 0);
  for (size_t c = 0; c < n; ++c) widths[c] = display_width(headers[c]);
  for (const auto& row : rows) {
    std::vector<std::vector<std::string>> wrapped;
    for (size_t c = 0; c < n; ++c) {
      // A row with fewer cells than columns is filled with empty ones; cells beyond the last
      // column are ignored.
      auto lines = wrap(c < row.size() ? row[c] : std::string(), limit);
      for (const auto& l : lines) widths[c] = std::max(widths[c], display_width(l));
      wrapped.push_back(lines);
    }
    cells.push_back(wrapped);
  }

  std::string rule = VERTICAL;
  // The extra two are the blanks drawn on either side of each cell, so the rule is as long as the
  // text lines.
  for (size_t c = 0; c < n; ++c) rule += repeat(HORIZONTAL, widths[c] + 2) + VERTICAL;
  rule += "\n";

  std::string out = rule;
  out += VERTICAL;
  for (size_t c = 0; c < n; ++c) out += " " + pad(headers[c], widths[c], false) + " " + VERTICAL;
  out += "\n" + rule;
  for (size_t r = 0; r < cells.size(); ++r) {
    // The tallest cell sets the row's height, and shorter cells are filled with blank lines below.
    size_t height = 1;
    for (const auto& lines : cells[r]) height = std::max(height, lines.size());
    for (size_t l = 0; l < height; ++l) {
      out += VERTICAL;
      for (size_t c = 0; c < n; ++c) {
        std::string text = l < cells[r][c].size() ? cells[r][c][l] : std::string();
        out += " " + pad(text, widths[c], columns[c].numeric) + " " + VERTICAL;
      }
      out += "\n";
    }
    // No rule follows the last row here, because the closing border is drawn after the loop.
    if (row_lines && r + 1 < cells.size()) out += rule;
  }
  out += rule;
  return out;
}

void print_table(std::ostream& out, const std::vector<TableColumn>& columns,
                 const std::vector<std::vector<std::string>>& rows, int limit, bool row_lines) {
  out << render_table(columns, rows, limit, row_lines);
}

}  // namespace kavroctl::kvoutput
