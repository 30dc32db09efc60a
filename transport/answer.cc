/*
 * Gathers what a server sends on one gRPC call and reduces it to one outcome, either a response or
 * a status. Header() mostly stores fields, HeadersDone() judges them, Data() splits the body into
 * messages and End() weighs the stored response against grpc-status. The calls must come in that
 * order. An error from HeadersDone() or Data() is only returned, not remembered, so the caller has
 * to stop there.
 */
#include "transport/answer.h"

#include <charconv>

#include "rpc/codec.h"
#include "rpc/protocol.h"

namespace transport {
namespace {

sys::Error status(int code, std::string desc) { return sys::Error::Status(code, std::move(desc)); }

// The character after the prefix decides: application/grpc+proto passes, while
// application/grpc-web shares the prefix and is refused. The comparison is case-sensitive.
bool isGrpcContentType(std::string_view ct) {
  if (!ct.starts_with(rpc::kGrpcContentType)) return false;
  ct.remove_prefix(rpc::kGrpcContentType.size());
  return ct.empty() || ct[0] == '+' || ct[0] == ';';
}

// The whole text must be one number that fits an int, so "", "9x" and an overflowing value give
// nullopt. There is no upper bound: 17 is returned as it is.
std::optional<int> parseCode(std::string_view text) {
  int code = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (ec != std::errc() || end != text.data() + text.size() || code < 0) return std::nullopt;
  return code;
}

}  // namespace

// HeadersDone() also passes 0 (no :status seen) and -1 (unreadable :status); both take the
// default.
int CodeForHttpStatus(int httpStatus) {
  switch (httpStatus) {
    case 400: return rpc::kInternal;
    case 401: return rpc::kUnauthenticated;
    case 403: return rpc::kPermissionDenied;
    case 404: return rpc::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return rpc::kUnavailable;
    default: return rpc::kUnknown;
  }
}

sys::Error ErrorForReset(uint32_t h2Code) {
  int code = rpc::kInternal;
  switch (h2Code) {
    case 7: code = rpc::kUnavailable; break;         // REFUSED_STREAM: never processed
    case 8: code = rpc::kCanceled; break;            // CANCEL
    case 11: code = rpc::kResourceExhausted; break;  // ENHANCE_YOUR_CALM
    case 12: code = rpc::kPermissionDenied; break;   // INADEQUATE_SECURITY
    default: break;
  }
  return status(code, "stream terminated by RST_STREAM with error code: " + rpc::H2ErrorName(h2Code));
}

// A single pass, so "%2541" becomes "%41" and is not decoded again. The result can hold any byte,
// NUL included, and is never longer than the input.
std::string DecodeGrpcMessage(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be inside the text: for "%4" the sum is 2, not below the size of 2, and the
    // '%' is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// A repeated field overwrites the earlier one. Status and message are kept apart for headers and
// trailers, because End() has to choose between them.
void Answer::Header(std::string_view name, std::string_view value, bool trailer) {
  if (trailer) {
    if (name == rpc::kGrpcStatusKey)
      trailerStatus_ = std::string(value);
    else if (name == rpc::kGrpcMessageKey)
      trailerMessage_ = std::string(value);
    return;
  }
  if (name == ":status") {
    int s = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), s);
    // An unreadable status becomes -1, which differs from 200 and so fails in HeadersDone().
    httpStatus_ = (ec == std::errc() && end == value.data() + value.size()) ? s : -1;
  } else if (name == "content-type") {
    contentType_ = std::string(value);
  } else if (name == rpc::kGrpcEncodingKey) {
    encoding_ = std::string(value);
  } else if (name == rpc::kGrpcStatusKey) {
    headerStatus_ = std::string(value);
  } else if (name == rpc::kGrpcMessageKey) {
    headerMessage_ = std::string(value);
  }
}

