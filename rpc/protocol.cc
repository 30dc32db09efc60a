/*
 * Looks up an HTTP/2 error code in a table indexed by the code itself, so the entries must stay in
 * numeric order from 0 without gaps.
 */
#include "rpc/protocol.h"

namespace rpc {

std::string H2ErrorName(std::uint32_t code) {
  static const char* const kNames[] = {"NO_ERROR",
                                       "PROTOCOL_ERROR",
                                       "INTERNAL_ERROR",
                                       "FLOW_CONTROL_ERROR",
                                       "SETTINGS_TIMEOUT",
                                       "STREAM_CLOSED",
                                       "FRAME_SIZE_ERROR",
                                       "REFUSED_STREAM",
                                       "CANCEL",
                                       "COMPRESSION_ERROR",
                                       "CONNECT_ERROR",
                                       "ENHANCE_YOUR_CALM",
                                       "INADEQUATE_SECURITY",
                                       "HTTP_1_1_REQUIRED"};
  // The table covers 0 to 13: 13 gives HTTP_1_1_REQUIRED, while 14 is past the end and gives "14".
  return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : std::to_string(code);
}

}  // namespace rpc
