#include "net/puppet_identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "net/test_pki.h"

namespace net {
namespace {

namespace fs = std::filesystem;

class PuppetIdentityTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/puppet_identity_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dirs_ = {root_ + "/puppetlabs", root_ + "/puppet"};
  }
  void TearDown() override { fs::remove_all(root_); }

  // Lays out a certificate and key as Puppet does, under `dir`.
  void Lay(const std::string& dir, const std::string& certname, EVP_PKEY* key, X509* cert) {
    fs::create_directories(dir + "/certs");
    fs::create_directories(dir + "/private_keys");
    FILE* c = fopen((dir + "/certs/" + certname + ".pem").c_str(), "w");
    ASSERT_NE(c, nullptr);
    PEM_write_X509(c, cert);
    fclose(c);
    FILE* k = fopen((dir + "/private_keys/" + certname + ".pem").c_str(), "w");
    ASSERT_NE(k, nullptr);
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(k);
  }

  std::string root_;
  std::vector<std::string> dirs_;
  TestCa ca_{"Puppet CA"};
};

TEST_F(PuppetIdentityTest, TheFirstDirectoryWithTheCertificateIsUsed) {
  auto [key, cert] = ca_.Issue("DNS:web01.example.test");
  Lay(dirs_[1], "web01.example.test", key.get(), cert.get());
  auto id = LoadPuppetIdentity("web01.example.test", dirs_);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(X509_cmp(id->cert.get(), cert.get()), 0);

  auto [key2, cert2] = ca_.Issue("DNS:web01.example.test");
  Lay(dirs_[0], "web01.example.test", key2.get(), cert2.get());
  id = LoadPuppetIdentity("web01.example.test", dirs_);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(X509_cmp(id->cert.get(), cert2.get()), 0);
}

TEST_F(PuppetIdentityTest, EveryFailureNamesWhatCouldNotBeRead) {
  auto [key, cert] = ca_.Issue("DNS:a");
  auto [otherKey, otherCert] = ca_.Issue("DNS:b");
  Lay(dirs_[0], "nokey", key.get(), cert.get());
  fs::remove(dirs_[0] + "/private_keys/nokey.pem");
  Lay(dirs_[0], "garbled", key.get(), cert.get());
  std::ofstream(dirs_[0] + "/certs/garbled.pem") << "not a certificate\n";
  Lay(dirs_[0], "mismatch", key.get(), cert.get());
  Lay(dirs_[0] + "-other", "mismatch", otherKey.get(), otherCert.get());
  fs::copy_file(dirs_[0] + "-other/private_keys/mismatch.pem", dirs_[0] + "/private_keys/mismatch.pem",
                fs::copy_options::overwrite_existing);
  const std::string c = dirs_[0] + "/certs/", k = dirs_[0] + "/private_keys/";
  struct {
    std::string certname, error;
  } cases[] = {
      {"missing",
       "no Puppet certificate for missing (looked for " + c + "missing.pem, " + dirs_[1] + "/certs/missing.pem)"},
      {"nokey", "cannot read " + k + "nokey.pem: no such file or directory"},
      {"garbled", "cannot read " + c + "garbled.pem: "},
      {"mismatch", k + "mismatch.pem is not the key of " + c + "mismatch.pem"},
      // A certname is never a path.
      {"../../etc/passwd", "the certname \"../../etc/passwd\" is not a Puppet certificate's file name"},
      {".hidden", "the certname \".hidden\" is not a Puppet certificate's file name"},
      {"", "the certname \"\" is not a Puppet certificate's file name"},
  };
  for (const auto& tc : cases) {
    auto id = LoadPuppetIdentity(tc.certname, dirs_);
    ASSERT_FALSE(id.ok()) << tc.certname;
    EXPECT_EQ(id.error().message().substr(0, tc.error.size()), tc.error) << tc.certname;
  }
}

}  // namespace
}  // namespace net
