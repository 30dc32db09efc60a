// The connected byte stream to the server: a TCP or Unix socket, or TLS over
// one. Non-blocking throughout: the caller's poll loop watches Fd() for
// Events() and calls Read and Flush when the socket is ready.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/tls.h"
#include "sys/result.h"

namespace net {

// The most a link holds of bytes taken but not yet on the socket. Small, so
// that what the peer has not read stays in the caller's hands (and under its
// flow control) rather than piling up here.
constexpr size_t kLinkBufferLimit = 32 * 1024;

class Link {
 public:
  virtual ~Link() = default;
  virtual int Fd() const = 0;
  // Takes up to bytes.size() bytes for the peer and returns how many it took:
  // 0 when its own buffer of bytes not yet on the socket is full, an Error
  // when the connection failed. Bytes wait in the buffer until Flush (Write
  // itself flushes only to make room), so that a burst of small writes goes
  // out in few system calls: call Flush after a burst.
  virtual sys::Result<size_t> Write(std::string_view bytes) = 0;
  // Bytes taken but not yet written to the socket.
  virtual size_t Buffered() const = 0;
  // Pushes buffered bytes to the socket as far as it takes them (call after
  // writing, and on POLLOUT); true when something moved.
  virtual sys::Result<bool> Flush() = 0;
  // Appends what the peer sent (plaintext) to *out; false at the end of the
  // peer's stream (after appending what came before it); Error on failure.
  // Never blocks.
  virtual sys::Result<bool> Read(std::string* out) = 0;
  // Events to poll for: POLLIN, plus POLLOUT while Buffered() > 0 (which
  // includes what TLS itself has to send).
  virtual short Events() const = 0;
};

// A link over a connected non-blocking socket, which it owns. `received`:
// bytes of the peer's stream already read off the socket, handed out by the
// first Read.
std::unique_ptr<Link> NewPlainLink(int fd, std::string received);

// A TLS link over a connected non-blocking socket whose handshake is done.
// `pending`: ciphertext still to be sent.
std::unique_ptr<Link> NewTlsLink(int fd, std::unique_ptr<TlsSession> tls, std::string pending);

}  // namespace net
