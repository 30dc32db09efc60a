/*
 * Checks the mapping from certname to file name with fixed pairs, with names around the length
 * limit and with random bytes. Each part also passes names through ExpectSafe, which states what
 * must hold for whatever certname went in.
 */
#include "collector/file_name.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using collector::SafeFileName;

namespace {

// What makes a name safe to create inside the output directory.
void ExpectSafe(const std::string& name) {
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 255u) << name;
  EXPECT_NE(name, ".");
  EXPECT_NE(name, "..");
  EXPECT_NE(name[0], '.') << name;
  // Read as unsigned, so that bytes from 0x80 up fail the upper bound instead of turning negative.
  for (unsigned char c : name) EXPECT_TRUE(c > 0x20 && c < 0x7f && c != '/') << name;
}

}  // namespace

TEST(FileName, PlainAndHostileCertnames) {
  struct {
    std::string cert, want;
  } cases[] = {
      {"web01.example.com", "web01.example.com.log"},
      {"db-2_EU", "db-2_EU.log"},
      {"", "@empty.log"},
      {".", "%2E.log"},
      {"..", "%2E..log"},
      {"../x", "%2E.%2Fx.log"},
      {"/", "%2F.log"},
      {"/etc/passwd", "%2Fetc%2Fpasswd.log"},
      {".hidden", "%2Ehidden.log"},
      {"a b", "a%20b.log"},
      {"100%", "100%25.log"},
      {"@empty", "%40empty.log"},
      {std::string("x\0y", 3), "x%00y.log"},
      {"a\nb\x1b[31m\x7f", "a%0Ab%1B%5B31m%7F.log"},
      {"\xc3\xa9", "%C3%A9.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeFileName(c.cert), c.want);
    ExpectSafe(SafeFileName(c.cert));
  }
}

TEST(FileName, VeryLongNamesAreCutAndToldApart) {
  std::string longest_plain(251, 'a');  // 251 + ".log" is exactly 255
  EXPECT_EQ(SafeFileName(longest_plain), longest_plain + ".log");

  std::string a(252, 'a'), b = a;
  // The two differ only in their last byte, far past the cut, so only the digest can tell them
  // apart.
  b.back() = 'b';
  std::string na = SafeFileName(a), nb = SafeFileName(b);
  ExpectSafe(na);
  ExpectSafe(nb);
  EXPECT_NE(na, nb);
  EXPECT_EQ(na.substr(0, 181), std::string(180, 'a') + "~");
  EXPECT_EQ(na.size(), 180 + 1 + 64 + 4u);

  // Escapes are never cut in half.
  for (size_t pad = 0; pad < 3; pad++) {
    // The three pads put the cut at each position within an escape: the prefixes come out 180, 178
    // and 179 long.
    std::string n = SafeFileName(std::string(pad, 'x') + std::string(200, '/'));
    ExpectSafe(n);
    std::string prefix = n.substr(0, n.find('~'));
    EXPECT_EQ((prefix.size() - pad) % 3, 0u) << n;
  }
}

TEST(FileName, RandomCertnamesStaySafeAndDistinct) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> len(0, 300), byte(0, 255), pick(0, 2);
  std::set<std::string> certs, names;
  for (int i = 0; i < 5000; i++) {
    std::string cert(len(rng), '\0');
    // Two bytes in three come from the characters that matter to the mapping.
    for (char& c : cert) c = pick(rng) ? "./a%~@"[byte(rng) % 6] : static_cast<char>(byte(rng));
    std::string name = SafeFileName(cert);
    ExpectSafe(name);
    // Certnames can repeat, the empty one above all; only a new one must give a new name.
    if (certs.insert(cert).second) {
      EXPECT_TRUE(names.insert(name).second) << name;
    }
  }
}
