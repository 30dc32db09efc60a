// Starting the gRPC server on the listen address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/server/options.h"
#include "sys/result.h"
#include <grpcpp/grpcpp.h>

namespace collector {

struct Listening {
  std::unique_ptr<grpc::Server> server;
  std::string address;  // as given, with the port that port 0 picked filled in
};

// Builds and starts the server with `service` on the address of `opts`, over
// TLS when it names a certificate, with the limits a service on a network
// needs: messages up to 4 MiB, a bounded number of streams and threads, and
// a memory quota for the runtime. The errors say why in the runtime's words
// when it gave any.
sys::Result<Listening> Listen(const Options& opts, grpc::Service* service);

// The largest message a peer may send.
constexpr int kMaxMessage = 4 << 20;

// Fails when the PEM key does not belong to the PEM certificate (the
// runtime would only fail at the first handshake, with no word why).
std::optional<sys::Error> CheckKeyPair(const std::string& certPem, const std::string& keyPem,
                                       const std::string& certFile, const std::string& keyFile);

// The address as the runtime takes it: ":PORT" listens on every interface.
std::string RuntimeAddress(const std::string& address);

// The address with its port replaced, for "host:0" style addresses.
std::string WithPort(const std::string& address, int port);

// Sends the runtime's log lines nowhere, keeping its errors until the next
// TakeRuntimeErrors so that a failed start can say why.
void CaptureRuntimeLog();
std::string TakeRuntimeErrors();

// A runtime error line shortened for a person: "bind: address already in
// use" rather than the nested details.
std::string RuntimeReason(std::string_view text);

}  // namespace collector
