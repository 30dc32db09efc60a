// TLS as an engine without I/O of its own: ciphertext goes
// in and out through memory buffers, so the caller's poll loop does every
// socket read and write (with MSG_NOSIGNAL, so a closed peer never raises
// SIGPIPE).
//
// What the handshake insists on: TLS 1.2 or 1.3; ALPN offering exactly "h2",
// and the server selecting it; SNI for host names, none for IP literals; the
// certificate chain verified against the trusted roots, and the leaf checked
// against the host name through subjectAltName DNS entries only (never the
// subject's common name) or against an IP literal through subjectAltName IP
// entries; a client certificate (the machine's Puppet agent certificate)
// only when the server asks for one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/puppet_identity.h"
#include "net/roots.h"
#include "sys/result.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace net {

// What a server's handshake agrees on: h2 (and nothing else: a client that
// does not offer it is refused), or no ALPN at all (HTTP/1.1).
enum class ServerAlpn { kH2, kNone };

// The settings shared by every session: versions, ALPN, roots. Cheap to make:
// hashed root directories are only consulted during a handshake.
class TlsContext {
 public:
  static sys::Result<std::shared_ptr<TlsContext>> New(const TrustedRoots& roots);
  // A server's context from a PEM certificate chain (leaf first) and the
  // PEM private key that belongs to it. With `clientCaPem` (PEM
  // certificates) every handshake asks the client for a certificate and
  // checks it against these; the handshake goes on either way, and
  // TlsSession::Peer tells the server what it got. (server_tls.h makes one
  // from files.)
  static sys::Result<std::shared_ptr<TlsContext>> NewServer(std::string_view certChainPem, std::string_view keyPem,
                                                            std::string_view clientCaPem = {},
                                                            ServerAlpn alpn = ServerAlpn::kH2);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// The certificate a client presented, as a server session saw it.
struct PeerCertificate {
  bool present = false;
  bool trusted = false;               // its chain verified against the client CAs
  std::string problem;                // why not trusted, when present
  std::vector<std::string> dnsNames;  // subjectAltName DNS entries
  std::string commonName;             // the subject's CN, if any
  // It lists the usages it may serve (extended key usage) and client
  // authentication is not among them.
  bool notForClients = false;
};

// Whom a client session says it is when the server asks for a certificate:
// the machine's Puppet agent certificate for `certname`, looked up in `dirs`.
struct ClientIdentity {
  std::string certname;
  std::vector<std::string> dirs = PuppetSslDirs();
};

class TlsSession {
 public:
  // A client session for `host`: a host name, or an IP literal (no
  // brackets; an IPv6 zone is ignored). `identity` is read only if the
  // server asks for a certificate.
  static sys::Result<std::unique_ptr<TlsSession>> New(std::shared_ptr<TlsContext> context, std::string_view host,
                                                      ClientIdentity identity = {});
  // A server session on a context from TlsContext::NewServer.
  static sys::Result<std::unique_ptr<TlsSession>> NewServer(std::shared_ptr<TlsContext> context);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Ciphertext received from the peer.
  void Feed(std::string_view ciphertext);
  // Ciphertext waiting to go to the peer, and taking it (appended to *out).
  size_t PendingOutput() const;
  void TakeOutput(std::string* out);

  // Advances the handshake with what has been fed: true once it is complete
  // and h2 was agreed, false while it waits for more input (send the
  // pending output first). The error is the reason alone, such as
  // "certificate is not valid for localhost".
  sys::Result<bool> Handshake();

  // Encrypts plaintext for the peer (after the handshake).
  sys::Result<bool> Encrypt(std::string_view plaintext);
  // Decrypts everything fed so far, appending the plaintext to *out; false
  // once the peer has closed the session (close_notify).
  sys::Result<bool> Decrypt(std::string* out);

  // A server session, after the handshake: the client's certificate.
  PeerCertificate Peer() const;

  // Why the server that asked for a client certificate got none, such as
  // "cannot read /etc/puppetlabs/puppet/ssl/private_keys/web01.pem:
  // Permission denied"; empty when it got one or never asked. Taken once.
  std::string TakeNote() { return std::move(note_); }

 private:
  TlsSession(std::shared_ptr<TlsContext> context, SSL* ssl, BIO* in, BIO* out, std::string host)
      : context_(std::move(context)), ssl_(ssl), in_(in), out_(out), host_(std::move(host)) {}
  static sys::Result<std::unique_ptr<TlsSession>> make(std::shared_ptr<TlsContext> context, std::string host,
                                                       bool server);
  sys::Error failure(int ret, std::string_view what);
  // A memory buffer keeps the room of the most it ever held, and the
  // handshake's messages (a certificate chain may be several kilobytes) are
  // the most most connections ever carry: once it is done, each direction
  // gets a fresh buffer, sized by what comes after, instead of keeping that
  // room for as long as the connection is held.
  void renewBuffers();
  friend int OfferIdentity(SSL* ssl, X509** cert, EVP_PKEY** key);

  std::shared_ptr<TlsContext> context_;
  SSL* ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
  std::string host_;
  bool server_ = false;
  ClientIdentity identity_;
  std::string note_;
};

}  // namespace net
