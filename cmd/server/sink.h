// Where received lines go: standard output, or one file per certname in a
// directory. Every record is written whole, in one piece under a lock, so
// lines of concurrent streams never mix.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace server {

// The output of one stream, open for its lifetime.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // Writes one whole record (newline included).
  virtual absl::Status Write(std::string_view record) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual absl::StatusOr<std::unique_ptr<StreamOutput>> Open(std::string_view cert) = 0;
};

// Records on standard output.
std::unique_ptr<Sink> ConsoleSink();

// Records appended to DIR/SafeFileName(cert). Streams of one certname share
// one descriptor and its lock; the file is closed when its last stream ends.
class DirectorySink : public Sink {
 public:
  // Opens the directory, which must exist.
  static absl::StatusOr<std::unique_ptr<DirectorySink>> Create(const std::string& dir);
  ~DirectorySink() override;
  absl::StatusOr<std::unique_ptr<StreamOutput>> Open(std::string_view cert) override;

  struct File;

 private:
  explicit DirectorySink(int dirfd) : dirfd_(dirfd) {}
  void Release(const std::string& name);

  class Output;
  int dirfd_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<File>> open_;  // by file name, with users counted
};

}  // namespace server
