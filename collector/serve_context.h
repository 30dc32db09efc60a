// What every call of the collector shares: the writer, the optional record
// sink, the stream limits, the counters and the log, and the hook.
#pragma once

#include "collector/failure_hook.h"
#include "collector/sink.h"
#include "collector/writer.h"
#include "diag/rate_log.h"
#include "engine/gate.h"
#include "metrics/metrics.h"

namespace collector {

struct ServeContext {
  Writer* writer = nullptr;
  Sink* sink = nullptr;  // null: the store alone
  engine::Gate* gate = nullptr;
  metrics::Metrics* metrics = nullptr;
  diag::RateLog* log = nullptr;
  FailureHook* hook = nullptr;  // null: no -on-failure
  // TLS asks for client certificates (-client-ca): a stream is taken only
  // when its certificate proves its certname.
  bool verifyClients = false;
};

// The largest message a peer may send.
constexpr int kMaxMessage = 4 << 20;

}  // namespace collector
