// The road of the command's output up to the wire: the line splitter fed in
// reads of sizes the input chooses (with reads that find nothing, and runs
// long enough to make lines longer than its buffer), each piece mirrored and
// wrapped in its echo form as the client's output reader does it.
//
// What is mirrored must be what came in: the lines joined with newlines, one
// carriage return before each line end dropped, a newline after a last line
// that had none. What is shipped must unwrap to the piece, and its frame
// must decode back to the timestamp, the echo form and the pipe. A line that
// is valid UTF-8 must never be cut inside a character, or a piece of it
// would be refused by the wire.
#include "client/line_splitter.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "rpc/codec.h"
#include "rpc/echo.h"
#include "rpc/wire_format.h"
#include "sys/result.h"
#include "text/utf8.h"

namespace {

using client::LineSplitter;

// One answer of the read function: bytes (served over as many reads as the
// reader's room takes), nothing yet, or a failed read.
struct Read {
  enum class Kind { kBytes, kWouldBlock, kFailure } kind = Kind::kBytes;
  std::string bytes;
};

std::vector<Read> schedule(FuzzedDataProvider& in, std::string* stream) {
  std::vector<Read> reads;
  // Enough for a few lines longer than the largest buffer, and no more.
  while (in.remaining_bytes() > 0 && reads.size() < 256 && stream->size() < 3 * LineSplitter::kMaxBuffer) {
    Read r;
    switch (in.ConsumeIntegralInRange<int>(0, 31)) {
      case 0: r.kind = Read::Kind::kWouldBlock; break;
      case 1:
        // Ends the stream like end of file; nothing after it is read.
        r.kind = Read::Kind::kFailure;
        reads.push_back(r);
        return reads;
      case 2: {
        // A run of one byte, up to a little more than the largest buffer.
        const size_t n = in.ConsumeIntegralInRange<size_t>(1, LineSplitter::kMaxBuffer + 8);
        r.bytes.assign(n, static_cast<char>(in.ConsumeIntegral<uint8_t>()));
        break;
      }
      default: r.bytes = in.ConsumeRandomLengthString(); break;
    }
    *stream += r.bytes;
    reads.push_back(std::move(r));
  }
  return reads;
}

// What the client must show for `stream`.
std::string expectedMirror(std::string_view stream) {
  std::string out;
  while (!stream.empty()) {
    const size_t nl = stream.find('\n');
    std::string_view line = stream.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append(line);
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    stream.remove_prefix(nl + 1);
  }
  return out;
}

constexpr size_t kFullCheck = 4096;
constexpr size_t kShortFramesChecked = 32;

uint32_t bigEndian32(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

// The frame for one shipped piece decodes back to what went in.
void checkFrame(std::string_view piece, uint64_t timestamp, std::string_view pipe) {
  std::string frame = "kept";
  const sys::Status err = rpc::AppendEchoLogLineFrame(&frame, timestamp, piece, pipe);
  // Every piece goes out, in the plain or the escaped echo form.
  FUZZ_CHECK(err.ok());
  std::string_view f(frame);
  FUZZ_CHECK(f.starts_with("kept"));
  f.remove_prefix(4);
  FUZZ_CHECK(f.size() >= 5 && f[0] == '\0' && bigEndian32(f.substr(1)) == f.size() - 5);
  // The wrapping does not depend on length: long pieces are only framed, so
  // that long lines stay cheap enough to try many of them.
  if (piece.size() > kFullCheck) return;
  rpc::wire::Reader reader(f.substr(5));
  rpc::wire::Field field;
  uint64_t gotTimestamp = 0;
  std::string_view gotLine, gotPipe;
  while (!reader.AtEnd()) {
    FUZZ_CHECK(reader.Next(&field));
    if (field.number == 1 && field.type == rpc::wire::Type::kVarint) {
      gotTimestamp = field.value;
    } else if (field.number == 2 && field.type == rpc::wire::Type::kBytes) {
      gotLine = field.bytes;
    } else if (field.number == 3 && field.type == rpc::wire::Type::kBytes) {
      gotPipe = field.bytes;
    } else {
      FUZZ_CHECK(false && "a field the message does not have");
    }
  }
  FUZZ_CHECK(gotTimestamp == timestamp && gotPipe == pipe);
  FUZZ_CHECK(gotLine == rpc::EchoCommand(piece));
  const std::optional<std::string> unwrapped = rpc::ParseEchoCommand(gotLine);
  FUZZ_CHECK(unwrapped && *unwrapped == piece);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint64_t timestamp = in.ConsumeIntegral<uint64_t>();
  const std::string pipe = in.ConsumeBool() ? "stdout" : "stderr";
  std::string stream;
  const std::vector<Read> reads = schedule(in, &stream);

  size_t next = 0, offset = 0;
  LineSplitter splitter([&](char* buf, size_t n) -> ssize_t {
    FUZZ_CHECK(n > 0 && n <= LineSplitter::kMaxBuffer);
    while (next < reads.size() && reads[next].kind == Read::Kind::kBytes && offset == reads[next].bytes.size()) {
      ++next;
      offset = 0;
    }
    if (next == reads.size()) return 0;
    const Read& r = reads[next];
    if (r.kind == Read::Kind::kWouldBlock) {
      ++next;
      return LineSplitter::kWouldBlock;
    }
    if (r.kind == Read::Kind::kFailure) return -1;
    const size_t take = std::min(n, r.bytes.size() - offset);
    std::memcpy(buf, r.bytes.data() + offset, take);
    offset += take;
    return static_cast<ssize_t>(take);
  });

  std::string mirrored;
  std::string line;          // the pieces of the line being read
  std::vector<size_t> cuts;  // where in it one piece ended and the next began
  bool inLine = false;
  size_t shortFrames = 0;
  while (!splitter.Done()) {
    const std::optional<client::LinePiece> piece = splitter.Next();
    FUZZ_CHECK(splitter.Capacity() <= LineSplitter::kMaxBuffer);
    if (!piece) continue;  // a read that found nothing; the next one goes on
    FUZZ_CHECK(piece->first == !inLine);
    if (!piece->last) FUZZ_CHECK(piece->bytes.size() <= LineSplitter::kMaxPiece && !piece->bytes.empty());
    mirrored.append(piece->bytes);
    line.append(piece->bytes);
    if (piece->last) mirrored.push_back('\n');
    // As the reader ships: every piece that has bytes, and an empty line.
    // Short lines all take the same path: a few of them are enough, so that
    // inputs of many lines stay quick.
    const bool longLine = !piece->first || !piece->last;
    if ((!piece->bytes.empty() || piece->first) && (longLine || ++shortFrames <= kShortFramesChecked)) {
      checkFrame(piece->bytes, timestamp, pipe);
    }
    inLine = !piece->last;
    if (!piece->last) {
      cuts.push_back(line.size());
      continue;
    }
    // No cut falls inside a well-formed character of the line.
    for (size_t cut : cuts) {
      for (size_t s = cut >= 3 ? cut - 3 : 0; s < cut; ++s) FUZZ_CHECK(s + text::Utf8SequenceLength(line, s) <= cut);
    }
    cuts.clear();
    line.clear();
  }
  FUZZ_CHECK(!inLine);
  FUZZ_CHECK(!splitter.Next());
  FUZZ_CHECK(mirrored == expectedMirror(stream));
  return 0;
}
