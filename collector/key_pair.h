// The collector's TLS certificate and key, read and checked at start: a key
// that does not belong to the certificate stops the start with a message
// saying so, rather than failing every handshake later without a word.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sys/result.h"

namespace net {
class TlsContext;
}

namespace collector {

// Fails when the PEM key does not belong to the PEM certificate.
sys::Status CheckKeyPair(const std::string& certPem, const std::string& keyPem, const std::string& certFile,
                         const std::string& keyFile);

// Reads both files ("open FILE: no such file or directory"), checks them,
// and makes the server's TLS context; with `clientCaFile`, one that asks
// every client for a certificate issued by those CAs.
sys::Result<std::shared_ptr<net::TlsContext>> LoadKeyPair(const std::string& certFile, const std::string& keyFile,
                                                          const std::string& clientCaFile = "");

}  // namespace collector
