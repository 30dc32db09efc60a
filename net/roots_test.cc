#include "net/roots.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace net {
namespace {

class RootsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/roots_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "-----BEGIN CERTIFICATE-----\n";
    return path;
  }
  TrustedRoots choose(std::map<std::string, std::string> env, const RootPlaces& places) {
    return ChooseTrustedRoots(
        [&](const char* n) -> const char* {
          auto it = env.find(n);
          return it == env.end() ? nullptr : it->second.c_str();
        },
        places);
  }
  std::string dir_;
};

TEST_F(RootsTest, EnvironmentReplacesTheSystemPlaces) {
  write("sys/certs/0123abcd.0");
  const RootPlaces places{{dir_ + "/sys/certs"}, {write("sys/bundle.pem")}};
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> files, dirs;
  };
  const Case cases[] = {
      {{{"SSL_CERT_FILE", "/x/ca.pem"}}, {"/x/ca.pem"}, {}},
      {{{"SSL_CERT_DIR", "/a::/b:"}}, {}, {"/a", "/b"}},
      {{{"SSL_CERT_FILE", "/x/ca.pem"}, {"SSL_CERT_DIR", "/nonexistent"}}, {"/x/ca.pem"}, {"/nonexistent"}},
      {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, {}, {dir_ + "/sys/certs"}},
      {{}, {}, {dir_ + "/sys/certs"}},
  };
  for (const Case& c : cases) {
    TrustedRoots r = choose(c.env, places);
    EXPECT_EQ(r.files, c.files);
    EXPECT_EQ(r.dirs, c.dirs);
  }
}

// The system's hashed directory is preferred; a directory without hash
// names (only a bundle, say) does not count, and then the first bundle that
// exists is read.
TEST_F(RootsTest, HashedDirectoryElseBundle) {
  write("plain/ca-bundle.crt");
  write("hashed/notes.txt");
  write("hashed/5ad8a5d6.0");
  write("almost/5ad8a5d6.x");
  const std::string bundle = write("b/ca.pem");
  EXPECT_EQ(choose({}, {{dir_ + "/plain", dir_ + "/hashed"}, {bundle}}).dirs,
            std::vector<std::string>{dir_ + "/hashed"});
  TrustedRoots r = choose({}, {{dir_ + "/plain", dir_ + "/almost", dir_ + "/none"}, {dir_ + "/missing.pem", bundle}});
  EXPECT_TRUE(r.dirs.empty());
  EXPECT_EQ(r.files, std::vector<std::string>{bundle});
  r = choose({}, {{dir_ + "/none"}, {dir_ + "/missing.pem"}});
  EXPECT_TRUE(r.dirs.empty() && r.files.empty());
}

}  // namespace
}  // namespace net
