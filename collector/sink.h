// Where received lines are shown besides the store: standard output, or one
// file per certname in a directory. Every record is written whole, in one
// piece under a lock, so lines of concurrent streams never mix.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace collector {

// The output of one stream, open for its lifetime.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // Writes one whole record (newline included); the error, if any.
  virtual sys::Status Write(std::string_view record) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual sys::Result<std::unique_ptr<StreamOutput>> Open(std::string_view cert) = 0;
  // Reopens the files by name, after they were moved away (log rotation).
  virtual sys::Status Reopen() { return {}; }
};

// Records on standard output.
std::unique_ptr<Sink> ConsoleSink();

// Records appended to DIR/SafeFileName(cert), created with mode 0640. Streams
// of one certname share one descriptor and its lock; the file is closed when
// its last stream ends.
class DirectorySink : public Sink {
 public:
  // Opens the directory, which must exist.
  static sys::Result<std::unique_ptr<DirectorySink>> Create(const std::string& dir);
  ~DirectorySink() override;
  sys::Result<std::unique_ptr<StreamOutput>> Open(std::string_view cert) override;
  sys::Status Reopen() override;

  struct File;

 private:
  explicit DirectorySink(int dirfd) : dirfd_(dirfd) {}
  void release(const std::string& name);
  sys::Result<int> openFile(const std::string& name);

  class Output;
  int dirfd_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<File>> open_;  // by file name, with users counted
};

}  // namespace collector
