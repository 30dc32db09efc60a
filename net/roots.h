// The trusted root certificates for TLS: the system's, read where Linux
// distributions keep them. SSL_CERT_FILE and SSL_CERT_DIR (colon-separated)
// replace the bundle file and the certificate directories, as for other TLS
// clients on the system.
#pragma once

#include <string>

namespace net {

// PEM text of every trusted root found; empty when none is.
std::string TrustedRootsPem();

}  // namespace net
