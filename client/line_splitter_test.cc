/*
 * Feeds LineSplitter from scripted reads and checks the lines and pieces that come out, along with
 * the buffer's growth. FakeStream cuts the input into reads of a chosen size, pieces() collects
 * what Next() yields, and lines() joins the pieces back into lines while checking their first and
 * last marks. The cases centre on the places where a read, the buffer limit, a carriage return or
 * a multi-byte character meet.
 */
#include "client/line_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace client {
namespace {

// Serves `data` in reads of at most `chunk` bytes, then end of stream (or a
// failure when `fail` is set), recording how much each read asked for.
struct FakeStream {
  explicit FakeStream(std::string d, size_t c = 1 << 20, bool f = false) : data(std::move(d)), chunk(c), fail(f) {}
  std::string data;
  size_t chunk;
  bool fail;
  size_t pos = 0;
  std::vector<size_t> asked;

  // The returned function holds a pointer to this stream, so the stream must outlive the splitter
  // that uses it and must not be moved meanwhile.
  LineSplitter::ReadFn fn() {
    return [this](char* buf, size_t n) -> ssize_t {
      asked.push_back(n);
      // Past the end, further reads keep giving the same result; -1 is a failure, distinct from
      // kWouldBlock, which is -2.
      if (pos == data.size()) return fail ? -1 : 0;
      size_t k = std::min({n, chunk, data.size() - pos});
      data.copy(buf, k, pos);
      pos += k;
      return static_cast<ssize_t>(k);
    };
  }
};

struct Piece {
  std::string bytes;
  bool first, last;
  bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
  // Prints the size instead of the bytes, so a failed comparison of 65535-byte pieces stays
  // readable.
  return os << "{" << p.bytes.size() << " bytes, first=" << p.first << ", last=" << p.last << "}";
}

std::vector<Piece> pieces(LineSplitter& s) {
  std::vector<Piece> out;
  while (auto p = s.Next()) out.push_back({std::string(p->bytes), p->first, p->last});
  // The bytes were copied into strings because each view is valid only until the following Next().
  return out;
}

// Whole lines, joining the pieces of long ones.
std::vector<std::string> lines(FakeStream& in) {
  LineSplitter s(in.fn());
  std::vector<std::string> out;
  bool open = false;
  for (const Piece& p : pieces(s)) {
    // A piece must be marked first exactly when no line is open, that is, at the start or after a
    // piece marked last.
    EXPECT_EQ(p.first, !open);
    if (p.first) out.emplace_back();
    out.back() += p.bytes;
    open = !p.last;
  }
  EXPECT_FALSE(open);
  return out;
}

TEST(LineSplitter, Lines) {
  struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\r\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"a\r\r\n", {"a\r"}},
      {"\r\n", {""}},
      {"x\r", {"x"}},
      {"last", {"last"}},
      {"\r", {""}},
      {std::string("\xff\xfe\x00z\n", 5), {std::string("\xff\xfe\x00z", 4)}},
  };
  for (const auto& c : cases) {
    // One-byte reads put the carriage return and the newline in different reads; the largest size
    // delivers the whole input in one.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      FakeStream in(c.in, chunk);
      EXPECT_EQ(lines(in), c.want) << "input " << c.in << " chunk " << chunk;
    }
  }
}

TEST(LineSplitter, FailedReadEndsLikeEndOfFile) {
  FakeStream in("a\nb", 1 << 20, /*fail=*/true);
  EXPECT_EQ(lines(in), (std::vector<std::string>{"a", "b"}));
}

TEST(LineSplitter, LongLinesComeInPieces) {
  // With its newline, a 65535-byte line exactly fills the largest buffer and stays whole. At 65536
  // bytes the buffer fills without a newline, so 65535 go out and one byte stays for the final
  // piece.
  const std::string a(65535, 'a'), b(65536, 'b');
  struct {
    std::string name, in;
    std::vector<Piece> want;
  } cases[] = {
      {"65535 and newline", a + "\nz\n", {{a, true, true}, {"z", true, true}}},
      {"65535 at the end", a, {{a, true, true}}},
      {"65536 and newline", b + "\nz\n", {{b.substr(1), true, false}, {"b", false, true}, {"z", true, true}}},
      {"65536 at the end", b, {{b.substr(1), true, false}, {"b", false, true}}},
      {"65535, CR, LF", a + "\r\nz\n", {{a, true, false}, {"", false, true}, {"z", true, true}}},
      {"65535, CR, CR, LF", a + "\r\r\n", {{a, true, false}, {"\r", false, true}}},
      {"CR in the middle of a long line", a + "\rb\n", {{a, true, false}, {"\rb", false, true}}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1000}, size_t{1} << 20}) {
      FakeStream in(c.in, chunk);
      LineSplitter s(in.fn());
      EXPECT_EQ(pieces(s), c.want) << c.name << " chunk " << chunk;
      EXPECT_LE(s.Capacity(), LineSplitter::kMaxBuffer);
    }
  }
}

