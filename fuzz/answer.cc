// The server's answer as the client's transport reads it (transport::Answer):
// response headers, the length-prefixed messages in DATA, trailers, in any
// order and cut anywhere. The outcome must not depend on how the DATA bytes
// were cut into frames: each cutting is held against the same bytes in one
// piece. Header values are what HTTP/2 lets through (no NUL, CR or LF).
#include "transport/answer.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "rpc/call_error.h"
#include "rpc/messages.h"
#include "text/utf8.h"

namespace {

struct Field {
  std::string name, value;
};

// Names the answer looks at, and now and then any other.
std::string fieldName(FuzzedDataProvider& in) {
  static const char* const kNames[] = {":status", "content-type", "grpc-encoding", "grpc-status", "grpc-message"};
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeRandomLengthString(16);
  return kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
}

std::string fieldValue(FuzzedDataProvider& in) {
  std::string v;
  for (char c : in.ConsumeRandomLengthString(64)) {
    if (c != '\0' && c != '\r' && c != '\n') v.push_back(c);
  }
  return v;
}

std::vector<Field> fields(FuzzedDataProvider& in) {
  std::vector<Field> out(in.ConsumeIntegralInRange<size_t>(0, 6));
  for (Field& f : out) {
    f.name = fieldName(in);
    f.value = fieldValue(in);
  }
  return out;
}

struct Script {
  std::vector<Field> headers;
  bool trailersOnly = false;
  std::string data;
  std::vector<size_t> cuts;  // lengths of the DATA frames, in order
  std::vector<Field> trailers;
};

// What the call came to: its error, or the response as the client prints it.
struct Outcome {
  bool ok = false;
  bool eof = false;
  int code = 0;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

Outcome fromError(const sys::Error& e) { return Outcome{false, e.eof(), e.status(), rpc::CallText(e)}; }

Outcome play(const Script& s, bool oneFrame) {
  transport::Answer a;
  for (const Field& f : s.headers) a.Header(f.name, f.value, false);
  if (sys::Status err = a.HeadersDone(s.trailersOnly); !err.ok()) return fromError(err.error());
  if (!s.trailersOnly) {
    std::string_view data = s.data;
    for (size_t i = 0; !data.empty(); ++i) {
      const size_t n = oneFrame ? data.size() : std::min(data.size(), i < s.cuts.size() ? s.cuts[i] : data.size());
      if (sys::Status err = a.Data(data.substr(0, n)); !err.ok()) return fromError(err.error());
      data.remove_prefix(n);
    }
    for (const Field& f : s.trailers) a.Header(f.name, f.value, true);
  }
  rpc::ReceiveResponse r;
  if (sys::Status err = a.End(&r); !err.ok()) return fromError(err.error());
  const std::string shown = r.String();
  FUZZ_CHECK(text::ValidUtf8(shown) && shown.find('\n') == std::string::npos);
  return Outcome{true, false, 0, shown};
}

std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == '%') {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Script s;
  s.headers = fields(in);
  s.trailersOnly = in.ConsumeBool();
  s.trailers = fields(in);
  const size_t frames = in.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < frames; ++i) s.cuts.push_back(in.ConsumeIntegralInRange<size_t>(1, 64));
  const uint32_t resetCode = in.ConsumeIntegral<uint32_t>();
  const int httpStatus = in.ConsumeIntegral<int>();
  s.data = in.ConsumeRemainingBytesAsString();

  const Outcome cut = play(s, false);
  const Outcome whole = play(s, true);
  FUZZ_CHECK(cut == whole);
  FUZZ_CHECK(cut.ok || cut.eof || (cut.code > 0 && cut.text.starts_with("rpc error: code = ")));

  // The status message travels percent-encoded and comes back as it was.
  for (const Field& f : s.headers) FUZZ_CHECK(transport::DecodeGrpcMessage(percentEncoded(f.value)) == f.value);
  const sys::Error reset = transport::ErrorForReset(resetCode);
  FUZZ_CHECK(!reset.eof() && reset.status() != 0);
  if (resetCode > 13) FUZZ_CHECK(reset.message().ends_with(": " + std::to_string(resetCode)));
  FUZZ_CHECK(transport::CodeForHttpStatus(httpStatus) != 0);
  return 0;
}
