#include "cmd/client/connection.h"

#include <grpcpp/security/credentials.h>

#include <string>

#include "diag/diag.h"
#include "net/channel.h"
#include "net/proxy.h"
#include "net/roots.h"
#include "rpc/channel_args.h"

namespace client {

void connectToServer(application& app) {
  std::shared_ptr<grpc::ChannelCredentials> creds = getTLSDialOption(app.config->NoTLS());
  absl::StatusOr<std::shared_ptr<grpc::Channel>> conn =
      net::NewChannel(app.config->Server(), creds, rpc::StreamChannelArguments(), net::ProxyEnvFromEnvironment());
  if (conn.ok()) {
    app.conn = *std::move(conn);
    return;
  }
  app.conn = nullptr;
  diag::Line("Failed to connect to morvix server: " + std::string(conn.status().message()));
  if (!app.config->ContinueOnDisconnect()) {
    diag::Fatal("ContinueOnDisconnect is set to false so quitting without executing command");
  }
}

std::shared_ptr<grpc::ChannelCredentials> getTLSDialOption(bool noTLS) {
  // Plaintext is HTTP/2 with prior knowledge: the preface goes out at once.
  if (noTLS) return grpc::InsecureChannelCredentials();
  // TLS 1.2 or 1.3 (the runtime's range), the server verified against the
  // system's roots and the authority's host name, no client certificate.
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = net::TrustedRootsPem();
  return grpc::SslCredentials(options);
}

}  // namespace client
