// Whether a stream's certname is the one its client certificate proves,
// when the collector asks for client certificates (-client-ca): the
// certname must be one of the certificate's subjectAltName DNS entries or,
// as in Puppet's agent certificates, its common name.
#pragma once

#include <string_view>

#include "net/tls.h"
#include "sys/result.h"

namespace collector {

// OK when `cert` proves `certname`; else why not, naming both, for the
// PermissionDenied answer.
sys::Status CertificateRefusal(const net::PeerCertificate& cert, std::string_view certname);

}  // namespace collector
