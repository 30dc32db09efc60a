// The server's answer message, as the client decodes and prints it: any
// bytes must decode exactly as libprotobuf (which the reference server and
// the test peers use) decodes them, accepted or refused alike, and whatever
// is accepted prints as one line of valid UTF-8 and encodes back to a
// message that decodes and prints the same. The client's own report of a
// line that could not be sent prints as one such line too.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "rpc/codec.h"
#include "rpc/logs.pb.h"
#include "rpc/messages.h"
#include "rpc/wire_format.h"
#include "sys/result.h"
#include "text/utf8.h"

namespace {

// One line a person can read: well-formed UTF-8 without control bytes.
bool oneLine(std::string_view s) {
  if (!text::ValidUtf8(s)) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void appendVarint(std::string* out, uint64_t v) {
  char buf[10];
  out->append(buf, static_cast<size_t>(rpc::wire::WriteVarint(buf, v) - buf));
}

// The message written the way protobuf writes it: the fields that are not
// zero, then the unknown fields as they came.
std::string encode(const rpc::ReceiveResponse& r) {
  std::string out;
  if (!r.GetMessage().empty()) {
    out.push_back(static_cast<char>(rpc::wire::Tag(1, rpc::wire::Type::kBytes)));
    appendVarint(&out, r.GetMessage().size());
    out += r.GetMessage();
  }
  if (r.GetElapsedTime() != 0) {
    out.push_back(static_cast<char>(rpc::wire::Tag(2, rpc::wire::Type::kVarint)));
    // An int32 travels sign-extended to 64 bits.
    appendVarint(&out, static_cast<uint64_t>(static_cast<int64_t>(r.GetElapsedTime())));
  }
  out += r.GetUnknownFields();
  return out;
}

std::string canonicalUnknown(const google::protobuf::UnknownFieldSet& set) {
  std::string out;
  FUZZ_CHECK(set.SerializeToString(&out));
  return out;
}

void checkAgainstProtobuf(const std::string& body, const sys::Status& err, const rpc::ReceiveResponse& ours) {
  ::ReceiveResponse theirs;
  FUZZ_CHECK(theirs.ParseFromString(body) == err.ok());
  if (!err.ok()) return;
  FUZZ_CHECK(ours.GetMessage() == theirs.message());
  FUZZ_CHECK(ours.GetElapsedTime() == theirs.elapsed_time());
  google::protobuf::UnknownFieldSet unknown;
  FUZZ_CHECK(unknown.ParseFromString(ours.GetUnknownFields()));
  FUZZ_CHECK(canonicalUnknown(unknown) == canonicalUnknown(theirs.GetReflection()->GetUnknownFields(theirs)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static google::protobuf::LogSilencer quiet;  // protobuf logs every string that is not UTF-8
  const std::string body(reinterpret_cast<const char*>(data), size);

  rpc::ReceiveResponse r;
  r.SetMessage("left over");
  const sys::Status err = rpc::DecodeResponse(body, &r);
  checkAgainstProtobuf(body, err, r);
  if (!err.ok()) {
    FUZZ_CHECK(!err.error().eof() && err.error().status() == 13);
    FUZZ_CHECK(err.error().message().starts_with("grpc: failed to unmarshal the received message "));
    FUZZ_CHECK(r.GetMessage().empty() && r.GetElapsedTime() == 0 && r.GetUnknownFields().empty());
    FUZZ_CHECK(r.String().empty());
  } else {
    const std::string shown = r.String();
    FUZZ_CHECK(oneLine(shown));
    rpc::ReceiveResponse again;
    FUZZ_CHECK(rpc::DecodeResponse(encode(r), &again).ok());
    FUZZ_CHECK(again.GetMessage() == r.GetMessage() && again.GetElapsedTime() == r.GetElapsedTime());
    FUZZ_CHECK(again.GetUnknownFields() == r.GetUnknownFields());
    FUZZ_CHECK(again.String() == shown);
  }

  // The same bytes as a line the client failed to send: its report is one
  // line whatever the bytes.
  FUZZ_CHECK(oneLine(rpc::RenderLogLine(size, body, body.substr(0, size / 2))));
  return 0;
}
