#include "client/spool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace client {
namespace {

std::string lineText(uint64_t n) { return "line " + std::to_string(n) + std::string(n % 7, 'x'); }

// Reads every kept line back and checks it is the one added under its number.
void expectKept(Spool& s, uint64_t from) {
  ASSERT_EQ(s.Oldest(), from);
  for (uint64_t n = from; n < s.Next(); ++n) {
    SpooledLine l;
    ASSERT_TRUE(s.Read(n, &l)) << n;
    EXPECT_EQ(l.text, lineText(n));
    EXPECT_EQ(l.timestamp, 1000 + n);
    EXPECT_EQ(l.isStderr, n % 3 == 0);
  }
  SpooledLine l;
  EXPECT_FALSE(s.Read(s.Next(), &l));
  if (from > 1) {
    EXPECT_FALSE(s.Read(from - 1, &l));
  }
}

void addLines(Spool& s, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t n = s.Next();
    EXPECT_EQ(s.Add(1000 + n, lineText(n), n % 3 == 0), n);
  }
}

TEST(SpoolTest, BoundsMemorySpillsToTheFileAndDropsTheOldest) {
  const struct {
    const char* name;
    size_t memory;
    uint64_t file;
    uint64_t lines;
    bool spills, drops;
    bool fileAllowed = true;
  } cases[] = {
      {"memory only", 1 << 20, 1 << 20, 1000, false, false},
      {"memory and file", 4096, 1 << 20, 2000, true, false},
      {"file wraps and drops", 4096, 8192, 3000, true, true},
      {"no file at all", 4096, 0, 3000, false, true},
      // Before a collector names the run: memory only.
      {"file not allowed", 4096, 1 << 20, 2000, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spool s(c.memory, c.file, ::testing::TempDir());
    s.AllowFile(c.fileAllowed);
    addLines(s, c.lines);
    EXPECT_EQ(s.Next(), c.lines + 1);
    EXPECT_LE(s.MemoryBytes(), c.memory);
    EXPECT_LE(s.FileBytes(), c.file);
    EXPECT_EQ(s.FileBytes() > 0, c.spills);
    EXPECT_EQ(s.Dropped() > 0, c.drops);
    // What was dropped is exactly what is no longer kept, oldest first.
    EXPECT_EQ(s.Oldest(), s.Dropped() + 1);
    expectKept(s, s.Oldest());
  }
}

TEST(SpoolTest, LetsGoOfStoredLinesAcrossMemoryAndFile) {
  Spool s(4096, 1 << 20, ::testing::TempDir());
  addLines(s, 500);
  ASSERT_GT(s.FileBytes(), 0u);
  s.Release(10);  // within the file
  expectKept(s, 11);
  s.Release(5);  // already gone: nothing changes
  expectKept(s, 11);
  // Reading out of order still finds each line.
  SpooledLine l;
  ASSERT_TRUE(s.Read(400, &l));
  EXPECT_EQ(l.text, lineText(400));
  ASSERT_TRUE(s.Read(12, &l));
  EXPECT_EQ(l.text, lineText(12));
  s.Release(450);  // past the file, into memory
  EXPECT_EQ(s.FileBytes(), 0u);
  expectKept(s, 451);
  addLines(s, 300);  // the file is used again from its start
  expectKept(s, 451);
  s.Release(s.Next() - 1);
  EXPECT_EQ(s.Oldest(), s.Next());
  EXPECT_EQ(s.MemoryBytes(), 0u);
  EXPECT_EQ(s.FileBytes(), 0u);
  EXPECT_EQ(s.Dropped(), 0u);
  addLines(s, 3);
  expectKept(s, 801);
}

TEST(SpoolTest, ALineLargerThanTheFileIsDroppedWithEverythingOlder) {
  Spool s(64, 4096, ::testing::TempDir());
  addLines(s, 5);
  const uint64_t big = s.Add(1, std::string(8192, 'b'), false);
  addLines(s, 1);
  EXPECT_EQ(s.Oldest(), big + 1);
  EXPECT_EQ(s.Dropped(), big);
}

TEST(SpoolTest, AFileThatCannotBeMadeKeepsOnlyMemory) {
  Spool s(4096, 1 << 20, "/nonexistent/dir");
  addLines(s, 1000);
  EXPECT_EQ(s.FileBytes(), 0u);
  EXPECT_GT(s.Dropped(), 0u);
  expectKept(s, s.Dropped() + 1);
}

}  // namespace
}  // namespace client
