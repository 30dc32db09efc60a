#include "collector/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include "collector/file_name.h"
#include "diag/diag.h"
#include "sys/syserr.h"

namespace collector {

namespace {

class ConsoleOutput : public StreamOutput {
 public:
  sys::Status Write(std::string_view record) override {
    // One write under the standard-output lock that every writer shares.
    return diag::WriteWhole(1, record);
  }
};

class Console : public Sink {
 public:
  sys::Result<std::unique_ptr<StreamOutput>> Open(std::string_view) override {
    return std::unique_ptr<StreamOutput>(std::make_unique<ConsoleOutput>());
  }
};

}  // namespace

std::unique_ptr<Sink> ConsoleSink() { return std::make_unique<Console>(); }

struct DirectorySink::File {
  int fd = -1;
  int users = 0;
  std::mutex mu;  // held for each whole record, and while the file is swapped
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

class DirectorySink::Output : public StreamOutput {
 public:
  Output(DirectorySink* sink, std::string name, std::shared_ptr<File> file)
      : sink_(sink), name_(std::move(name)), file_(std::move(file)) {}
  ~Output() override { sink_->release(name_); }

  sys::Status Write(std::string_view record) override {
    std::lock_guard<std::mutex> hold(file_->mu);
    while (!record.empty()) {
      ssize_t n = sys::RetryEintr([&] { return ::write(file_->fd, record.data(), record.size()); });
      if (n < 0) return sys::ErrnoError("write " + name_, errno);
      record.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  DirectorySink* sink_;
  std::string name_;
  std::shared_ptr<File> file_;
};

sys::Result<std::unique_ptr<DirectorySink>> DirectorySink::Create(const std::string& dir) {
  int fd = sys::RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return sys::ErrnoError("open " + dir, errno);
  return std::unique_ptr<DirectorySink>(new DirectorySink(fd));
}

DirectorySink::~DirectorySink() { ::close(dirfd_); }

sys::Result<int> DirectorySink::openFile(const std::string& name) {
  // The name never holds a slash and is never "." or ".."; O_NOFOLLOW keeps
  // a symbolic link planted in the directory from leading elsewhere. The
  // lines are the machines' output: not for every local user to read.
  int fd = sys::RetryEintr(
      [&] { return ::openat(dirfd_, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640); });
  if (fd < 0) return sys::ErrnoError("open " + name, errno);
  return fd;
}

sys::Result<std::unique_ptr<StreamOutput>> DirectorySink::Open(std::string_view cert) {
  std::string name = SafeFileName(cert);
  std::lock_guard<std::mutex> hold(mu_);
  std::shared_ptr<File>& file = open_[name];
  if (!file) {
    auto fd = openFile(name);
    if (!fd.ok()) {
      open_.erase(name);
      return fd.error();
    }
    file = std::make_shared<File>();
    file->fd = *fd;
  }
  file->users++;
  return std::unique_ptr<StreamOutput>(std::make_unique<Output>(this, name, file));
}

sys::Status DirectorySink::Reopen() {
  std::lock_guard<std::mutex> hold(mu_);
  sys::Status first;
  for (auto& [name, file] : open_) {
    auto fd = openFile(name);
    if (!fd.ok()) {
      // Writing on into the moved file loses nothing.
      if (first.ok()) first = fd.error();
      continue;
    }
    std::lock_guard<std::mutex> swap(file->mu);
    ::close(file->fd);
    file->fd = *fd;
  }
  return first;
}

void DirectorySink::release(const std::string& name) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = open_.find(name);
  if (it != open_.end() && --it->second->users == 0) open_.erase(it);
}

}  // namespace collector
