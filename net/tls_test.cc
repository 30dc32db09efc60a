/*
 * Runs TLS handshakes and data transfer entirely in memory, with no socket: ciphertext taken from
 * one end is fed to the other, round by round, in a single thread. Three tests set a client
 * TlsSession against Server, which is plain OpenSSL, one joins two TlsSessions, and one feeds a
 * client bytes that are not TLS. The fixture puts a test CA in a temporary directory and builds
 * from it the context the client sessions share, so a certificate chains to a known root only if
 * that CA issued it. What either end writes stays in its own buffer until the next exchange
 * carries it over.
 */
#include "net/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "net/test_pki.h"

namespace net {
namespace {

// ALPN lists are length-prefixed, hence the leading 2 before "h2". The array is static because the
// chosen name is handed back as a pointer that may point into it, and OpenSSL reads it after this
// function has returned.
int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  unsigned char* sel = nullptr;
  static const unsigned char kH2[] = {2, 'h', '2'};
  // Without an overlap SSL_select_next_proto still sets an output, its fallback, so the return
  // value has to decide: a client that does not offer h2 gets a fatal alert.
  if (SSL_select_next_proto(&sel, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// An OpenSSL server over memory buffers, the peer of one session.
class Server {
 public:
  // With `alpn` false no callback is registered and the server selects no protocol. A `maxVersion`
  // other than 0 pins the server to exactly that version, as it is set as both the minimum and the
  // maximum.
  Server(X509* cert, EVP_PKEY* key, bool alpn, int maxVersion = 0) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    if (alpn) SSL_CTX_set_alpn_select_cb(ctx_, selectH2, nullptr);
    if (maxVersion != 0) {
      // Higher security levels can rule out the old protocol versions, so the level is dropped for
      // the server to be able to speak TLS 1.1 at all.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_min_proto_version(ctx_, maxVersion);
      SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    }
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty input buffer must read as "try again later". Read as end of file, it would end the
    // handshake whenever the server waits for the client.
    BIO_set_mem_eof_return(in_, -1);
    // ssl_ takes over both buffers here, so the destructor frees ssl_ and not in_ or out_.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~Server() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // Runs the handshake between the two ends until the client is done or
  // fails; returns the client's last result.
  sys::Result<bool> Handshake(TlsSession& client) {
    sys::Result<bool> r = false;
    // The bound keeps a handshake that never finishes from hanging the test; the result is then
    // still false, without an error.
    for (int i = 0; i < 20; ++i) {
      r = client.Handshake();
      // Comes before the check of the result, because the client's last call may leave output,
      // such as its Finished message, that the server needs to complete its own side.
      Exchange(client);
      if (!r.ok() || *r) break;
    }
    return r;
  }
  // Carries the client's pending bytes to the server, lets the server advance, and feeds back all
  // it produced. It also serves after the handshake to move application data: SSL_do_handshake
  // then has nothing left to do, and Read() does the decrypting.
  void Exchange(TlsSession& client) {
    std::string bytes;
    client.TakeOutput(&bytes);
    BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
    SSL_do_handshake(ssl_);
    // OpenSSL's error queue belongs to the thread, which client and server share here. An error
    // left by the server could be taken for one of the client's next call.
    ERR_clear_error();
    char buf[4096];
    for (int n; (n = BIO_read(out_, buf, sizeof buf)) > 0;) client.Feed(std::string_view(buf, n));
  }
  // SSL_read returns at most one record's worth at a time, so this loops until nothing more can be
  // decrypted.
  std::string Read() {
    std::string bytes;
    char buf[4096];
    for (int n; (n = SSL_read(ssl_, buf, sizeof buf)) > 0;) bytes.append(buf, n);
    ERR_clear_error();
    return bytes;
  }
  // Only fills out_; the client sees the data after the next Exchange. The same goes for the
  // close_notify that Close() writes.
  void Write(std::string_view s) { SSL_write(ssl_, s.data(), static_cast<int>(s.size())); }
  void Close() { SSL_shutdown(ssl_); }
  // Asks the client for a certificate, taking whatever comes (or nothing).
  void AskForCertificate() {
    // SSL_VERIFY_PEER without the flag that demands a certificate lets the handshake go on when
    // none comes, and a callback returning 1 accepts any chain. It has to be set before the
    // handshake starts.
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }
  // The client's certificate, if it sent one (owned by the caller).
  X509* PeerCertificate() const { return SSL_get1_peer_certificate(ssl_); }
  std::string ServerName() const {
    const char* n = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return n != nullptr ? n : "(none)";
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

// Every client session made through this fixture trusts ca_ through the PEM file written in SetUp.
class TlsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tls_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string file = dir_ + "/ca.pem";
    ASSERT_TRUE(ca_.WritePem(file));
    sys::Result<std::shared_ptr<TlsContext>> c = TlsContext::New(TrustedRoots{{file}, {}});
    ASSERT_TRUE(c.ok()) << c.error().message();
    context_ = *c;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns null after recording a failure, since ASSERT macros cannot be used in a function that
  // returns a value; callers check for null before going on.
  std::unique_ptr<TlsSession> session(const std::string& host) {
    sys::Result<std::unique_ptr<TlsSession>> s = TlsSession::New(context_, host);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  std::string dir_;
  TestCa ca_{"Test CA"};
  std::shared_ptr<TlsContext> context_;
};

struct Case {
  const char* what;
  std::string san;  // of the server's certificate; its CN is always "localhost"
  std::string host;
  std::string error;  // empty: the handshake succeeds
  // false: the server selects no protocol, which the client must refuse
  bool alpn = true;
  // days until the certificate ends; negative for one already expired
  long toDays = 2;
  // issued by a CA that is not among the client's roots
  bool untrusted = false;
  // the only version the server speaks; 0 leaves OpenSSL's defaults
  int serverVersion = 0;
};

TEST_F(TlsTest, Handshakes) {
  const Case cases[] = {
      {"name in SAN", "DNS:localhost", "localhost", ""},
      {"wildcard SAN", "DNS:*.example.test", "logs.example.test", ""},
      {"IPv4 in SAN", "IP:127.0.0.1", "127.0.0.1", ""},
      {"IPv6 in SAN", "IP:::1", "::1", ""},
      {"IPv6 zone ignored", "IP:fe80::1", "fe80::1%lo", ""},
      {"TLS 1.2", "DNS:localhost", "localhost", "", true, 2, false, TLS1_2_VERSION},
      {"CN only, no SAN", "", "localhost", "certificate is not valid for localhost"},
      {"other name", "DNS:other.example", "localhost", "certificate is not valid for localhost"},
      {"IP only as a name", "DNS:localhost", "127.0.0.1", "certificate is not valid for 127.0.0.1"},
      {"IP text in a DNS entry", "DNS:127.0.0.1", "127.0.0.1", "certificate is not valid for 127.0.0.1"},
      {"name only as an IP", "IP:127.0.0.1", "localhost", "certificate is not valid for localhost"},
      {"partial wildcard", "DNS:l*.example.test", "logs.example.test",
       "certificate is not valid for logs.example.test"},
      {"expired", "DNS:localhost", "localhost", "certificate has expired", true, -1},
      {"untrusted", "DNS:localhost", "localhost", "certificate signed by an unknown authority", true, 2, true},
      {"no ALPN", "DNS:localhost", "localhost", "the server did not select the h2 protocol (ALPN)", false},
      {"TLS 1.1", "DNS:localhost", "localhost", "protocol", true, 2, false, TLS1_1_VERSION},
  };
  TestCa other("Other CA");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [key, cert] = (c.untrusted ? other : ca_).Issue(c.san, c.toDays);
    Server server(cert.get(), key.get(), c.alpn, c.serverVersion);
    std::unique_ptr<TlsSession> client = session(c.host);
    ASSERT_NE(client, nullptr);
    sys::Result<bool> r = server.Handshake(*client);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      // Looks for the expected text inside the message, so a case may name just a telling part,
      // such as "protocol" for TLS 1.1.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // ok() alone would also hold for a handshake that ran out of rounds while still waiting; only
    // true means it completed.
    ASSERT_TRUE(*r);
    // SNI for names only.
    EXPECT_EQ(server.ServerName(),
              c.host.find_first_not_of("0123456789.") == std::string::npos || c.host.find(':') != std::string::npos
                  ? "(none)"
                  : c.host);
  }
}

TEST_F(TlsTest, CarriesDataBothWaysUntilClosed) {
  auto [key, cert] = ca_.Issue("DNS:localhost");
  Server server(cert.get(), key.get(), true);
  std::unique_ptr<TlsSession> client = session("localhost");
  ASSERT_NE(client, nullptr);
  sys::Result<bool> r = server.Handshake(*client);
  ASSERT_TRUE(r.ok() && *r) << (r.ok() ? "" : r.error().message());

  // More than a TLS record can hold (16384 bytes of plaintext), so it takes at least seven records
  // and tests that Encrypt and the buffers handle data spread over several.
  const std::string big(100000, 'x');
  ASSERT_TRUE(client->Encrypt("PRI * HTTP/2.0").ok());
  ASSERT_TRUE(client->Encrypt(big).ok());
  // Each record adds its header and authentication tag, so the ciphertext is longer than the
  // plaintext.
  EXPECT_GT(client->PendingOutput(), big.size());
  server.Exchange(*client);
  EXPECT_EQ(server.Read(), "PRI * HTTP/2.0" + big);

  server.Write("settings");
  server.Exchange(*client);
  std::string got;
  sys::Result<bool> more = client->Decrypt(&got);
  ASSERT_TRUE(more.ok()) << more.error().message();
  EXPECT_TRUE(*more);
  EXPECT_EQ(got, "settings");

  server.Close();
  server.Exchange(*client);
  more = client->Decrypt(&got);
  ASSERT_TRUE(more.ok()) << more.error().message();
  // An orderly close is not an error: the result is ok and its value is false.
  EXPECT_FALSE(*more);
}

TEST_F(TlsTest, GarbageFromThePeerFailsTheHandshake) {
  std::unique_ptr<TlsSession> client = session("localhost");
  ASSERT_NE(client, nullptr);
  // Nothing has been fed yet, so this only produces the client's first message and waits.
  ASSERT_TRUE(client->Handshake().ok());
  // The explicit length is needed because the data begins with a zero byte, at which a plain C
  // string would end.
  client->Feed(std::string("\0\0\x12\x04\0\0\0\0\0", 9));  // an HTTP/2 SETTINGS frame
  sys::Result<bool> r = client->Handshake();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
}

}  // namespace
}  // namespace net

namespace net {
namespace {

// Either argument may be null to leave that part out, which gives the separate certificate and key
// texts NewServer takes. The key is written unencrypted.
std::string Pem(X509* cert, EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  if (cert != nullptr) PEM_write_bio_X509(b, cert);
  if (key != nullptr) PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // `data` points into the buffer's own memory, so it is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(b);
  return pem;
}

// A server session against a client session: what either end still held
// as its handshake ended (the client's first data sent with its Finished,
// the server's last flight) comes through, in TLS 1.3 and 1.2.
TEST_F(TlsTest, ServerSessionCarriesWhatWaitedAsTheHandshakeEnded) {
  auto [key, cert] = ca_.Issue("DNS:localhost");
  // The versions differ in who finishes first. In TLS 1.3 the client does, and its data reaches
  // the server along with its Finished; in TLS 1.2 the server does, and "settings" reaches the
  // client along with the server's Finished, before the client's handshake is complete.
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    auto context = TlsContext::NewServer(Pem(cert.get(), nullptr), Pem(nullptr, key.get()));
    ASSERT_TRUE(context.ok()) << context.error().message();
    SSL_CTX_set_max_proto_version((*context)->get(), version);
    auto server = TlsSession::NewServer(*context);
    ASSERT_TRUE(server.ok());
    std::unique_ptr<TlsSession> client = session("localhost");
    ASSERT_NE(client, nullptr);
    bool clientDone = false, serverDone = false;
    std::string toServer, toClient;
    // Both versions need only a few rounds. The remaining ones call Decrypt with nothing new,
    // which must neither fail nor deliver anything twice.
    for (int i = 0; i < 10; i++) {
      if (!clientDone) {
        sys::Result<bool> r = client->Handshake();
        ASSERT_TRUE(r.ok()) << r.error().message();
        clientDone = *r;
        if (clientDone) {
          // Encrypted before the output is taken, so that it travels in the same Feed as the end
          // of the handshake.
          ASSERT_TRUE(client->Encrypt("PRI * HTTP/2.0").ok());
        }
      }
      std::string up;
      client->TakeOutput(&up);
      (*server)->Feed(up);
      if (!serverDone) {
        sys::Result<bool> r = (*server)->Handshake();
        ASSERT_TRUE(r.ok()) << r.error().message();
        serverDone = *r;
        if (serverDone) {
          ASSERT_TRUE((*server)->Encrypt("settings").ok());
        }
      }
      if (serverDone) {
        ASSERT_TRUE((*server)->Decrypt(&toServer).ok());
      }
      std::string down;
      (*server)->TakeOutput(&down);
      client->Feed(down);
      if (clientDone) {
        ASSERT_TRUE(client->Decrypt(&toClient).ok());
      }
    }
    EXPECT_TRUE(clientDone && serverDone);
    EXPECT_EQ(toServer, "PRI * HTTP/2.0");
    EXPECT_EQ(toClient, "settings");
  }
}

// The machine's Puppet certificate goes to a server that asks for one, and
// is not even looked for by one that does not.
TEST_F(TlsTest, PuppetCertificateOnlyForAServerThatAsks) {
  // Laid out as the lookup expects: certs/ and private_keys/, each with a file named after the
  // certname.
  const std::string ssl = dir_ + "/puppet-ssl";
  std::filesystem::create_directories(ssl + "/certs");
  std::filesystem::create_directories(ssl + "/private_keys");
  auto [clientKey, clientCert] = ca_.Issue("DNS:web01.example.test");
  FILE* f = fopen((ssl + "/certs/web01.example.test.pem").c_str(), "w");
  PEM_write_X509(f, clientCert.get());
  fclose(f);
  f = fopen((ssl + "/private_keys/web01.example.test.pem").c_str(), "w");
  PEM_write_PrivateKey(f, clientKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  auto [key, cert] = ca_.Issue("DNS:localhost");

  // The note is compared whole. The last case has no certificate to find and still expects an
  // empty note, which shows that a server that does not ask causes no complaint.
  struct {
    const char* what;
    bool ask;
    std::string certname;
    bool sent;
    std::string note;
  } cases[] = {
      {"asked, present", true, "web01.example.test", true, ""},
      {"asked, absent", true, "db01", false,
       "no client certificate sent: no Puppet certificate for db01 (looked for " + ssl + "/certs/db01.pem)"},
      {"asked, no certname", true, "", false,
       "the server asked for a client certificate, but no certname was given to find one"},
      {"not asked, absent", false, "db01", false, ""},
  };
  for (const auto& c : cases) {
    Server server(cert.get(), key.get(), true);
    if (c.ask) server.AskForCertificate();
    // Naming the directory replaces the default list, so the result does not depend on Puppet
    // files of the machine running the test.
    auto s = TlsSession::New(context_, "localhost", ClientIdentity{c.certname, {ssl}});
    ASSERT_TRUE(s.ok()) << c.what;
    sys::Result<bool> done = server.Handshake(**s);
    ASSERT_TRUE(done.ok() && *done) << c.what << ": " << (done.ok() ? "not done" : done.error().message());
    server.Exchange(**s);
    X509* got = server.PeerCertificate();
    EXPECT_EQ(got != nullptr, c.sent) << c.what;
    if (got != nullptr) {
      // Zero means the same certificate.
      EXPECT_EQ(X509_cmp(got, clientCert.get()), 0) << c.what;
    }
    X509_free(got);
    EXPECT_EQ((*s)->TakeNote(), c.note) << c.what;
  }
}

}  // namespace
}  // namespace net
