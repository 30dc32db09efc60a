#include "rpc/codec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "rpc/echo.h"
#include "rpc/protocol.h"
#include "rpc/text_format.h"
#include "rpc/wire_format.h"
#include "text/utf8.h"

namespace rpc {
namespace {

constexpr std::uint32_t kTimestampField = 1, kLineField = 2, kPipeField = 3;
// The line's number within its run, sent only to a collector that resumes
// runs (rpc/resume.h); a one-byte tag.
constexpr std::uint32_t kSeqField = 15;
constexpr std::uint32_t kMessageField = 1, kElapsedTimeField = 2;

constexpr std::string_view kEchoOpen = "echo '";
// A single quote of the line, written so the shell sees it inside the word:
// close the quoted word, an escaped quote, open it again.
constexpr std::string_view kEchoQuote = "'\\''";
constexpr std::size_t kFramePrefix = 5;

// The frame's prefix for a message of `size` bytes; returns where the
// message goes.
char* writeFramePrefix(char* p, std::size_t size) {
  *p++ = 0;  // not compressed
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(size));
  std::memcpy(p, &length, sizeof length);
  return p + sizeof length;
}

sys::Error marshalError() {
  return sys::Error::Status(kInternal, "grpc: error while marshaling: string field contains invalid UTF-8");
}

sys::Error unmarshalError(std::string_view reason) {
  return sys::Error::Status(kInternal, "grpc: failed to unmarshal the received message " + std::string(reason));
}

// Tag, length and room of a length-delimited field of n bytes.
std::size_t bytesFieldSize(std::size_t n) { return 1 + wire::VarintSize(n) + n; }

std::size_t logLineSize(std::uint64_t timestamp, std::size_t line, std::size_t pipe, std::uint64_t seq) {
  std::size_t size = 0;
  if (timestamp != 0) size += 1 + wire::VarintSize(timestamp);
  if (line != 0) size += bytesFieldSize(line);
  if (pipe != 0) size += bytesFieldSize(pipe);
  if (seq != 0) size += 1 + wire::VarintSize(seq);
  return size;
}

char* writeTimestamp(char* p, std::uint64_t timestamp) {
  if (timestamp == 0) return p;
  *p++ = static_cast<char>(wire::Tag(kTimestampField, wire::Type::kVarint));
  return wire::WriteVarint(p, timestamp);
}

char* writeSeq(char* p, std::uint64_t seq) {
  if (seq == 0) return p;
  *p++ = static_cast<char>(wire::Tag(kSeqField, wire::Type::kVarint));
  return wire::WriteVarint(p, seq);
}

char* writeBytesHeader(char* p, std::uint32_t field, std::size_t n) {
  *p++ = static_cast<char>(wire::Tag(field, wire::Type::kBytes));
  return wire::WriteVarint(p, n);
}

char* writeBytesField(char* p, std::uint32_t field, std::string_view s) {
  if (s.empty()) return p;
  p = writeBytesHeader(p, field, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

std::size_t countQuotes(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    const char* quote = static_cast<const char*>(std::memchr(s.data(), '\'', s.size()));
    if (quote == nullptr) break;
    ++n;
    s.remove_prefix(static_cast<std::size_t>(quote - s.data()) + 1);
  }
  return n;
}

// EchoCommand(text), written at p; `quotes` is countQuotes(text).
char* writeEcho(char* p, std::string_view text, std::size_t quotes) {
  std::memcpy(p, kEchoOpen.data(), kEchoOpen.size());
  p += kEchoOpen.size();
  if (quotes == 0 && !text.empty()) {
    // Most lines hold no quote: one copy, and no second search.
    std::memcpy(p, text.data(), text.size());
    p += text.size();
    text = {};
  }
  while (!text.empty()) {
    const char* quote = static_cast<const char*>(std::memchr(text.data(), '\'', text.size()));
    const std::size_t run = quote ? static_cast<std::size_t>(quote - text.data()) : text.size();
    std::memcpy(p, text.data(), run);
    p += run;
    if (quote == nullptr) break;
    std::memcpy(p, kEchoQuote.data(), kEchoQuote.size());
    p += kEchoQuote.size();
    text.remove_prefix(run + 1);
  }
  *p++ = '\'';
  return p;
}

}  // namespace

sys::Status EncodeLogLine(const LogLine& line, std::string* out) {
  if (!text::ValidUtf8(line.GetLine()) || !text::ValidUtf8(line.GetPipe())) return marshalError();
  const std::size_t at = out->size();
  out->resize(at + logLineSize(line.GetTimestamp(), line.GetLine().size(), line.GetPipe().size(), line.GetSeq()));
  char* p = out->data() + at;
  p = writeTimestamp(p, line.GetTimestamp());
  p = writeBytesField(p, kLineField, line.GetLine());
  p = writeBytesField(p, kPipeField, line.GetPipe());
  writeSeq(p, line.GetSeq());
  return {};
}

void AppendFrame(std::string* out, std::string_view message) {
  const std::size_t at = out->size();
  out->resize(at + kFramePrefix + message.size());
  char* p = writeFramePrefix(out->data() + at, message.size());
  if (!message.empty()) std::memcpy(p, message.data(), message.size());
}

sys::Status AppendEchoLogLineFrame(std::string* out, std::uint64_t timestamp, std::string_view text,
                                   std::string_view pipe, std::uint64_t seq) {
  if (!text::ValidUtf8(pipe)) return marshalError();
  // The plain echo form adds only ASCII, so it is UTF-8 exactly when the
  // text is; other text goes in the escaped form, made apart (it is rare).
  const bool plain = text::ValidUtf8(text);
  const std::string escaped = plain ? std::string() : AnsiCEchoCommand(text);
  const std::size_t quotes = plain ? countQuotes(text) : 0;
  const std::size_t echo =
      plain ? kEchoOpen.size() + text.size() + 1 + quotes * (kEchoQuote.size() - 1) : escaped.size();
  const std::size_t body = logLineSize(timestamp, echo, pipe.size(), seq);
  if (body > kMaxSendMessage) {
    return sys::Error::Status(kResourceExhausted, "grpc: trying to send message larger than max (" +
                                                      std::to_string(body) + " vs. " + std::to_string(kMaxSendMessage) +
                                                      ")");
  }
  const std::size_t at = out->size();
  out->resize(at + kFramePrefix + body);
  char* p = writeFramePrefix(out->data() + at, body);
  p = writeTimestamp(p, timestamp);
  if (plain) {
    p = writeBytesHeader(p, kLineField, echo);
    p = writeEcho(p, text, quotes);
  } else {
    p = writeBytesField(p, kLineField, escaped);
  }
  p = writeBytesField(p, kPipeField, pipe);
  writeSeq(p, seq);
  return {};
}

sys::Status DecodeResponse(std::string_view body, ReceiveResponse* out) {
  out->Reset();
  wire::Reader reader(body);
  wire::Field f;
  std::string_view message;
  bool utf8 = true;
  while (!reader.AtEnd()) {
    if (!reader.Next(&f)) {
      out->Reset();
      return unmarshalError("cannot parse invalid wire-format data");
    }
    if (f.number == kMessageField && f.type == wire::Type::kBytes) {
      // Every occurrence must be UTF-8, not just the last that wins; a
      // malformed encoding later on still takes precedence as the reason.
      utf8 = utf8 && text::ValidUtf8(f.bytes);
      message = f.bytes;
    } else if (f.number == kElapsedTimeField && f.type == wire::Type::kVarint) {
      // An int32 keeps the low 32 bits of the varint.
      out->elapsedTime_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value));
    } else {
      out->unknown_.append(f.raw);
    }
  }
  if (!utf8) {
    out->Reset();
    return unmarshalError("string field contains invalid UTF-8");
  }
  out->message_.assign(message);
  return {};
}

