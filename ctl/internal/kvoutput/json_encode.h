// JSON text of results as users see it: members one a line, four blanks a level,
// "<", ">" and "&" written as \u003c, \u003e, \u0026 (also inside keys), 64-bit
// integers as plain numbers. Management API messages use the schema's field
// names and leave out every field whose value is zero, false, empty or absent;
// enums are numbers, maps are objects keyed by the key text in sorted order,
// byte strings Base64.
#pragma once

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kavroctl::kvoutput {

std::string encode_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json proto_to_json(const google::protobuf::Message& message);

}  // namespace kavroctl::kvoutput