TEST(LineSplitter, VeryLongLineKeepsEveryByteInBoundedMemory) {
  std::string line;
  // The line ends in a carriage return of its own, and the input adds another before the newline.
  // Only the added one may be removed, so the joined pieces must equal the line exactly.
  for (int i = 0; line.size() < 200000; ++i) line += std::to_string(i) + "\r";
  FakeStream in(line + "\r\nnext\n", 4093);
  LineSplitter s(in.fn());
  std::vector<Piece> got = pieces(s);
  ASSERT_GE(got.size(), 4u);
  std::string joined;
  // Stops before the last piece, which belongs to the line "next".
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_LE(got[i].bytes.size(), LineSplitter::kMaxPiece);
    joined += got[i].bytes;
  }
  EXPECT_EQ(joined, line);
  EXPECT_EQ(got.back(), (Piece{"next", true, true}));
  EXPECT_EQ(s.Capacity(), LineSplitter::kMaxBuffer);
  for (size_t n : in.asked) EXPECT_LE(n, LineSplitter::kMaxBuffer);
}

TEST(LineSplitter, PiecesAreNotCutInsideCharacters) {
  const std::string euro = "\xe2\x82\xac", clef = "\xf0\x9d\x84\x9e";
  struct {
    std::string name, line;
    // Where the cut must fall, at most 65535. A 3-byte character starting at 65534 would cross
    // that limit, so the cut moves back to 65534; a broken sequence or stray continuation bytes do
    // not move it.
    size_t firstPiece;
  } cases[] = {
      {"3-byte character across the limit", std::string(65534, 'a') + euro + "tail", 65534},
      {"4-byte character across the limit", std::string(65532, 'a') + clef + "tail", 65532},
      {"4-byte character ending at the limit", std::string(65531, 'a') + clef + "tail", 65535},
      {"character right after the limit", std::string(65535, 'a') + euro + "tail", 65535},
      {"broken sequence across the limit", std::string(65534, 'a') + "\xe2\x41\x42tail", 65535},
      {"stray continuation bytes", std::string(65532, 'a') + "\x82\x82\x82\x82\x82tail", 65535},
  };
  for (const auto& c : cases) {
    FakeStream in(c.line + "\n");
    LineSplitter s(in.fn());
    std::vector<Piece> got = pieces(s);
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0].bytes.size(), c.firstPiece) << c.name;
    EXPECT_EQ(got[0].bytes + got[1].bytes, c.line) << c.name;
  }
}

TEST(LineSplitter, BufferStartsSmallAndDoublesOnlyForLongLines) {
  struct {
    size_t lineLength;
    // The newline needs room too: 4095 bytes and a newline fit 4096, while 4096 bytes need 4097
    // and double the buffer. At 300000 the growth stops at 65536 and the line comes in pieces.
    size_t wantCapacity;
  } cases[] = {
      {10, 4096}, {4095, 4096}, {4096, 8192}, {5000, 8192}, {10000, 16384}, {40000, 65536}, {300000, 65536},
  };
  for (const auto& c : cases) {
    std::string data;
    for (int i = 0; i < 3; ++i) data += std::string(c.lineLength, 'x') + "\n";
    FakeStream in(data, 1000);
    LineSplitter s(in.fn());
    // Counts final pieces, so a line cut into several still counts once.
    size_t n = 0;
    while (auto p = s.Next()) n += p->last;
    EXPECT_EQ(n, 3u) << c.lineLength;
    EXPECT_EQ(s.Capacity(), c.wantCapacity) << c.lineLength;
    EXPECT_EQ(in.asked.front(), 4096u);
    // Capacity never shrinks, so its final value bounds the earlier reads as well.
    for (size_t asked : in.asked) EXPECT_LE(asked, s.Capacity());
  }
}

TEST(LineSplitter, ReadsThatFindNothingYetLoseNothing) {
  // Chunks served one per round, with a read that finds nothing between
  // rounds: whole lines, a CRLF split across rounds, a long line, a last line
  // without a newline.
  std::vector<std::string> chunks = {"a\r", "\nb", "", "c\n\n", std::string(70000, 'x'), "\nend"};
  size_t next = 0;
  bool servedThisRound = false;
  LineSplitter s([&](char* buf, size_t n) -> ssize_t {
    // One read per round is served; the next finds nothing, which makes Next() return empty and
    // ends the inner loop.
    if (servedThisRound) return LineSplitter::kWouldBlock;
    servedThisRound = true;
    if (next == chunks.size()) return 0;
    std::string& c = chunks[next];
    // The 70000-byte chunk exceeds the free space, so its rest stays in place for later rounds.
    size_t k = std::min(n, c.size());
    c.copy(buf, k);
    c.erase(0, k);
    if (c.empty()) ++next;
    // The empty chunk must not return 0, which would end the stream.
    return k == 0 ? LineSplitter::kWouldBlock : static_cast<ssize_t>(k);
  });
  std::vector<std::string> lines;
  bool open = false;
  // Next() returning nothing may mean just a pause, so Done() decides the end; the limit of 100
  // rounds keeps a faulty splitter from looping forever.
  for (int round = 0; round < 100 && !s.Done(); ++round) {
    servedThisRound = false;
    while (auto p = s.Next()) {
      if (!open) lines.emplace_back();
      lines.back() += p->bytes;
      open = !p->last;
    }
  }
  EXPECT_TRUE(s.Done());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc", "", std::string(70000, 'x'), "end"}));
}

}  // namespace
}  // namespace client