namespace {

// A varint off the front of [*p, end) in at most maxBytes bytes, bits past
// 64 dropped, as the general reader takes it. A one-byte varint (a length,
// a small number) takes the first branch alone.
inline bool takeVarint(const unsigned char** p, const unsigned char* end, std::size_t maxBytes, std::uint64_t* v) {
  const unsigned char* q = *p;
  if (q == end) return false;
  if (q[0] < 0x80) {
    *v = q[0];
    *p = q + 1;
    return true;
  }
  const std::size_t n = std::min(static_cast<std::size_t>(end - q), maxBytes);
  std::uint64_t r = q[0] & 0x7F;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t b = q[i];
    r |= (b & 0x7F) << (7 * i);
    if (b < 0x80) {
      *p = q + i + 1;
      *v = r;
      return true;
    }
  }
  return false;
}

// The line as every client sends it: known fields with one-byte tags, in
// any order, repeated or not. Anything else (an unknown field, a group, a
// cut or a wrong byte) is left to the general reader, which says whether
// it is a LogLine at all: false here means only "not this shape".
bool decodeUsualLogLine(std::string_view body, LogLineView* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const unsigned char* const end = p + body.size();
  constexpr auto tagOf = [](std::uint32_t field, wire::Type type) {
    return static_cast<unsigned char>(field << 3 | static_cast<std::uint32_t>(type));
  };
  while (p != end) {
    const unsigned char tag = *p++;
    if (tag == tagOf(kTimestampField, wire::Type::kVarint)) {
      if (!takeVarint(&p, end, 10, &out->timestamp)) return false;
    } else if (tag == tagOf(kSeqField, wire::Type::kVarint)) {
      if (!takeVarint(&p, end, 10, &out->seq)) return false;
    } else if (tag == tagOf(kLineField, wire::Type::kBytes) || tag == tagOf(kPipeField, wire::Type::kBytes)) {
      std::uint64_t size;
      if (!takeVarint(&p, end, 5, &size) || size >= (std::uint64_t{1} << 31) ||
          size > static_cast<std::uint64_t>(end - p))
        return false;
      const std::string_view bytes(reinterpret_cast<const char*>(p), size);
      if (!text::ValidUtf8(bytes)) return false;
      (tag == tagOf(kLineField, wire::Type::kBytes) ? out->line : out->pipe) = bytes;
      p += size;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool DecodeLogLine(std::string_view body, LogLineView* out) {
  *out = LogLineView();
  if (decodeUsualLogLine(body, out)) return true;
  *out = LogLineView();
  wire::Reader reader(body);
  wire::Field f;
  while (!reader.AtEnd()) {
    if (!reader.Next(&f)) return false;
    if (f.number == kTimestampField && f.type == wire::Type::kVarint) {
      out->timestamp = f.value;
    } else if (f.number == kSeqField && f.type == wire::Type::kVarint) {
      out->seq = f.value;
    } else if ((f.number == kLineField || f.number == kPipeField) && f.type == wire::Type::kBytes) {
      if (!text::ValidUtf8(f.bytes)) return false;
      (f.number == kLineField ? out->line : out->pipe) = f.bytes;
    }
  }
  return true;
}

bool DecodeLogLine(std::string_view body, LogLine* out) {
  out->Reset();
  LogLineView view;
  if (!DecodeLogLine(body, &view)) return false;
  out->SetTimestamp(view.timestamp);
  out->SetLine(std::string(view.line));
  out->SetPipe(std::string(view.pipe));
  out->SetSeq(view.seq);
  return true;
}

std::string EncodeResponse(const ReceiveResponse& response) {
  const std::string& message = response.GetMessage();
  // An int32 is written as the varint of its 64-bit sign extension.
  const auto elapsed = static_cast<std::uint64_t>(static_cast<std::int64_t>(response.GetElapsedTime()));
  std::string out;
  out.resize((message.empty() ? 0 : bytesFieldSize(message.size())) +
             (elapsed == 0 ? 0 : 1 + wire::VarintSize(elapsed)));
  char* p = writeBytesField(out.data(), kMessageField, message);
  if (elapsed != 0) {
    *p++ = static_cast<char>(wire::Tag(kElapsedTimeField, wire::Type::kVarint));
    wire::WriteVarint(p, elapsed);
  }
  return out;
}

std::string RenderLogLine(std::uint64_t timestamp, std::string_view line, std::string_view pipe, std::uint64_t seq) {
  std::string out;
  TextFields fields(&out);
  if (timestamp != 0) fields.Unsigned("timestamp", timestamp);
  if (!line.empty()) fields.Quoted("line", line);
  if (!pipe.empty()) fields.Quoted("pipe", pipe);
  if (seq != 0) fields.Unsigned("seq", seq);
  return out;
}

}  // namespace rpc
