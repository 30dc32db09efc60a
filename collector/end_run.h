// One EndRun call: the client's word on how the command of a run it sent on
// this connection ended. Stored through the writer, answered with an empty
// message once stored; the hook hears of a failed command then.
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
#include "rpc/run_end.h"

namespace engine {
class Stream;
}

namespace collector {

class EndRun : public engine::Call, public engine::EventLoop::Notifiable {
 public:
  // `cert`: the certname the call was sent with, if any.
  EndRun(engine::Stream& stream, IngestRouter& router, std::optional<std::string> cert);
  ~EndRun() override;
  EndRun(const EndRun&) = delete;
  EndRun& operator=(const EndRun&) = delete;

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
  std::optional<rpc::RunEnd> runEnd_;
  std::shared_ptr<OutcomeTicket> outcome_;
};

}  // namespace collector
