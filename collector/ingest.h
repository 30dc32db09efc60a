// The collector's service on the engine: each connection gets a router
// that sends SendLog streams, StartRun and EndRun calls to their classes, turns away
// anything else, and remembers which runs the connection carried (only
// their client may tell their outcome).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/serve_context.h"
#include "engine/call.h"
#include "engine/event_loop.h"
#include "store/store.h"

namespace collector {

class Ingest : public engine::Service {
 public:
  explicit Ingest(const ServeContext* context) : context_(context) {}
  std::unique_ptr<engine::Router> NewRouter(const engine::ConnectionInfo& info, engine::EventLoop* loop) override;

 private:
  const ServeContext* context_;
};

// One connection's share of the ingest.
class IngestRouter : public engine::Router {
 public:
  IngestRouter(const ServeContext* context, engine::EventLoop* loop) : context_(context), loop_(loop) {}
  std::unique_ptr<engine::Call> Open(engine::Stream& stream, const engine::Request& request) override;
  // A run whose client said its last line and tells the outcome after the
  // answer has not told it yet.
  bool AwaitsCall() const override;

  const ServeContext& context() const { return *context_; }
  engine::EventLoop* loop() const { return loop_; }
  // SendLog streams counted in the limits.
  int& countedStreams() { return countedStreams_; }

  // The runs whose streams this connection carried: only here may their
  // client tell their outcome (EndRun), once each.
  struct ServedRun {
    std::string cert;
    store::Ending ending = store::Ending::kRunning;  // once its end is stored
    bool outcomeDue = false;                         // its client ended the stream and tells the outcome next
  };
  void RunServed(int64_t run, std::string cert);
  // The run's client ended its stream and is one that tells the outcome.
  void OutcomeDue(int64_t run);
  void RunEnded(int64_t run, store::Ending ending);
  // Takes the run out of the set: nothing when this connection did not
  // carry it, or its outcome was told already.
  std::optional<ServedRun> TakeServedRun(int64_t run);
  // The same, left in the set (its start may be told while it runs, and its
  // outcome after): null when this connection did not carry it.
  const ServedRun* FindServedRun(int64_t run) const;

 private:
  // The first served run whose id is not below `run`.
  std::vector<std::pair<int64_t, ServedRun>>::iterator at(int64_t run);

  const ServeContext* context_;
  engine::EventLoop* loop_;
  int countedStreams_ = 0;
  // By run id (they mostly come in order): most connections carry one
  // run, which an array holds for less than a tree's node and head.
  std::vector<std::pair<int64_t, ServedRun>> served_;
};

}  // namespace collector
