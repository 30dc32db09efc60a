#include "cmd/client/connection.h"

namespace client {
namespace {

// Takes every record off the channel and drops it, so the readers never wait
// on a sender that cannot ship.
void drain(Channel<logLine>& lines) {
  while (lines.Recv()) {
  }
}

}  // namespace

void morVix(application& app, Channel<logLine>& lines) {
  drain(lines);
  app.wg.Done();
}

}  // namespace client
