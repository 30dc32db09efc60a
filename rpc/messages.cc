/*
 * Turns both messages into their diagnostic text; the pointer overloads settle null first and then
 * hand over to the member functions.
 */
#include "rpc/messages.h"

#include "rpc/codec.h"
#include "rpc/text_format.h"

namespace rpc {

std::string LogLine::String() const { return RenderLogLine(timestamp_, line_, pipe_, seq_); }

std::string ReceiveResponse::String() const {
  std::string out;
  TextFields fields(&out);
  if (!message_.empty()) fields.Quoted("message", message_);
  // Only exactly 0 is left out; a negative value still prints, so -1 gives elapsed_time:-1.
  if (elapsedTime_ != 0) fields.Signed("elapsed_time", elapsedTime_);
  fields.Unknown(unknown_);
  return out;
}

std::string String(const LogLine* line) { return line == nullptr ? "<nil>" : line->String(); }

std::string String(const ReceiveResponse* response) { return response == nullptr ? "<nil>" : response->String(); }

}  // namespace rpc
