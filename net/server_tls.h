// A server's TLS context from its files, read and checked at start: a key
// that does not belong to the certificate stops the start with a message
// saying so, rather than failing every handshake later without a word. The
// collector, its web view and the benchmark peers all load theirs here.
#pragma once

#include <memory>
#include <string>

#include "net/tls.h"
#include "sys/result.h"

namespace net {

struct ServerTlsFiles {
  std::string certFile{};  // PEM certificate chain, leaf first
  std::string keyFile{};   // the PEM private key of the leaf
  // PEM CA certificates: every client is asked for a certificate, checked
  // against these (TlsSession::Peer tells what came). Empty: none is asked.
  std::string clientCaFile{};
  // How the user named the client CA file ("-client-ca"): a context that
  // cannot be made with it says so.
  std::string clientCaOption{};
};

// Fails when the PEM key does not belong to the PEM certificate; the errors
// name the files.
sys::Status CheckKeyPair(const std::string& certPem, const std::string& keyPem, const std::string& certFile,
                         const std::string& keyFile);

// Reads the files ("open FILE: no such file or directory"), checks the pair,
// and makes the context, whose handshake agrees on `alpn`.
sys::Result<std::shared_ptr<TlsContext>> LoadServerTls(const ServerTlsFiles& files, ServerAlpn alpn = ServerAlpn::kH2);

}  // namespace net
