#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>

#include "net/hostport.h"

namespace net {
namespace {

// The ALPN list offered: exactly one protocol.
constexpr unsigned char kAlpn[] = {2, 'h', '2'};
constexpr size_t kReadChunk = 16 * 1024;

// The reason of the oldest error on the thread's queue (the one that started
// the failure), or a fallback; clears the queue.
std::string queuedReason(std::string_view fallback) {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return std::string(fallback);
  if (const char* r = ERR_reason_error_string(first)) return r;
  return "error " + std::to_string(ERR_GET_REASON(first));
}

std::string verifyReason(long result, const std::string& host) {
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "certificate is not valid for " + host;
    case X509_V_ERR_CERT_HAS_EXPIRED: return "certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "certificate is not yet valid";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return std::string("certificate signed by an unknown authority (") + X509_verify_cert_error_string(result) + ")";
    default: return std::string("certificate verification failed: ") + X509_verify_cert_error_string(result);
  }
}

// The server's choice among the client's ALPN offers: h2 or nothing, and
// nothing ends the handshake (no_application_protocol).
int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  for (unsigned i = 0; i < inlen;) {
    const unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 2 && in[i + 1] == 'h' && in[i + 2] == '2') {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

sys::Result<std::shared_ptr<TlsContext>> TlsContext::NewServer(std::string_view certChainPem, std::string_view keyPem,
                                                               std::string_view clientCaPem, ServerAlpn alpn) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return sys::Error("tls: " + queuedReason("cannot create a context"));
  std::shared_ptr<TlsContext> context(new TlsContext(ctx));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return sys::Error("tls: " + queuedReason("cannot configure the context"));
  }
  // Idle connections are most of a collector's: their buffers go back
  // between records.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Every run is a new client process, so no session is ever resumed:
  // tickets and a session cache would only hold memory for each of
  // thousands of connections.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (alpn == ServerAlpn::kH2) SSL_CTX_set_alpn_select_cb(ctx, selectH2, nullptr);
  BIO* certs = BIO_new_mem_buf(certChainPem.data(), static_cast<int>(certChainPem.size()));
  X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
  bool ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  while (ok) {
    X509* ca = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
    if (ca == nullptr) break;
    if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
      X509_free(ca);
      ok = false;
    }
  }
  BIO_free(certs);
  ERR_clear_error();  // the end of the chain reads as an error
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!ok) return sys::Error("tls: " + queuedReason("cannot use the certificate and key"));
  if (!clientCaPem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BIO* cas = BIO_new_mem_buf(clientCaPem.data(), static_cast<int>(clientCaPem.size()));
    int loaded = 0;
    while (X509* ca = PEM_read_bio_X509(cas, nullptr, nullptr, nullptr)) {
      // The names go into the certificate request, so a client with several
      // certificates can pick the right one.
      if (X509_STORE_add_cert(store, ca) == 1 && SSL_CTX_add_client_CA(ctx, ca) == 1) loaded++;
      X509_free(ca);
    }
    BIO_free(cas);
    ERR_clear_error();  // the end of the file reads as an error
    if (loaded == 0) return sys::Error("tls: no certificate in the client CA file");
    // Every handshake goes on whatever the client sent: a stream is refused
    // later, naming the certname and what the certificate says, which tells
    // the sender far more than a failed handshake would.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, [](int, X509_STORE_CTX*) { return 1; });
  }
  return context;
}

// OpenSSL asks this only when the server requested a certificate, so a
// server that does not ask costs no file read. Without one the handshake
// goes on, and the server decides; the note says why none was sent.
int OfferIdentity(SSL* ssl, X509** cert, EVP_PKEY** key) {
  auto* session = static_cast<TlsSession*>(SSL_get_app_data(ssl));
  if (session == nullptr) return 0;
  const ClientIdentity& id = session->identity_;
  if (id.certname.empty()) {
    session->note_ = "the server asked for a client certificate, but no certname was given to find one";
    return 0;
  }
  sys::Result<PuppetIdentity> loaded = LoadPuppetIdentity(id.certname, id.dirs);
  if (!loaded.ok()) {
    session->note_ = "no client certificate sent: " + loaded.error().message();
    return 0;
  }
  *cert = loaded->cert.release();
  *key = loaded->key.release();
  return 1;
}

sys::Result<std::shared_ptr<TlsContext>> TlsContext::New(const TrustedRoots& roots) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return sys::Error("tls: " + queuedReason("cannot create a context"));
  std::shared_ptr<TlsContext> context(new TlsContext(ctx));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) {  // the one that returns 0 on success
    return sys::Error("tls: " + queuedReason("cannot configure the context"));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_client_cert_cb(ctx, OfferIdentity);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // A file or directory that cannot be read adds no roots; the handshake
  // then fails naming the untrusted certificate.
  for (const std::string& file : roots.files) X509_STORE_load_file(store, file.c_str());
  if (!roots.dirs.empty()) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup == nullptr) return sys::Error("tls: " + queuedReason("cannot look up roots in directories"));
    for (const std::string& dir : roots.dirs) X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
  }
  ERR_clear_error();
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

sys::Result<std::unique_ptr<TlsSession>> TlsSession::NewServer(std::shared_ptr<TlsContext> context) {
  return make(std::move(context), "", true);
}

sys::Result<std::unique_ptr<TlsSession>> TlsSession::make(std::shared_ptr<TlsContext> context, std::string host,
                                                          bool server) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context->get());
  if (ssl == nullptr) return sys::Error("tls: " + queuedReason("cannot create a session"));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl);
    return sys::Error("tls: cannot create buffers");
  }
  // An empty input buffer means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl, in, out);
  if (server)
    SSL_set_accept_state(ssl);
  else
    SSL_set_connect_state(ssl);
  std::unique_ptr<TlsSession> session(new TlsSession(std::move(context), ssl, in, out, std::move(host)));
  session->server_ = server;
  return session;
}

