#include "client/held_output.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace client {
namespace {

using Record = std::vector<std::pair<int, std::string>>;

// Adjacent bytes of one stream as one entry: how they are cut into pieces is
// the buffer's business, their order is not.
void add(Record& r, int fd, std::string_view bytes) {
  if (bytes.empty()) return;
  if (!r.empty() && r.back().first == fd)
    r.back().second.append(bytes);
  else
    r.emplace_back(fd, std::string(bytes));
}

Record replay(const HeldOutput& held) {
  Record got;
  sys::Status s = held.Replay([&](int fd, std::string_view bytes) { add(got, fd, bytes); });
  EXPECT_TRUE(s.ok()) << s.error().message();
  return got;
}

// A fresh directory, removed with whatever is left in it; the count of its
// entries tells whether the file was unlinked.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/held_output_test.XXXXXX";
    path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    if (!path_.empty()) rmdir(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  int Entries() const {
    int n = 0;
    DIR* d = opendir(path_.c_str());
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) n += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
    closedir(d);
    return n;
  }

 private:
  std::string path_;
};

TEST(HeldOutputTest, ReplaysBothStreamsInTheOrderPrinted) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const struct {
    const char* name;
    size_t bound;
    size_t pieceSize;
  } cases[] = {
      {"all in memory", HeldOutput::kMemoryBound, 10},
      {"memory, then the file", 300, 10},
      {"all in the file", 0, 10},
      // Longer than what the file is read back in at once.
      {"pieces larger than a read", 1000, 150 * 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldOutput held(c.bound, dir.Path());
    Record want;
    uint64_t size = 0;
    for (int i = 0; i < 60; ++i) {
      // Streams alternating and repeating, bytes that differ every time.
      const int fd = i % 3 == 0 ? 2 : 1;
      std::string bytes(c.pieceSize, static_cast<char>('a' + i % 26));
      bytes += std::to_string(i) + "\n";
      ASSERT_TRUE(held.Append(fd, bytes).ok());
      add(want, fd, bytes);
      size += bytes.size();
    }
    EXPECT_EQ(held.Size(), size);
    EXPECT_EQ(replay(held), want);
    // Replaying reads, and changes nothing.
    EXPECT_EQ(replay(held), want);
    EXPECT_EQ(dir.Entries(), 0);
  }
}

TEST(HeldOutputTest, NothingHeldReplaysNothing) {
  HeldOutput held(0, "/nonexistent/held_output_test");
  EXPECT_TRUE(held.Append(1, "").ok());
  EXPECT_EQ(replay(held), Record{});
}

TEST(HeldOutputTest, NoFileKeepsWhatMemoryHolds) {
  HeldOutput held(100, "/nonexistent/held_output_test");
  ASSERT_TRUE(held.Append(1, "first\n").ok());
  ASSERT_TRUE(held.Append(2, "second\n").ok());
  sys::Status s = held.Append(1, std::string(200, 'x'));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "create a temporary file in /nonexistent/held_output_test: no such file or directory");
  // Told once; from then on nothing more is kept, not even what would fit.
  EXPECT_TRUE(held.Append(2, "late\n").ok());
  EXPECT_EQ(held.Size(), 13u);
  EXPECT_EQ(replay(held), (Record{{1, "first\n"}, {2, "second\n"}}));
}

}  // namespace
}  // namespace client
