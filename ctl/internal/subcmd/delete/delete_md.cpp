/*
 * Forwards an md drive group removal to mdutil and returns its result.
 */
#include "internal/subcmd/delete/delete_md.h"

#include "internal/mdutil/md_config.h"

namespace kavroctl::subcmd {

CmdError delete_md_drive_group(App& app, uint32_t dg_id) { return mdutil::delete_dg(app.host(), dg_id); }

}  // namespace kavroctl::subcmd
