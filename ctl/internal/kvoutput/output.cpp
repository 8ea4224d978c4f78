/*
 * Reports how a command ended. The status line goes to the command's error stream and the JSON
 * record or human form to its output stream, so captured output stays free of status text. Both
 * reporting functions build that line from verb_part and noun_part and hand back the error they
 * were given, which lets a command end with the call.
 */
#include "internal/kvoutput/output.h"

#include "internal/kvoutput/json_encode.h"

#include <cctype>
#include <ostream>

namespace kavroctl::kvoutput {

std::string verb_part(cmdline::Command& cmd) {
  std::string verb = cmd.parent() != nullptr ? cmd.parent()->name() : cmd.name();
  // toupper is undefined for negative values, so the char is widened through unsigned char first.
  if (!verb.empty()) verb[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(verb[0])));
  return verb;
}

std::string noun_part(cmdline::Command& cmd) {
  std::string noun = cmd.name();
  int replaced = 0;
  for (char& c : noun) {
    // Only the first three underscores become blanks: "a_b_c_d_e" gives "a b c d_e".
    if (c == '_' && replaced < 3) {
      c = ' ';
      ++replaced;
    }
  }
  return noun;
}

bool json_format(cmdline::Command& cmd) { return cmd.get_string("format") == "json"; }

std::string command_result_json(const CmdError& err, const std::optional<Result>& result) {
  Result record = Result::object();
  record["ErrorCode"] = err.code();
  record["ErrorMessage"] = err.message();
  // Without a result the key stays in the record as null.
  record["Result"] = result.has_value() ? *result : Result(nullptr);
  return encode_json(record);
}

CmdError output_command_result(cmdline::Command& cmd, const CmdError& err, const std::optional<Result>& result,
                               const HumanPrinter& printer) {
  cmd.err() << verb_part(cmd) << " " << noun_part(cmd)
            << (err.ok() ? std::string(" successfully.") : " failed: " + err.message()) << "\n";
  if (json_format(cmd)) {
    cmd.out() << command_result_json(err, result) << "\n";
  } else if (result.has_value() && printer) {
    printer();
  }
  cmd.out().flush();
  return err;
}

CmdError print_command_result(cmdline::Command& cmd, const CmdError& err, const std::string& object) {
  std::string line = verb_part(cmd) + " " + noun_part(cmd);
  if (!object.empty()) line += " " + object;
  line += err.ok() ? std::string(" successfully.") : " failed: " + err.message();
  cmd.err() << line << "\n";
  return err;
}

Result to_json(const FailedIdStatus& s) {
  Result j = Result::object();
  j["Id"] = s.id;
  j["ErrorCode"] = s.error_code;
  j["ErrorMessage"] = s.error_message;
  return j;
}

}  // namespace kavroctl::kvoutput
