// The one error type of kavroctl. Either no error, a status error (a code and a
// message: the tool's own codes and the service's gRPC codes travel alike), or a
// plain error (a file, another program, a prompt) that carries no code and
// reports as 2.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kavroctl {

class CmdError {
 public:
  CmdError() = default;

  static CmdError status(uint32_t code, std::string message) {
    return CmdError(Kind::Status, code, std::move(message));
  }
  static CmdError plain(std::string message) { return CmdError(Kind::Plain, 2, std::move(message)); }

  bool ok() const { return kind_ == Kind::None; }
  bool failed() const { return kind_ != Kind::None; }
  bool is_status() const { return kind_ == Kind::Status; }
  bool is_plain() const { return kind_ == Kind::Plain; }
  // 0 for no error, the status code, or 2 for a plain error.
  uint32_t code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  enum class Kind { None, Status, Plain };
  CmdError(Kind kind, uint32_t code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_ = Kind::None;
  uint32_t code_ = 0;
  std::string message_;
};

}  // namespace kavroctl
