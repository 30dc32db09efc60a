// One StartRun call: the client's word, while its run goes on, on the job
// the run belongs to and the command it runs. Taken only for a run this
// connection carries or carried, under the same certname; placed through
// the writer and answered with an empty message once stored. A second one
// for the same run is harmless: the run stays in the job it was placed in.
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
#include "rpc/run_start.h"

namespace engine {
class Stream;
}

namespace collector {

class StartRun : public engine::Call, public engine::EventLoop::Notifiable {
 public:
  // `cert`: the certname the call was sent with, if any.
  StartRun(engine::Stream& stream, IngestRouter& router, std::optional<std::string> cert);
  ~StartRun() override;
  StartRun(const StartRun&) = delete;
  StartRun& operator=(const StartRun&) = delete;

  void OnMessage(std::string_view body, int64_t wireBytes) override;
  void OnHalfClose() override;
  void OnBadInput(engine::BadInput why, std::string_view detail) override;
  void OnClose(engine::Closure, uint32_t, std::string_view) override {}
  // The writer's news.
  void OnNotify() override;

 private:
  void refuse(int code, const std::string& desc, std::string_view reason);

  engine::Stream& stream_;
  IngestRouter& router_;
  const uint64_t tag_;
  const std::optional<std::string> cert_;
  bool refused_ = false;
  std::optional<rpc::RunStart> runStart_;
  std::shared_ptr<OutcomeTicket> placed_;
};

}  // namespace collector
