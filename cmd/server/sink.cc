/*
 * Gives each stream an output that writes its records to standard output or to a file in one
 * directory. For the directory, Open finds or creates the File kept under the stream's file name,
 * counts a user and hands out an Output; destroying that Output calls Release, which drops the
 * entry with its last user. The sink's mutex guards the map and the counts, while each File's own
 * mutex covers writing. An Output keeps a plain pointer to its sink, so the sink must outlive it.
 */
#include "cmd/server/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include "cmd/server/file_name.h"
#include "diag/diag.h"
#include "sys/syserr.h"

namespace server {

namespace {

class ConsoleOutput : public StreamOutput {
 public:
  absl::Status Write(std::string_view record) override {
    // One write under the standard-output lock that every writer shares.
    int err = diag::WriteWhole(1, record);
    return err ? absl::UnknownError(sys::ErrnoError("write", err).message()) : absl::OkStatus();
  }
};

class Console : public Sink {
 public:
  absl::StatusOr<std::unique_ptr<StreamOutput>> Open(std::string_view) override {
    return std::make_unique<ConsoleOutput>();
  }
};

}  // namespace

std::unique_ptr<Sink> ConsoleSink() { return std::make_unique<Console>(); }

struct DirectorySink::File {
  int fd = -1;
  int users = 0;
  std::mutex mu;  // held for each whole record
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

class DirectorySink::Output : public StreamOutput {
 public:
  Output(DirectorySink* sink, std::string name, std::shared_ptr<File> file)
      : sink_(sink), name_(std::move(name)), file_(std::move(file)) {}
  // Release runs while file_ still holds its reference, so the last user's descriptor is closed
  // just after, when the members are destroyed and mu_ is free again.
  ~Output() override { sink_->Release(name_); }

  absl::Status Write(std::string_view record) override {
    std::lock_guard<std::mutex> hold(file_->mu);
    // write() may take only part of the record; the loop sends the rest under the same lock, so
    // another stream's record cannot land between the pieces.
    while (!record.empty()) {
      ssize_t n = sys::RetryEintr([&] { return ::write(file_->fd, record.data(), record.size()); });
      if (n < 0) return absl::UnknownError(sys::ErrnoError("write " + name_, errno).message());
      record.remove_prefix(static_cast<size_t>(n));
    }
    return absl::OkStatus();
  }

 private:
  DirectorySink* sink_;
  std::string name_;
  std::shared_ptr<File> file_;
};

absl::StatusOr<std::unique_ptr<DirectorySink>> DirectorySink::Create(const std::string& dir) {
  int fd = sys::RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return absl::UnknownError(sys::ErrnoError("open " + dir, errno).message());
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<DirectorySink>(new DirectorySink(fd));
}

DirectorySink::~DirectorySink() { ::close(dirfd_); }

absl::StatusOr<std::unique_ptr<StreamOutput>> DirectorySink::Open(std::string_view cert) {
  std::string name = SafeFileName(cert);
  std::lock_guard<std::mutex> hold(mu_);
  // operator[] adds an empty entry for a new name, which the failure path below has to remove
  // again.
  std::shared_ptr<File>& file = open_[name];
  if (!file) {
    // The name never holds a slash and is never "." or ".."; O_NOFOLLOW keeps
    // a symbolic link planted in the directory from leading elsewhere.
    int fd = sys::RetryEintr([&] {
      return ::openat(dirfd_, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                      0644);
    });
    if (fd < 0) {
      // Kept before the erase, which may change errno.
      int err = errno;
      open_.erase(name);
      return absl::UnknownError(sys::ErrnoError("open " + name, err).message());
    }
    file = std::make_shared<File>();
    file->fd = fd;
  }
  file->users++;
  return std::make_unique<Output>(this, name, file);
}

void DirectorySink::Release(const std::string& name) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = open_.find(name);
  if (it != open_.end() && --it->second->users == 0) open_.erase(it);
}

}  // namespace server
