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

#include "collector/run_call.h"
#include "rpc/run_start.h"

namespace collector {

class StartRun : public RunCall {
 public:
  // `cert`: the certname the call was sent with, if any. The run is looked
  // at, not taken: its outcome comes later on this connection.
  StartRun(engine::Stream& stream, IngestRouter& router, std::optional<std::string> cert)
      : RunCall(stream, router, std::move(cert), {"StartRun", "RunStart", "place the run in its job"}, false) {}

 private:
  bool decode(std::string_view body) override { return rpc::DecodeRunStart(body, &runStart_); }
  uint64_t run() const override { return runStart_.run; }
  std::shared_ptr<OutcomeTicket> write(int64_t run, const IngestRouter::ServedRun& served) override;

  rpc::RunStart runStart_;
};

}  // namespace collector
