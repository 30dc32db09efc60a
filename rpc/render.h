// The one-line text rendering of protocol messages used in diagnostic lines.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}

namespace rpc {

// Set fields in schema order as name:value, one blank between fields, then
// fields the schema does not know, by number. "<nil>" for a null message.
std::string String(const google::protobuf::Message* msg);

}  // namespace rpc