sys::Status Answer::HeadersDone(bool endStream) {
  headersDone_ = true;
  // A trailers-only answer carries its own grpc-status, whatever else it says.
  if (endStream && headerStatus_) return {};
  // The HTTP status is judged before the content type, so a 404 page in HTML is reported as a 404,
  // with its type added.
  if (httpStatus_ != 200) {
    std::string desc = "unexpected HTTP status code received from server: " + std::to_string(httpStatus_);
    if (!isGrpcContentType(contentType_)) desc += "; content-type \"" + contentType_ + "\"";
    return status(CodeForHttpStatus(httpStatus_), std::move(desc));
  }
  if (!isGrpcContentType(contentType_)) {
    if (contentType_.empty()) return status(rpc::kUnknown, "malformed header: missing HTTP content-type");
    return status(rpc::kUnknown, "unexpected content-type \"" + contentType_ + "\" from the server");
  }
  return {};
}

sys::Status Answer::message(std::string_view body) {
  // The method is not server-streaming: one message only.
  if (response_) return status(rpc::kUnknown, "grpc: client streaming protocol violation: get <nil>, want <EOF>");
  rpc::ReceiveResponse r;
  // Decoding goes into a local, so a body that fails leaves response_ unset.
  if (sys::Status err = rpc::DecodeResponse(body, &r); !err.ok()) return err;
  response_ = std::move(r);
  return {};
}

sys::Status Answer::Data(std::string_view bytes) {
  // One piece may finish a message and hold several more. The deframer moves `bytes` forward and
  // keeps a partial message for the next call.
  for (;;) {
    rpc::Deframer::Message m;
    switch (deframer_.Next(&bytes, &m)) {
      case rpc::Deframer::Step::kNeedMore: return {};
      case rpc::Deframer::Step::kMessage:
        if (sys::Status err = message(m.body); !err.ok()) return err;
        break;
      // Judged on the prefix alone: neither waiting for nor holding a body
      // that could never be used.
      case rpc::Deframer::Step::kCompressed:
        if (deframer_.Flag() != 1)
          return status(rpc::kInternal, "grpc: received unexpected payload format " + std::to_string(deframer_.Flag()));
        if (encoding_.empty() || encoding_ == "identity")
          return status(rpc::kInternal, "grpc: compressed flag set with identity or empty encoding");
        return status(rpc::kUnimplemented,
                      "grpc: Decompressor is not installed for grpc-encoding \"" + encoding_ + "\"");
      case rpc::Deframer::Step::kTooLarge:
        return status(rpc::kResourceExhausted, "grpc: received message larger than max (" +
                                                   std::to_string(deframer_.Announced()) + " vs. " +
                                                   std::to_string(kMaxResponseBytes) + ")");
    }
  }
}

// The message text counts only with a nonzero code; a code of 0 is success whatever text came
// along.
sys::Status Answer::statusFrom(bool inHeaders) const {
  const std::optional<std::string>& code = inHeaders ? headerStatus_ : trailerStatus_;
  const std::optional<std::string>& msg = inHeaders ? headerMessage_ : trailerMessage_;
  if (!code) return status(rpc::kInternal, "server closed the stream without sending trailers");
  std::optional<int> c = parseCode(*code);
  if (!c) return status(rpc::kUnknown, "malformed grpc-status \"" + *code + "\" from the server");
  if (*c == 0) return {};
  return status(*c, msg ? DecodeGrpcMessage(*msg) : std::string());
}

sys::Status Answer::End(rpc::ReceiveResponse* response) {
  // A status in the trailers wins; the one from the headers is used only when the trailers brought
  // none.
  const bool trailersOnly = !trailerStatus_ && headerStatus_;
  // A failure the server reported explains more than the cut-off message does, so it is returned
  // first.
  if (deframer_.Midway()) {
    if (sys::Status err = statusFrom(trailersOnly); !err.ok()) return err;
    return status(rpc::kInternal, "server ended the stream in the middle of a message");
  }
  // A nonzero status wins even when a response has arrived, and *response is then left untouched.
  if (sys::Status err = statusFrom(trailersOnly); !err.ok()) return err;
  if (!response_) return sys::Error::Eof();
  *response = std::move(*response_);
  // A moved-from optional still holds a value; without the reset HasResponse() would stay true.
  response_.reset();
  return {};
}

}  // namespace transport
