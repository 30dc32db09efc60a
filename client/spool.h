// The lines of a run that a collector may not have stored yet, kept so that
// a run can go on over a new connection (rpc/resume.h): the newest in memory
// up to a bound, older ones in an unlinked temporary file up to a bound, and
// past both the oldest are dropped (and counted). Lines are numbered from 1
// in the order they were kept; the numbers kept are always one unbroken
// range, Oldest() to Next() - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace client {

struct SpooledLine {
  uint64_t timestamp = 0;
  bool isStderr = false;
  std::string text;
};

class Spool {
 public:
  static constexpr size_t kMemoryBound = size_t{8} << 20;
  static constexpr uint64_t kFileBound = uint64_t{1} << 30;

  // The file goes into `dir`; empty: $TMPDIR, else /tmp. It is made only
  // when memory is full. A file that cannot be made or written keeps
  // nothing: what would have gone there is dropped as if it were full.
  explicit Spool(size_t memoryBound = kMemoryBound, uint64_t fileBound = kFileBound, std::string dir = {});
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Whether lines past the memory bound may go to the file (at first they
  // may): until a collector names the run there is nothing to resume, and a
  // server that never does must not cost the machine a file of the whole
  // output; past memory the oldest lines are then dropped.
  void AllowFile(bool allow) { fileAllowed_ = allow; }

  // Keeps the next line; returns its number.
  uint64_t Add(uint64_t timestamp, std::string_view text, bool isStderr);
  // The number the next line gets.
  uint64_t Next() const { return next_; }
  // The oldest number still kept; Next() when none is.
  uint64_t Oldest() const { return fileCount_ > 0 ? fileFront_ : memFront_; }
  // Lines dropped for want of room so far.
  uint64_t Dropped() const { return dropped_; }
  // Bytes kept in memory and in the file.
  size_t MemoryBytes() const { return memBytes_; }
  uint64_t FileBytes() const { return fileEnd_ - fileStart_; }

  // Lets go of every line numbered up to `seq` (stored elsewhere).
  void Release(uint64_t seq);
  // Line `seq` (Oldest() <= seq < Next()) into *out; false when it is not
  // kept or the file could not be read.
  bool Read(uint64_t seq, SpooledLine* out);

 private:
  struct Entry {
    uint64_t timestamp;
    bool isStderr;
    std::string text;
  };
  static constexpr size_t kEntryCost = sizeof(Entry);
  // A line in the file: timestamp (8), stream (1), length (4), text.
  static constexpr size_t kHeader = 13;

  void spillFront();
  void dropFileFront();
  void clearFile();
  // Writes the lines spilled since the last flush; on failure the file and
  // everything in it is given up.
  void flush();
  bool write(std::string_view bytes, uint64_t at);
  bool read(char* buf, size_t n, uint64_t at);
  bool readFile(char* buf, size_t n, uint64_t at);

  const size_t memoryBound_;
  const uint64_t fileBound_;
  const std::string dir_;
  uint64_t next_ = 1;
  uint64_t dropped_ = 0;

  // Memory holds the newest lines, memFront_ on.
  std::deque<Entry> memory_;
  uint64_t memFront_ = 1;
  size_t memBytes_ = 0;

  // The file holds fileCount_ lines before them, fileFront_ on, as a ring
  // of fileBound_ bytes: offsets count on and on, the place in the file is
  // the offset modulo the bound.
  int file_ = -1;
  bool fileAllowed_ = true;
  bool fileFailed_ = false;
  uint64_t fileFront_ = 1;
  uint64_t fileCount_ = 0;
  uint64_t fileStart_ = 0, fileEnd_ = 0;
  // Where the line after the last one read starts, for reading in order.
  uint64_t cursorSeq_ = 0, cursorAt_ = 0;
  // Lines spilled but not yet written: they go in one write from
  // pendingAt_, not two writes a line.
  std::string pending_;
  uint64_t pendingAt_ = 0;
  // File bytes read ahead from readAheadAt_: a resume reads the file line
  // by line, in order.
  std::string readAhead_;
  uint64_t readAheadAt_ = 0;
};

}  // namespace client
