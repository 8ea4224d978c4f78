/*
 * Asks questions on an output stream and takes each answer as one line of an input stream. The
 * numbered choices and the yes/no question print, read through read_line, check the trimmed answer
 * and loop until it is acceptable, while free text is taken as it comes. A false return of
 * read_line is what ends those loops when the input runs out. Options are numbered from 1 on the
 * screen but returned as indexes from 0.
 */
#include "internal/subcmd/prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <istream>
#include <ostream>

namespace kavroctl::subcmd {

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A number from 1 to n; 0 when the text is none.
size_t option_number(const std::string& text, size_t n) {
  // Digits only, so signs and inner blanks are refused, and at most 9 of them, so stoul cannot
  // overflow and throw. With n = 12, "07" gives 7, while "13" and "+3" give 0.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  size_t v = std::stoul(text);
  return v >= 1 && v <= n ? v : 0;
}

}  // namespace

bool Prompter::read_line(std::string& line) {
  // The question has no line end, so it could stay in the buffer while the user is expected to
  // answer.
  out_.flush();
  if (!std::getline(in_, line)) {
    // Ends the line that the unanswered question left open.
    out_ << "\n";
    return false;
  }
  return true;
}

common::Parsed<size_t> Prompter::select(const std::string& message, const std::vector<std::string>& options) {
  using Result = common::Parsed<size_t>;
  if (options.empty()) return Result::fail("please provide options to select from");
  out_ << "? " << message << "\n";
  for (size_t i = 0; i < options.size(); ++i) out_ << fmt::format("  {}) {}\n", i + 1, options[i]);
  while (true) {
    out_ << fmt::format("  Answer [1-{}]: ", options.size());
    std::string line;
    if (!read_line(line)) return Result::fail(PROMPT_END_OF_INPUT);
    std::string t = trim(line);
    size_t n = option_number(t, options.size());
    if (n > 0) {
      Result r;
      r.value = n - 1;
      return r;
    }
    out_ << (t.empty() ? "  Sorry, your reply was invalid: Value is required\n"
                       : "  Sorry, your reply was invalid: choose one of the numbers\n");
  }
}

common::Parsed<std::vector<size_t>> Prompter::multi_select(const std::string& message,
                                                           const std::vector<std::string>& options) {
  using Result = common::Parsed<std::vector<size_t>>;
  if (options.empty()) return Result::fail("please provide options to select from");
  // Rounds up: 24 options make 2 pages, 25 make 3. The list is not empty here, so there is at
  // least one page and the modulo below never divides by zero.
  size_t pages = (options.size() + PROMPT_PAGE_SIZE - 1) / PROMPT_PAGE_SIZE;
  size_t page = 0;
  while (true) {
    out_ << "? " << message;
    if (pages > 1) out_ << fmt::format(" (page {}/{}, > next, < previous)", page + 1, pages);
    out_ << "\n";
    // Numbers run on across pages: the second page starts at 13, and an answer may name options of
    // a page not shown.
    size_t first = page * PROMPT_PAGE_SIZE;
    size_t last = std::min(options.size(), first + PROMPT_PAGE_SIZE);
    for (size_t i = first; i < last; ++i) out_ << fmt::format("  {}) {}\n", i + 1, options[i]);
    out_ << "  Numbers (Enter for none): ";
    std::string line;
    if (!read_line(line)) return Result::fail(PROMPT_END_OF_INPUT);
    std::string t = trim(line);
    if (t == ">") {
      page = (page + 1) % pages;
      continue;
    }
    if (t == "<") {
      // Adding pages before taking 1 away keeps the unsigned value from wrapping: from page 0 of 3
      // it goes to 2.
      page = (page + pages - 1) % pages;
      continue;
    }
    std::replace(t.begin(), t.end(), ',', ' ');
    // Flags instead of a list drop duplicates and bring the result into option order: "3,1 3"
    // gives the indexes 0 and 2.
    std::vector<bool> chosen(options.size(), false);
    bool valid = true;
    size_t pos = 0;
    while (valid && pos < t.size()) {
      size_t b = t.find_first_not_of(' ', pos);
      if (b == std::string::npos) break;
      size_t e = t.find(' ', b);
      std::string word = t.substr(b, e == std::string::npos ? std::string::npos : e - b);
      size_t n = option_number(word, options.size());
      if (n == 0) valid = false;
      else chosen[n - 1] = true;
      pos = e == std::string::npos ? t.size() : e;
    }
    // One bad word rejects the whole answer, and the same page is shown again with no choice kept.
    if (!valid) {
      out_ << "  Sorry, your reply was invalid: choose numbers of the options\n";
      continue;
    }
    Result r;
    for (size_t i = 0; i < chosen.size(); ++i) {
      if (chosen[i]) r.value.push_back(i);
    }
    return r;
  }
}

common::Parsed<std::string> Prompter::input(const std::string& message) {
  out_ << "? " << message << " ";
  std::string line;
  if (!read_line(line)) return common::Parsed<std::string>::fail(PROMPT_END_OF_INPUT);
  // Only the carriage return of a CRLF line end is dropped; other blanks belong to the answer.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  common::Parsed<std::string> r;
  r.value = line;
  return r;
}

common::Parsed<bool> Prompter::confirm(const std::string& message, bool default_yes) {
  while (true) {
    out_ << "? " << message << (default_yes ? " (Y/n) " : " (y/N) ");
    std::string line;
    if (!read_line(line)) return common::Parsed<bool>::fail(PROMPT_END_OF_INPUT);
    std::string t = lower(trim(line));
    common::Parsed<bool> r;
    if (t.empty()) {
      r.value = default_yes;
      return r;
    }
    if (t == "y" || t == "yes" || t == "n" || t == "no") {
      r.value = t[0] == 'y';
      return r;
    }
    out_ << "  Sorry, your reply was invalid: answer yes or no\n";
  }
}

}  // namespace kavroctl::subcmd
