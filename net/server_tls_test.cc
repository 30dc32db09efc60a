#include "net/server_tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "net/test_pki.h"

namespace net {
namespace {

class ServerTlsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/server_tls_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto [key, cert] = ca_.Issue("DNS:localhost");
    write("cert.pem", cert.get(), nullptr);
    write("key.pem", nullptr, key.get());
    auto [otherKey, otherCert] = ca_.Issue("DNS:other");
    write("other-key.pem", nullptr, otherKey.get());
    ASSERT_TRUE(ca_.WritePem(path("ca.pem")));
    std::ofstream(path("empty.pem")) << "no certificate here\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, X509* cert, EVP_PKEY* key) {
    FILE* f = fopen(path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    if (cert != nullptr) PEM_write_X509(f, cert);
    if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
  }

  std::string dir_;
  TestCa ca_{"Test CA"};
};

// The protocol a plain OpenSSL client offering `offer` (ALPN wire form)
// agrees on with a server on `server`: "" for none, nothing when the
// handshake fails.
std::optional<std::string> agreed(SSL_CTX* server, const std::string& offer) {
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_protos(cctx, reinterpret_cast<const unsigned char*>(offer.data()),
                          static_cast<unsigned>(offer.size()));
  SSL* c = SSL_new(cctx);
  SSL* s = SSL_new(server);
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  bool cdone = false, sdone = false, failed = false;
  for (int i = 0; i < 10 && !(cdone && sdone) && !failed; i++) {
    for (auto [ssl, done] : {std::pair{c, &cdone}, std::pair{s, &sdone}}) {
      if (*done) continue;
      int rv = SSL_do_handshake(ssl);
      int err = SSL_get_error(ssl, rv);
      if (rv == 1)
        *done = true;
      else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        failed = true;
    }
  }
  std::optional<std::string> out;
  if (cdone && sdone) {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(c, &p, &n);
    out = std::string(reinterpret_cast<const char*>(p), n);
  }
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
  return out;
}

TEST_F(ServerTlsTest, SaysWhichFileIsWrong) {
  struct Case {
    ServerTlsFiles files;
    std::string error;
  } cases[] = {
      {{.certFile = path("none.pem"), .keyFile = path("key.pem")},
       "open " + path("none.pem") + ": no such file or directory"},
      {{.certFile = path("cert.pem"), .keyFile = path("none.pem")},
       "open " + path("none.pem") + ": no such file or directory"},
      {{.certFile = path("empty.pem"), .keyFile = path("key.pem")}, path("empty.pem") + ": no PEM certificate found"},
      {{.certFile = path("cert.pem"), .keyFile = path("empty.pem")}, path("empty.pem") + ": no PEM private key found"},
      {{.certFile = path("cert.pem"), .keyFile = path("other-key.pem")},
       "the TLS key in " + path("other-key.pem") + " does not match the certificate in " + path("cert.pem")},
      {{.certFile = path("cert.pem"), .keyFile = path("key.pem"), .clientCaFile = path("none.pem")},
       "open " + path("none.pem") + ": no such file or directory"},
      {{.certFile = path("cert.pem"),
        .keyFile = path("key.pem"),
        .clientCaFile = path("empty.pem"),
        .clientCaOption = "-client-ca"},
       "tls: no certificate in the client CA file (-client-ca " + path("empty.pem") + ")"},
  };
  for (const Case& c : cases) {
    auto loaded = LoadServerTls(c.files);
    ASSERT_FALSE(loaded.ok()) << c.error;
    EXPECT_EQ(loaded.error().message(), c.error);
  }
}

TEST_F(ServerTlsTest, AgreesOnH2OrOnNoProtocolAsAsked) {
  const std::string h2("\x02h2", 3), both("\x08http/1.1\x02h2", 12), http("\x08http/1.1", 9);
  struct Case {
    ServerAlpn alpn;
    std::string offer;
    std::optional<std::string> agreed;
  } cases[] = {
      {ServerAlpn::kH2, both, "h2"},
      {ServerAlpn::kH2, http, std::nullopt},  // h2 or nothing
      {ServerAlpn::kNone, both, ""},          // HTTP/1.1 whatever a browser offers
      {ServerAlpn::kNone, h2, ""},
  };
  for (const Case& c : cases) {
    auto loaded = LoadServerTls(
        {.certFile = path("cert.pem"), .keyFile = path("key.pem"), .clientCaFile = path("ca.pem")}, c.alpn);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(agreed((*loaded)->get(), c.offer), c.agreed) << c.offer.size();
  }
}

}  // namespace
}  // namespace net
