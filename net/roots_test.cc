#include "net/roots.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace net {
namespace {

constexpr char kCertA[] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
constexpr char kCertB[] = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----";

class RootsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/roots_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

TEST_F(RootsTest, CertFileReplacesTheBundle) {
  setenv("SSL_CERT_FILE", write("ca.pem", kCertA).c_str(), 1);
  setenv("SSL_CERT_DIR", (dir_ + "/empty").c_str(), 1);
  EXPECT_EQ(TrustedRootsPem(), kCertA);
}

TEST_F(RootsTest, CertDirsAddTheirCertificatesOnly) {
  setenv("SSL_CERT_FILE", write("ca.pem", kCertA).c_str(), 1);
  write("d1/b.pem", kCertB);
  write("d1/notes.txt", "not a certificate\n");
  setenv("SSL_CERT_DIR", (dir_ + "/missing:" + dir_ + "/d1").c_str(), 1);
  EXPECT_EQ(TrustedRootsPem(), std::string(kCertA) + kCertB + "\n");
}

TEST_F(RootsTest, MissingFileGivesNothingFromIt) {
  setenv("SSL_CERT_FILE", (dir_ + "/none.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", (dir_ + "/none").c_str(), 1);
  EXPECT_EQ(TrustedRootsPem(), "");
}

}  // namespace
}  // namespace net
