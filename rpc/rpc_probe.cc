// A test tool: drives one LogStream the way the log sender does, with lines
// from standard input, over a plaintext channel to the target given.
//
//   rpc_probe TARGET [--cert=TEXT] [--pipe=NAME] [--timestamp=N]
//             [--stall-ms=N] [--answer-ms=N] [--no-coalesce]
//             [--channel-arg=NAME=INT]...
//
// Each line of standard input (any bytes, without its newline) becomes one
// LogLine. The results are printed on standard error in the sender's words.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "rpc/channel_args.h"
#include "rpc/log_stream.h"
#include "rpc/quiet.h"
#include "rpc/render.h"

namespace {

void say(const std::string& text) {
  std::string line = text + "\n";
  // Whole line in one write, as the client's diagnostic writer does.
  if (write(2, line.data(), line.size()) < 0) std::perror("write");
}

bool flag(const char* arg, const char* name, std::string* value) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  rpc::SilenceRuntimeLogs();
  if (argc < 2) {
    say("usage: rpc_probe TARGET [--cert=TEXT] [--pipe=NAME] [--timestamp=N] [--stall-ms=N] [--answer-ms=N] "
        "[--no-coalesce]");
    return 2;
  }
  std::string target = argv[1], cert, pipe = "stdout", v;
  long long timestamp = -1;
  rpc::StreamLimits limits;
  grpc::ChannelArguments args = rpc::StreamChannelArguments();
  for (int i = 2; i < argc; ++i) {
    if (flag(argv[i], "--cert", &v)) cert = v;
    else if (flag(argv[i], "--pipe", &v)) pipe = v;
    else if (flag(argv[i], "--timestamp", &v)) timestamp = std::atoll(v.c_str());
    else if (flag(argv[i], "--stall-ms", &v)) limits.send_stall = std::chrono::milliseconds(std::atoll(v.c_str()));
    else if (flag(argv[i], "--answer-ms", &v)) limits.answer_wait = std::chrono::milliseconds(std::atoll(v.c_str()));
    else if (std::strcmp(argv[i], "--no-coalesce") == 0) limits.coalesce_writes = false;
    else if (flag(argv[i], "--channel-arg", &v) && v.find('=') != std::string::npos)
      args.SetInt(v.substr(0, v.find('=')), std::atoi(v.c_str() + v.find('=') + 1));
    else {
      say(std::string("rpc_probe: unknown argument ") + argv[i]);
      return 2;
    }
  }
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  rpc::CallError error = rpc::CallError::Eof();
  auto stream = rpc::LogStream::SendLog(channel, cert, &error, limits);
  if (!stream) {
    say("Failed to initialize log stream: " + error.Text());
    // Like the sender: take every line and drop it.
    std::string discard;
    while (std::getline(std::cin, discard)) {
    }
    return 0;
  }
  std::string text;
  while (std::getline(std::cin, text)) {
    LogLine line;
    line.set_timestamp(timestamp >= 0 ? static_cast<uint64_t>(timestamp)
                                      : static_cast<uint64_t>(std::time(nullptr)));
    line.set_line(text);
    line.set_pipe(pipe);
    if (auto err = stream->Send(line)) say("Failed to send log line (" + rpc::String(&line) + "): " + err->Text());
  }
  ReceiveResponse resp;
  if (auto err = stream->CloseAndRecv(&resp))
    say("Failed to close log stream: " + err->Text());
  else
    say("Resp: " + rpc::String(&resp));
  return 0;
}
