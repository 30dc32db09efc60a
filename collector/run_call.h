// What StartRun and EndRun share: a unary call about one run that this
// connection carries or carried. One message, decoded; the run checked
// against the connection's own (the run's id alone proves nothing) and its
// certname; then stored through the writer and answered with an empty
// message once stored, or UNAVAILABLE when the store refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/ingest.h"
#include "collector/writer.h"
#include "engine/call.h"
#include "engine/event_loop.h"

namespace engine {
class Stream;
}

namespace collector {

class RunCall : public engine::Call, public engine::EventLoop::Notifiable {
 public:
  ~RunCall() override;
  RunCall(const RunCall&) = delete;
  RunCall& operator=(const RunCall&) = delete;

  void OnMessage(std::string_view body, int64_t wireBytes) final;
  void OnHalfClose() final;
  void OnBadInput(engine::BadInput why, std::string_view detail) final;
  void OnClose(engine::Closure, uint32_t, std::string_view) final {}
  // The writer's news.
  void OnNotify() final;

 protected:
  // How the call names itself in what it says.
  struct Names {
    const char* call;     // "EndRun": in the log
    const char* message;  // "RunEnd": in refusals
    const char* storing;  // "store the outcome": what the store refused
  };
  // `cert`: the certname the call was sent with, if any. `takes`: the run
  // leaves the connection's set (its outcome is told once); otherwise it is
  // only looked at (its start is told while it runs, its outcome after).
  RunCall(engine::Stream& stream, IngestRouter& router, std::optional<std::string> cert, Names names, bool takes);

  // The message into the call's own; false when it is not one.
  virtual bool decode(std::string_view body) = 0;
  // The decoded message's run.
  virtual uint64_t run() const = 0;
  // Hands the decoded message to the writer for `run`, which this
  // connection served to `served.cert`; or refuses and returns null.
  virtual std::shared_ptr<OutcomeTicket> write(int64_t run, const IngestRouter::ServedRun& served) = 0;

  void refuse(int code, const std::string& desc, std::string_view reason);
  IngestRouter& router() const { return router_; }
  uint64_t tag() const { return tag_; }

 private:
  engine::Stream& stream_;
  IngestRouter& router_;
  const uint64_t tag_;
  const std::optional<std::string> cert_;
  const Names names_;
  const bool takes_;
  bool refused_ = false;
  bool decoded_ = false;
  std::shared_ptr<OutcomeTicket> stored_;
};

}  // namespace collector