sys::Result<std::unique_ptr<TlsSession>> TlsSession::New(std::shared_ptr<TlsContext> context, std::string_view host,
                                                         ClientIdentity identity) {
  std::string name(host);
  const IpKind ip = IpLiteral(name);
  if (ip == IpKind::kV6) name = name.substr(0, name.find('%'));
  if (name.empty()) return sys::Error("tls: no server name to verify");
  auto made = make(std::move(context), name, false);
  if (!made.ok()) return made.error();
  std::unique_ptr<TlsSession> session = std::move(*made);
  session->identity_ = std::move(identity);
  SSL* ssl = session->ssl_;
  SSL_set_app_data(ssl, session.get());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool ok;
  if (ip != IpKind::kNone) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!ok) return sys::Error("tls: cannot use " + name + " as the server name: " + queuedReason("refused"));
  return session;
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

PeerCertificate TlsSession::Peer() const {
  PeerCertificate p;
  X509* cert = SSL_get0_peer_certificate(ssl_);
  if (cert == nullptr) return p;
  p.present = true;
  const long verify = SSL_get_verify_result(ssl_);
  p.trusted = verify == X509_V_OK;
  if (!p.trusted) p.problem = X509_verify_cert_error_string(verify);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = n->d.dNSName;
    p.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                            static_cast<size_t>(ASN1_STRING_length(dns)));
  }
  GENERAL_NAMES_free(names);
  X509_NAME* subject = X509_get_subject_name(cert);
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    p.commonName.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                        static_cast<size_t>(ASN1_STRING_length(cn)));
  }
  // Without the extension a certificate serves any purpose.
  const uint32_t usages = X509_get_extended_key_usage(cert);
  p.notForClients = usages != UINT32_MAX && (usages & XKU_SSL_CLIENT) == 0;
  return p;
}

void TlsSession::Feed(std::string_view ciphertext) {
  while (!ciphertext.empty()) {
    const int n = BIO_write(in_, ciphertext.data(), static_cast<int>(std::min<size_t>(ciphertext.size(), INT_MAX)));
    if (n <= 0) break;  // a memory buffer takes everything unless memory runs out
    ciphertext.remove_prefix(static_cast<size_t>(n));
  }
}

size_t TlsSession::PendingOutput() const { return BIO_ctrl_pending(out_); }

void TlsSession::TakeOutput(std::string* out) {
  const size_t n = BIO_ctrl_pending(out_);
  if (n == 0) return;
  const size_t at = out->size();
  out->resize(at + n);
  const int got = BIO_read(out_, out->data() + at, static_cast<int>(n));
  out->resize(at + static_cast<size_t>(std::max(got, 0)));
}

sys::Error TlsSession::failure(int ret, std::string_view what) {
  const int err = SSL_get_error(ssl_, ret);
  const long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return sys::Error(verifyReason(verify, host_));
  }
  if (err == SSL_ERROR_SSL && (ERR_GET_REASON(ERR_peek_error()) == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL ||
                               ERR_GET_REASON(ERR_peek_error()) == SSL_R_NO_APPLICATION_PROTOCOL)) {
    ERR_clear_error();
    return sys::Error(server_ ? "the client does not offer the h2 protocol (ALPN)"
                              : "the server does not offer the h2 protocol (ALPN)");
  }
  return sys::Error(queuedReason(what));
}

sys::Result<bool> TlsSession::Handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    if (len != 2 || proto[0] != 'h' || proto[1] != '2') {
      return sys::Error(server_ ? "the client does not offer the h2 protocol (ALPN)"
                                : "the server did not select the h2 protocol (ALPN)");
    }
    renewBuffers();
    return true;
  }
  if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) return false;
  return failure(r, "handshake failed");
}

void TlsSession::renewBuffers() {
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {  // the old ones serve as well
    BIO_free(in);
    BIO_free(out);
    return;
  }
  BIO_set_mem_eof_return(in, -1);
  // What still waits moves over: records that came with the peer's last
  // handshake message, and our own last flight, not yet taken.
  for (auto [from, to] : {std::pair{in_, in}, std::pair{out_, out}}) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(from, &data);
    if (n > 0 && BIO_write(to, data, static_cast<int>(n)) != n) {
      BIO_free(in);
      BIO_free(out);
      return;
    }
  }
  SSL_set_bio(ssl_, in, out);  // frees the old pair
  in_ = in;
  out_ = out;
}

sys::Result<bool> TlsSession::Encrypt(std::string_view plaintext) {
  while (!plaintext.empty()) {
    ERR_clear_error();
    const int n = SSL_write(ssl_, plaintext.data(), static_cast<int>(std::min<size_t>(plaintext.size(), INT_MAX)));
    if (n <= 0) return failure(n, "cannot encrypt");
    plaintext.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

sys::Result<bool> TlsSession::Decrypt(std::string* out) {
  for (;;) {
    const size_t at = out->size();
    out->resize(at + kReadChunk);
    ERR_clear_error();
    const int n = SSL_read(ssl_, out->data() + at, static_cast<int>(kReadChunk));
    out->resize(at + static_cast<size_t>(std::max(n, 0)));
    if (n > 0) continue;
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_READ: return true;
      case SSL_ERROR_ZERO_RETURN: return false;
      default: return failure(n, "cannot decrypt");
    }
  }
}

}  // namespace net
