#include "internal/subcmd/delete/delete_md.h"

namespace kavroctl::subcmd {

CmdError delete_md_drive_group(App&, uint32_t) {
  // The md configuration support is not in this build yet.
  return CmdError::status(12, "not implemented");
}

}  // namespace kavroctl::subcmd
