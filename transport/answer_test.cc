/*
 * Plays scripted server answers through Answer, with no network, and compares the outcome as one
 * line of text. Each table row starts from a good answer and changes only what it is about. play()
 * then makes the calls in the order a session would, once with the data whole and once in 3-byte
 * pieces. A second test checks the free functions for resets and for message decoding.
 */
#include "transport/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rpc/call_error.h"

namespace transport {
namespace {

// Builds the five-byte gRPC prefix, a flag and a big-endian length, before the body. The six bytes
// of kOk get 00 00 00 00 06. A nonzero flag leaves the body as it is, since Answer refuses such a
// frame on its prefix.
std::string frame(std::string body, char flag = 0) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string out{flag, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

// Seven bits to a byte, lowest first, with the high bit set on all but the last. The 4194299 used
// below becomes fb ff ff 01, four bytes.
std::string varint(uint64_t n) {
  std::string out;
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  out.push_back(static_cast<char>(n));
  return out;
}

const std::string kOk = "\x0a\x02ok\x10\x07";  // message "ok", elapsed_time 7

// The defaults make a successful answer once data is filled in. Rows reach into headers by
// position, [0] for :status and [1] for content-type, so that order must stay.
struct Script {
  std::vector<std::pair<std::string, std::string>> headers = {{":status", "200"}, {"content-type", "application/grpc"}};
  bool trailersOnly = false;
  std::string data;
  std::vector<std::pair<std::string, std::string>> trailers = {{"grpc-status", "0"}};
};

// Plays the answer through; the text the client would report, or the
// rendering of the response after "Resp: ".
std::string play(const Script& s, size_t chunk = 1 << 30) {
  Answer a;
  for (const auto& [n, v] : s.headers) a.Header(n, v, false);
  // An error here ends the play, as it ends a real call: neither the data nor the trailers are
  // fed.
  if (sys::Status err = a.HeadersDone(s.trailersOnly); !err.ok()) return rpc::CallText(err.error());
  // The default chunk exceeds any data used here, so everything goes in one call. With a chunk of
  // 3 the 11-byte frame of kOk arrives as 3, 3, 3 and 2 bytes, which splits the prefix too. Empty
  // data makes no call at all.
  for (size_t at = 0; at < s.data.size(); at += chunk) {
    if (sys::Status err = a.Data(std::string_view(s.data).substr(at, chunk)); !err.ok())
      return rpc::CallText(err.error());
  }
  for (const auto& [n, v] : s.trailers) a.Header(n, v, true);
  rpc::ReceiveResponse r;
  if (sys::Status err = a.End(&r); !err.ok()) return rpc::CallText(err.error());
  return "Resp: " + r.String();
}

TEST(Answer, OutcomesOfTheCall) {
  // Hands each row a fresh Script holding one good message, so that no change leaks into another
  // row.
  auto with = [](auto change) {
    Script s;
    s.data = frame(kOk);
    change(s);
    return s;
  };
  // Tag, a 4-byte length and the text: 4194304 bytes in all.
  const std::string big(4194304 - 5, 'm');
  struct {
    const char* name;
    Script script;
    std::string want;
  } cases[] = {
      {"one response", with([](Script&) {}), "Resp: message:\"ok\" elapsed_time:7"},
      {"no response", with([](Script& s) { s.data.clear(); }), "EOF"},
      {"second response", with([](Script& s) { s.data += frame(kOk); }),
       "rpc error: code = Unknown desc = grpc: client streaming protocol violation: get <nil>, want <EOF>"},
      {"error after a response", with([](Script& s) {
         // The response has already been decoded by the time this status arrives, and the status
         // must still win. The %20 shows that the text is unescaped on the way.
         s.trailers = {{"grpc-status", "9"}, {"grpc-message", "not%20now"}};
       }),
       "rpc error: code = FailedPrecondition desc = not now"},
      {"trailers only", with([](Script& s) {
         s.trailersOnly = true;
         s.data.clear();
         s.headers.push_back({"grpc-status", "16"});
         s.headers.push_back({"grpc-message", "bad cert"});
         // The default trailers hold grpc-status 0, which would take precedence over the 16 in the
         // headers.
         s.trailers.clear();
       }),
       "rpc error: code = Unauthenticated desc = bad cert"},
      {"trailers only beats the HTTP status", with([](Script& s) {
         s.trailersOnly = true;
         s.data.clear();
         // Replaces the whole list, so the content type is missing as well. Neither that nor the
         // 503 may hide the server's own status. No grpc-message is sent, hence the empty
         // description.
         s.headers = {{":status", "503"}, {"grpc-status", "7"}};
         s.trailers.clear();
       }),
       "rpc error: code = PermissionDenied desc = "},
      {"unknown code", with([](Script& s) {
         // One above the highest code gRPC names, 16; the number must survive as it is.
         s.trailers = {{"grpc-status", "17"}, {"grpc-message", "odd"}};
       }),
       "rpc error: code = Code(17) desc = odd"},
      {"no trailers", with([](Script& s) { s.trailers.clear(); }),
       "rpc error: code = Internal desc = server closed the stream without sending trailers"},
      {"malformed status", with([](Script& s) {
         s.trailers = {{"grpc-status", "x"}};
       }),
       "rpc error: code = Unknown desc = malformed grpc-status \"x\" from the server"},
      {"HTTP 503", with([](Script& s) { s.headers[0].second = "503"; }),
       "rpc error: code = Unavailable desc = unexpected HTTP status code received from server: 503"},
      {"HTTP 404 with HTML", with([](Script& s) {
         s.headers = {{":status", "404"}, {"content-type", "text/html"}};
       }),
       "rpc error: code = Unimplemented desc = unexpected HTTP status code received from server: 404; "
       "content-type \"text/html\""},
      {"wrong content-type", with([](Script& s) { s.headers[1].second = "application/json"; }),
       "rpc error: code = Unknown desc = unexpected content-type \"application/json\" from the server"},
      {"content-type with a subtype", with([](Script& s) { s.headers[1].second = "application/grpc+proto"; }),
       "Resp: message:\"ok\" elapsed_time:7"},
      {"compressed, no encoding", with([](Script& s) { s.data = frame(kOk, 1); }),
       "rpc error: code = Internal desc = grpc: compressed flag set with identity or empty encoding"},
      {"compressed, identity", with([](Script& s) {
         s.data = frame(kOk, 1);
         s.headers.push_back({"grpc-encoding", "identity"});
       }),
       "rpc error: code = Internal desc = grpc: compressed flag set with identity or empty encoding"},
      {"compressed, gzip", with([](Script& s) {
         s.data = frame(kOk, 1);
         s.headers.push_back({"grpc-encoding", "gzip"});
       }),
       "rpc error: code = Unimplemented desc = grpc: Decompressor is not installed for grpc-encoding \"gzip\""},
      {"encoding named, not compressed", with([](Script& s) {
         // Naming an encoding does not compress anything: the flag byte is 0, so the message is
         // read as usual.
         s.headers.push_back({"grpc-encoding", "gzip"});
       }),
       "Resp: message:\"ok\" elapsed_time:7"},
      {"payload format 2", with([](Script& s) { s.data = frame(kOk, 2); }),
       "rpc error: code = Internal desc = grpc: received unexpected payload format 2"},
      {"payload format 255", with([](Script& s) { s.data = frame(kOk, '\xff'); }),
       "rpc error: code = Internal desc = grpc: received unexpected payload format 255"},
      {"announced too long, never sent", with([](Script& s) { s.data = std::string("\0\0\x40\0\x01", 5); }),
       "rpc error: code = ResourceExhausted desc = grpc: received message larger than max (4194305 vs. 4194304)"},
      {"exactly the limit", with([&](Script& s) { s.data = frame("\x0a" + varint(big.size()) + big); }),
       "Resp: message:\"" + big + "\""},
      {"cut short", with([](Script& s) { s.data = frame(kOk).substr(0, 7); }),
       "rpc error: code = Internal desc = server ended the stream in the middle of a message"},
      {"not utf-8", with([](Script& s) { s.data = frame("\x0a\x04\x63\x61\x66\xe9"); }),
       "rpc error: code = Internal desc = grpc: failed to unmarshal the received message string field contains "
       "invalid UTF-8"},
  };
  // The row at the exact limit is costly in pieces: its frame of 4194309 bytes takes 1398103 calls
  // to Data().
  for (const auto& c : cases) {
    EXPECT_EQ(play(c.script), c.want) << c.name;
    // However the DATA frames cut the bytes, the outcome is the same.
    EXPECT_EQ(play(c.script, 3), c.want) << c.name << " (3-byte pieces)";
  }
}

TEST(Answer, ResetCodesAndMessages) {
  EXPECT_EQ(rpc::CallText(ErrorForReset(8)),
            "rpc error: code = Canceled desc = stream terminated by RST_STREAM with error code: CANCEL");
  // Two numberings meet here: the argument is an HTTP/2 error code, the result a gRPC status.
  // HTTP/2 code 7 gives 14 (Unavailable), and 11 gives 8 (ResourceExhausted).
  EXPECT_EQ(ErrorForReset(7).status(), 14);
  EXPECT_EQ(ErrorForReset(11).status(), 8);
  // Code 2 has no case of its own in ErrorForReset() and shows the Internal default.
  EXPECT_EQ(rpc::CallText(ErrorForReset(2)),
            "rpc error: code = Internal desc = stream terminated by RST_STREAM with error code: INTERNAL_ERROR");
  // A code without a name appears as its number.
  EXPECT_EQ(ErrorForReset(99).message(), "stream terminated by RST_STREAM with error code: 99");
  // Of the three escapes only %20 is valid, 2 * 16 + 0 = 32, a space. %zz has no hex digits and %4
  // is cut short by the end, so both stay.
  EXPECT_EQ(DecodeGrpcMessage("a%20b%zz%4"), "a b%zz%4");
}

}  // namespace
}  // namespace transport
