// The shipping rules of a run: every output line is stamped with the wall
// clock and queued on the one call; what goes wrong is told on standard
// error without ever holding the command up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/resumer.h"
#include "client/terminal.h"
#include "sys/result.h"
#include "transport/log_stream.h"

namespace client {

// Whether the server's answer `message` says that it received `lines`
// lines: "received 1 line", "received 5 lines".
bool SaysReceived(std::string_view message, uint64_t lines);

class Shipper {
 public:
  // Lines reported one by one before later failures are only counted: a
  // server that dies under a chatty command must not flood the terminal.
  static constexpr int kReportedFailures = 10;

  // The lines go on the run's current call (`link`, which may have none:
  // the connection was never made and nothing is shipped). What goes wrong
  // is told on `terminal`.
  Shipper(Resumer& link, Terminal& terminal) : link_(link), terminal_(terminal) {}

  // Whether another line may be taken from the command now.
  bool HasRoom() const { return link_.HasRoom(); }

  // Ships one line as the command printed it (no newline), from "stdout" or
  // "stderr". Lines are dropped without a word when no call can be had.
  void Ship(std::string_view text, std::string_view pipe);

  // Tells, once, that the call could not be opened.
  void NoteOpenFailure();
  // Tells what the connection had to say although it was made (a client
  // certificate the server asked for and did not get).
  void NoteConnection();

  // The command has ended: the end of the stream follows what is queued.
  void Close();
  // The call has ended, or there is none to wait for.
  bool Finished() const { return link_.Finished(); }
  // The closing lines: the count of failures not told one by one, then the
  // server's answer or why there is none.
  void Report();
  // After Report: the server answered, and its answer says that it received
  // every line shipped, and nothing went wrong on the way.
  bool Delivered() const { return delivered_; }

 private:
  Resumer& link_;
  Terminal& terminal_;
  bool openReported_ = false;
  // The server stopped reading and the call was given up: told once, then
  // the rest of the run is mirrored only.
  bool abandoned_ = false;
  int failures_ = 0;
  // Lines handed to the call, and whether anything went wrong beside a
  // failure to send one (the connection's notes).
  uint64_t shipped_ = 0;
  bool noted_ = false;
  bool delivered_ = false;
  sys::Status lastError_;
};

}  // namespace client
