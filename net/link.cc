#include "net/link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sys/syserr.h"

namespace net {
namespace {

// Bytes read per system call, and per Read at most, so that a peer that
// sends without pause cannot keep the caller from its other work.
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kReadBudget = 256 * 1024;

// Bytes waiting to be sent, consumed from the front without moving the rest
// on every partial send.
class OutBuffer {
 public:
  size_t size() const { return bytes_.size() - sent_; }
  std::string& raw() {
    compact();
    return bytes_;
  }
  // Sends as much as the socket takes; true when something moved.
  sys::Result<bool> Send(int fd) {
    bool moved = false;
    while (size() > 0) {
      const ssize_t n = send(fd, bytes_.data() + sent_, size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent_ += static_cast<size_t>(n);
        moved = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return sys::ErrnoError("write", n < 0 ? errno : EPIPE);
    }
    compact();
    return moved;
  }

 private:
  void compact() {
    if (sent_ == 0) return;
    bytes_.erase(0, sent_);
    sent_ = 0;
  }
  std::string bytes_;
  size_t sent_ = 0;
};

enum class Received { kData, kWouldBlock, kEnd };

// One recv into *out: what came, or why nothing did.
sys::Result<Received> receive(int fd, std::string* out) {
  const size_t at = out->size();
  out->resize(at + kReadChunk);
  ssize_t n;
  do {
    n = recv(fd, out->data() + at, kReadChunk, 0);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  out->resize(at + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n > 0) return Received::kData;
  if (n == 0) return Received::kEnd;
  if (err == EAGAIN || err == EWOULDBLOCK) return Received::kWouldBlock;
  return sys::ErrnoError("read", err);
}

// Link::Write for a link that gathers bytes in *into until Flush: what fits
// under the link's limit, after a flush when it is full already.
sys::Result<size_t> bufferedWrite(Link& link, std::string* into, std::string_view bytes) {
  if (link.Buffered() >= kLinkBufferLimit) {
    sys::Result<bool> f = link.Flush();
    if (!f.ok()) return f.error();
  }
  const size_t take = std::min(bytes.size(), kLinkBufferLimit - std::min(link.Buffered(), kLinkBufferLimit));
  into->append(bytes.substr(0, take));
  return take;
}

class PlainLink final : public Link {
 public:
  PlainLink(int fd, std::string received) : fd_(fd), received_(std::move(received)) {}
  ~PlainLink() override { close(fd_); }

  int Fd() const override { return fd_; }

  sys::Result<size_t> Write(std::string_view bytes) override { return bufferedWrite(*this, &out_.raw(), bytes); }

  size_t Buffered() const override { return out_.size(); }

  sys::Result<bool> Flush() override { return out_.Send(fd_); }

  sys::Result<bool> Read(std::string* out) override {
    out->append(received_);
    received_.clear();
    const size_t start = out->size();
    while (out->size() - start < kReadBudget) {
      sys::Result<Received> r = receive(fd_, out);
      if (!r.ok()) return r.error();
      if (*r == Received::kEnd) return false;
      if (*r == Received::kWouldBlock) break;
    }
    return true;
  }

  short Events() const override { return static_cast<short>(POLLIN | (Buffered() > 0 ? POLLOUT : 0)); }

 private:
  int fd_;
  std::string received_;
  OutBuffer out_;
};

class TlsLink final : public Link {
 public:
  TlsLink(int fd, std::unique_ptr<TlsSession> tls, std::string pending) : fd_(fd), tls_(std::move(tls)) {
    cipher_.raw() = std::move(pending);
  }
  ~TlsLink() override { close(fd_); }

  int Fd() const override { return fd_; }

  sys::Result<size_t> Write(std::string_view bytes) override { return bufferedWrite(*this, &plain_, bytes); }

  size_t Buffered() const override { return plain_.size() + cipher_.size(); }

  sys::Result<bool> Flush() override {
    if (!plain_.empty()) {
      // Encrypted in one go: records as large as TLS allows, not one per
      // small write.
      sys::Result<bool> e = tls_->Encrypt(plain_);
      if (!e.ok()) return sys::Error("tls: " + e.error().message());
      plain_.clear();
      tls_->TakeOutput(&cipher_.raw());
    }
    return cipher_.Send(fd_);
  }

  sys::Result<bool> Read(std::string* out) override {
    // Records that came with the end of the handshake are already inside.
    sys::Result<bool> open = decrypt(out);
    if (!open.ok() || !*open) return open;
    const size_t start = out->size();
    std::string cipher;
    while (out->size() - start < kReadBudget) {
      cipher.clear();
      sys::Result<Received> r = receive(fd_, &cipher);
      if (!r.ok()) return r.error();
      if (*r == Received::kEnd) return false;
      if (*r == Received::kWouldBlock) break;
      tls_->Feed(cipher);
      open = decrypt(out);
      if (!open.ok() || !*open) return open;
    }
    return true;
  }

  short Events() const override { return static_cast<short>(POLLIN | (Buffered() > 0 ? POLLOUT : 0)); }

 private:
  sys::Result<bool> decrypt(std::string* out) {
    sys::Result<bool> open = tls_->Decrypt(out);
    // Reading may make TLS answer (a key update, say).
    tls_->TakeOutput(&cipher_.raw());
    if (!open.ok()) return sys::Error("tls: " + open.error().message());
    return open;
  }

  int fd_;
  std::unique_ptr<TlsSession> tls_;
  std::string plain_;
  OutBuffer cipher_;
};

}  // namespace

std::unique_ptr<Link> NewPlainLink(int fd, std::string received) {
  return std::make_unique<PlainLink>(fd, std::move(received));
}

std::unique_ptr<Link> NewTlsLink(int fd, std::unique_ptr<TlsSession> tls, std::string pending) {
  return std::make_unique<TlsLink>(fd, std::move(tls), std::move(pending));
}

}  // namespace net
