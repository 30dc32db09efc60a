// One connection of the web view as cpp-httplib reads and writes it. Each
// request's head is read here first, whole, and checked (request_head.h)
// before the library reads it from what is kept here; what arrives past
// it stays for the library too.
//
// Reads wait at most ioTime each, and the reads of one request together at
// most requestTime, from when its head is waited for: a client that
// trickles a byte at a time is cut off, and a kept-alive connection's idle
// wait counts too.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <string_view>

#include "web/request_head.h"

typedef struct ssl_st SSL;

namespace web {

// A whole response that refuses a request: `status`, `reason` as its text
// body, and the connection closed.
std::string Refusal(int status, std::string_view reason);

class ConnStream : public httplib::Stream {
 public:
  using Duration = std::chrono::milliseconds;
  ConnStream(int fd, SSL* ssl, Duration requestTime, Duration ioTime)
      : fd_(fd), ssl_(ssl), requestTime_(requestTime), ioTime_(ioTime) {}

  // Waits for the next request's head: where it ends in Buffered(), a
  // refusal when it is too long, or neither when the connection ended or
  // the time ran out first.
  HeadEnd ReadHead();
  std::string_view Buffered() const { return std::string_view(in_).substr(taken_); }

  // Writes the refusal, then drops what the client still sends for a
  // moment, so that it reads the answer rather than a reset.
  void Refuse(int status, std::string_view reason);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override { name(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { name(false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  using Clock = std::chrono::steady_clock;
  bool fill();  // reads more into in_; false once the connection gave nothing in time
  void name(bool peer, std::string& ip, int& port) const;

  int fd_;
  SSL* ssl_;
  Duration requestTime_, ioTime_;
  Clock::time_point deadline_ = Clock::now() + requestTime_;
  std::string in_;  // read from the connection, from taken_ on not yet by the library
  size_t taken_ = 0;
};

}  // namespace web
