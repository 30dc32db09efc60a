// Where the trusted root certificates for TLS are looked up.
//
// SSL_CERT_FILE (one PEM file) and SSL_CERT_DIR (colon-separated hashed
// directories) replace the system's places when either is set, as for other
// TLS clients on the system. Otherwise the system's hashed directory is used,
// where certificates are found by subject hash when a handshake needs them:
// reading the whole bundle would cost every run tens of milliseconds for the
// one root it needs. Only where the system has no hashed directory is its
// bundle file read.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace net {

struct TrustedRoots {
  std::vector<std::string> files;  // PEM files, read whole
  std::vector<std::string> dirs;   // hashed directories, looked up lazily
};

// The system's places to look, in order of preference.
struct RootPlaces {
  std::vector<std::string> dirs;
  std::vector<std::string> bundles;
};
const RootPlaces& SystemRootPlaces();

// The roots for `getenv` and the places given; the first hashed directory
// that exists wins, else the first bundle file that exists.
TrustedRoots ChooseTrustedRoots(const std::function<const char*(const char*)>& getenv, const RootPlaces& places);

// The roots for this process's environment and system.
TrustedRoots SystemTrustedRoots();

}  // namespace net
