#include "cmd/client/connection.h"

namespace client {

void connectToServer(application& app) {
  // Shipping is not built yet: the run goes on without a connection.
  app.conn = nullptr;
}

std::shared_ptr<grpc::ChannelCredentials> getTLSDialOption(bool) { return nullptr; }

}  // namespace client
