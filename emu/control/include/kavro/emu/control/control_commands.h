// The commands of the emulated host's control socket: one line in, a reply out.
//
// A reply is zero or more data lines, then one last line: "ok", or
// "error: <what went wrong>". Words are separated by blanks; options are
// key=value. Drives are named as in the host description ("nvme0").
//
//   list                          one line per drive: name, nqn=, present=yes|no,
//                                 held=yes|no, instance=<id>|- ; then block devices
//   hot-remove <drive>            surprise removal (the driver posts its drive event)
//   hot-add <drive>               the removed drive arrives again
//   inject <drive> fail  [count=N] [status=S] [opcode=O] [lba=FIRST+COUNT]
//   inject <drive> delay time=D [count=N] [opcode=O] [lba=FIRST+COUNT]
//   inject <drive> hold  [count=N] [opcode=O] [lba=FIRST+COUNT]
//   inject <drive> hang  [count=N] [opcode=O] [lba=FIRST+COUNT]
//   inject <drive> vanish         the controller stops answering, mid-I/O too
//   inject <drive> flip offset=B length=B    invert bytes of the drive's image (at most 1 MiB)
//   release <drive>               deliver held completions ("released N")
//   clear <drive>                 drop the drive's faults
//   advance D                     move the emulation clock forward
//   help
// count=0 means every matching command until cleared; status is
// (type << 8) | code in hex or decimal, or "type/code" (default 0/0x06, Internal
// Error); opcode is read, write, flush, zeroes, dsm or a number; durations are a
// number with ns, us, ms or s (ms when bare). Faults need a drive the kernel
// driver holds: its emulated controller takes them.
// Acts on the running machine only (never boots one). Thread-safe.
#pragma once

#include <string>

namespace kavro::emu::control {

// Runs one command line; 0, or a negative errno when the reply ends in an error.
int run_control_command(const std::string& line, std::string& reply);

}  // namespace kavro::emu::control
