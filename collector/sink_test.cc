/*
 * Drives DirectorySink against real files in a temporary directory made anew for each test, then
 * reads back what reached the disk. The cases cover file naming, appending, rotation, a symbolic
 * link in the way, a missing directory and threads sharing one file. An output must go before its
 * sink, since its destructor calls back into it; the order of declaration sees to that.
 */
#include "collector/sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class DirectorySinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/morvix-sink-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

}  // namespace

TEST_F(DirectorySinkTest, AppendsPerCertnameInsideTheDirectory) {
  fs::create_directory(dir_ / "out");
  auto sink = collector::DirectorySink::Create(dir_ / "out");
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  for (std::string cert : {"web01", "../x", "/", "", "."}) {
    auto out = (*sink)->Open(cert);
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_TRUE((*out)->Write("one\n").ok());
  }
  {
    // The first web01 output is gone and its file closed, so this opens the file anew; O_APPEND
    // keeps the line already there.
    auto again = (*sink)->Open("web01");
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE((*again)->Write("two\n").ok());
  }
  EXPECT_EQ(Read("out/web01.log"), "one\ntwo\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "out")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"%2E.%2Fx.log", "%2E.log", "%2F.log", "@empty.log", "web01.log"}));
  // Nothing was made beside the output directory.
  std::vector<fs::path> beside{fs::directory_iterator(dir_), fs::directory_iterator()};
  EXPECT_EQ(beside, std::vector<fs::path>{dir_ / "out"});
}

TEST_F(DirectorySinkTest, FilesAreNotWorldReadableAndReopenAfterRotation) {
  auto sink = collector::DirectorySink::Create(dir_);
  ASSERT_TRUE(sink.ok());
  auto out = (*sink)->Open("web01");
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE((*out)->Write("before\n").ok());
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "web01.log").c_str(), &st), 0);
  // The umask cuts the mode the sink asks for: 022 and 027 leave 0640 whole, 077 would leave 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  fs::rename(dir_ / "web01.log", dir_ / "web01.log.1");
  // The descriptor follows the renamed file, so this line still lands in web01.log.1. Reopen then
  // swaps the descriptor inside the shared File, and the same output goes on into a new web01.log.
  ASSERT_TRUE((*out)->Write("still old\n").ok());
  ASSERT_TRUE((*sink)->Reopen().ok());
  ASSERT_TRUE((*out)->Write("after\n").ok());
  EXPECT_EQ(Read("web01.log.1"), "before\nstill old\n");
  EXPECT_EQ(Read("web01.log"), "after\n");
}

TEST_F(DirectorySinkTest, DoesNotFollowPlantedSymlinks) {
  fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep\n"; }
  fs::create_directory(dir_ / "out");
  fs::create_symlink(victim, dir_ / "out" / "web01.log");
  auto sink = collector::DirectorySink::Create(dir_ / "out");
  ASSERT_TRUE(sink.ok());
  auto out = (*sink)->Open("web01");
  // O_NOFOLLOW makes the open itself fail on a link, before a byte is written.
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(Read("victim"), "keep\n");
}

TEST_F(DirectorySinkTest, MissingDirectoryIsAnError) {
  auto sink = collector::DirectorySink::Create(dir_ / "nope");
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error().message(), "open " + (dir_ / "nope").string() + ": no such file or directory");
}

TEST_F(DirectorySinkTest, ConcurrentStreamsOfOneCertnameNeverMixLines) {
  auto sink = collector::DirectorySink::Create(dir_);
  ASSERT_TRUE(sink.ok());
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      auto out = (*sink)->Open("web01");
      ASSERT_TRUE(out.ok());
      // Long records, so a split write would show.
      std::string record = std::string(20000, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; i++) ASSERT_TRUE((*out)->Write(record).ok());
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(Read("web01.log"));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // A record cut into by another thread would leave a line of the wrong length or with two
    // letters in it; the count of 4 * 300 = 1200 shows that none was lost.
    ASSERT_EQ(line.size(), 20000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    count++;
  }
  EXPECT_EQ(count, kThreads * kLines);
}
