// The status of a failed management call as the command's error: the service's
// code and message pass through unchanged.
#pragma once

#include "internal/cmdline/cmd_error.h"

#include <grpcpp/support/status.h>

namespace kavroctl::kvclient {

inline CmdError call_error(const grpc::Status& status) {
  return CmdError::status(static_cast<uint32_t>(status.error_code()), status.error_message());
}

}  // namespace kavroctl::kvclient
