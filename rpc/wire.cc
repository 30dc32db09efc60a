#include "rpc/wire.h"

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/support/status.h>

#include "text/utf8.h"

namespace rpc {
namespace {

constexpr char kInvalidUtf8[] = "string field contains invalid UTF-8";

CallError unmarshalError(std::string_view reason) {
  return CallError::Status(grpc::StatusCode::INTERNAL,
                           "grpc: failed to unmarshal the received message " + std::string(reason));
}

}  // namespace

std::optional<CallError> EncodeLogLine(const LogLine& line, std::string* out) {
  // Checked here, not left to protobuf: it would only log a warning and send
  // the bytes anyway.
  if (!text::ValidUtf8(line.line()) || !text::ValidUtf8(line.pipe()))
    return CallError::Status(grpc::StatusCode::INTERNAL,
                             std::string("grpc: error while marshaling: ") + kInvalidUtf8);
  out->clear();
  line.SerializeToString(out);
  return std::nullopt;
}

std::optional<CallError> DecodeResponse(std::string_view body, ReceiveResponse* out) {
  // A first pass over the raw fields tells a malformed encoding from a text
  // field that is not UTF-8, which protobuf's parser does not distinguish.
  google::protobuf::UnknownFieldSet raw;
  if (!raw.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return unmarshalError("cannot parse invalid wire-format data");
  for (int i = 0; i < raw.field_count(); ++i) {
    const auto& f = raw.field(i);
    if (f.number() == ReceiveResponse::kMessageFieldNumber &&
        f.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED && !text::ValidUtf8(f.length_delimited()))
      return unmarshalError(kInvalidUtf8);
  }
  out->Clear();
  if (!out->ParseFromArray(body.data(), static_cast<int>(body.size())))
    return unmarshalError("cannot parse invalid wire-format data");
  return std::nullopt;
}

}  // namespace rpc
