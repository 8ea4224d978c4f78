/*
 * Narrows the existing ids in two steps: first the ids already typed are dropped, then a prefix
 * match runs on the rest.
 */
#include "internal/subcmd/id_completion.h"

#include "pkg/common/attrs.h"

namespace kavroctl::subcmd {

cmdline::Completion complete_untyped_ids(const std::vector<std::string>& existing,
                                         const std::vector<std::string>& typed_args, const std::string& typed) {
  cmdline::Completion c;
  std::vector<std::string> left;
  for (const auto& id : existing) {
    bool already = false;
    // Ids are compared as text, so a typed "01" doesn't remove "1".
    for (const auto& a : typed_args) already = already || a == id;
    if (!already) left.push_back(id);
  }
  c.candidates = common::get_all_matched_prefix(left, typed);
  c.directive = c.candidates.size() < 2 ? cmdline::COMP_NO_SPACE : cmdline::COMP_NO_FILE;
  return c;
}

}  // namespace kavroctl::subcmd
