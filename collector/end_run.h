// One EndRun call: the client's word on how the command of a run it sent on
// this connection ended. Stored through the writer, answered with an empty
// message once stored; the hook hears of a failed command then.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/run_call.h"
#include "rpc/run_end.h"

namespace collector {

class EndRun : public RunCall {
 public:
  // `cert`: the certname the call was sent with, if any.
  EndRun(engine::Stream& stream, IngestRouter& router, std::optional<std::string> cert)
      : RunCall(stream, router, std::move(cert), {"EndRun", "RunEnd", "store the outcome"}, true) {}

 private:
  bool decode(std::string_view body) override { return rpc::DecodeRunEnd(body, &runEnd_); }
  uint64_t run() const override { return runEnd_.run; }
  std::shared_ptr<OutcomeTicket> write(int64_t run, const IngestRouter::ServedRun& served) override;

  rpc::RunEnd runEnd_;
};

}  // namespace collector
