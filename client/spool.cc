#include "client/spool.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/temp_file.h"

namespace client {
namespace {

constexpr std::string_view kWhat = "kept log lines";
// Spilled lines are written in pieces of about this size.
constexpr size_t kWriteChunk = size_t{256} << 10;
// And read back in pieces of this size.
constexpr size_t kReadChunk = size_t{64} << 10;

}  // namespace

Spool::Spool(size_t memoryBound, uint64_t fileBound, std::string dir)
    : memoryBound_(memoryBound), fileBound_(fileBound), dir_(std::move(dir)) {}

Spool::~Spool() {
  if (file_ >= 0) ::close(file_);
}

uint64_t Spool::Add(uint64_t timestamp, std::string_view text, bool isStderr) {
  if (memory_.empty() && fileCount_ == 0) {
    memFront_ = next_;
    fileFront_ = next_;
  }
  memory_.push_back(Entry{timestamp, isStderr, std::string(text)});
  memBytes_ += text.size() + kEntryCost;
  // Memory keeps the newest lines, the ones a collector that comes back
  // soon still wants; the older ones make room by going to the file, an
  // eighth of memory at a time so that a chatty command costs a write per
  // many lines rather than one a line. Lines that cannot go there are
  // dropped, and only as many as make room.
  if (memBytes_ > memoryBound_) {
    const bool toFile = fileAllowed_ && !fileFailed_;
    const size_t target = toFile ? memoryBound_ - memoryBound_ / 8 : memoryBound_;
    while (memBytes_ > target && !memory_.empty()) spillFront();
    flush();
  }
  return next_++;
}

void Spool::spillFront() {
  Entry e = std::move(memory_.front());
  memory_.pop_front();
  memBytes_ -= e.text.size() + kEntryCost;
  const uint64_t seq = memFront_++;
  const uint64_t size = kHeader + e.text.size();
  if (!fileAllowed_ || fileFailed_ || size > fileBound_ || e.text.size() > UINT32_MAX) {
    // Nothing older than a line that is dropped may stay: the lines kept
    // are one unbroken range.
    dropped_ += fileCount_ + 1;
    clearFile();
    fileFront_ = memFront_;
    return;
  }
  while (fileCount_ > 0 && fileEnd_ - fileStart_ + size > fileBound_) dropFileFront();
  if (file_ < 0) {
    sys::Result<int> fd = OpenTempFile(dir_);
    if (!fd.ok()) {
      fileFailed_ = true;
      dropped_ += fileCount_ + 1;
      clearFile();
      fileFront_ = memFront_;
      return;
    }
    file_ = *fd;
  }
  if (fileCount_ == 0) fileFront_ = seq;
  char header[kHeader];
  const uint32_t length = static_cast<uint32_t>(e.text.size());
  header[8] = e.isStderr ? 1 : 0;
  std::memcpy(header, &e.timestamp, 8);
  std::memcpy(header + 9, &length, 4);
  if (pending_.empty()) pendingAt_ = fileEnd_;
  pending_.append(header, kHeader).append(e.text);
  fileEnd_ += size;
  ++fileCount_;
  if (pending_.size() >= kWriteChunk) flush();
}

void Spool::flush() {
  if (pending_.empty()) return;
  // Nothing pending is dropped from the front before this: dropping reads
  // the front line's header, which flushes first.
  const bool ok = write(pending_, pendingAt_);
  pending_.clear();
  if (!ok) {
    fileFailed_ = true;
    dropped_ += fileCount_;
    clearFile();
    fileFront_ = memFront_;
  }
}

void Spool::dropFileFront() {
  char header[kHeader];
  uint32_t length = 0;
  if (!read(header, kHeader, fileStart_)) {
    dropped_ += fileCount_;
    clearFile();
    fileFront_ = memFront_;
    return;
  }
  std::memcpy(&length, header + 9, 4);
  fileStart_ += kHeader + length;
  ++fileFront_;
  --fileCount_;
  ++dropped_;
  if (fileCount_ == 0) clearFile();
}

void Spool::clearFile() {
  fileCount_ = 0;
  fileStart_ = fileEnd_ = 0;
  cursorSeq_ = 0;
  // Offsets start again from 0: nothing pending or read ahead is valid.
  pending_.clear();
  readAhead_.clear();
}

void Spool::Release(uint64_t seq) {
  while (fileCount_ > 0 && fileFront_ <= seq) {
    if (seq >= fileFront_ + fileCount_ - 1) {
      fileFront_ += fileCount_;
      clearFile();
      break;
    }
    // Only the first lines of the file go: step over them.
    char header[kHeader];
    uint32_t length = 0;
    if (!read(header, kHeader, fileStart_)) {
      // The rest of the file is lost with it.
      dropped_ += fileFront_ + fileCount_ - 1 - seq;
      fileFront_ += fileCount_;
      clearFile();
      break;
    }
    std::memcpy(&length, header + 9, 4);
    fileStart_ += kHeader + length;
    ++fileFront_;
    --fileCount_;
  }
  while (!memory_.empty() && memFront_ <= seq) {
    memBytes_ -= memory_.front().text.size() + kEntryCost;
    memory_.pop_front();
    ++memFront_;
  }
  if (memory_.empty() && fileCount_ == 0) memFront_ = fileFront_ = next_;
}

bool Spool::Read(uint64_t seq, SpooledLine* out) {
  if (seq < Oldest() || seq >= next_) return false;
  if (seq >= memFront_) {
    const Entry& e = memory_[seq - memFront_];
    out->timestamp = e.timestamp;
    out->isStderr = e.isStderr;
    out->text = e.text;
    return true;
  }
  // Mostly read in order: go on from the last one; else walk from the front.
  uint64_t at = fileStart_, n = fileFront_;
  if (cursorSeq_ != 0 && cursorSeq_ >= fileFront_ && cursorSeq_ <= seq && cursorAt_ >= fileStart_) {
    at = cursorAt_;
    n = cursorSeq_;
  }
  char header[kHeader];
  uint32_t length = 0;
  for (;; ++n) {
    if (!read(header, kHeader, at)) return false;
    std::memcpy(&length, header + 9, 4);
    if (n == seq) break;
    at += kHeader + length;
  }
  out->text.resize(length);
  if (!read(out->text.data(), length, at + kHeader)) return false;
  std::memcpy(&out->timestamp, header, 8);
  out->isStderr = header[8] != 0;
  cursorSeq_ = seq + 1;
  cursorAt_ = at + kHeader + length;
  return true;
}

bool Spool::write(std::string_view bytes, uint64_t at) {
  // The ring's end may split a write in two.
  while (!bytes.empty()) {
    const uint64_t pos = at % fileBound_;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), fileBound_ - pos));
    if (!WriteAt(file_, bytes.substr(0, n), pos, kWhat).ok()) return false;
    bytes.remove_prefix(n);
    at += n;
  }
  return true;
}

bool Spool::read(char* buf, size_t n, uint64_t at) {
  if (file_ < 0) return false;
  if (!pending_.empty()) {
    flush();
    if (fileCount_ == 0) return false;
  }
  if (at >= readAheadAt_ && at + n <= readAheadAt_ + readAhead_.size()) {
    std::memcpy(buf, readAhead_.data() + (at - readAheadAt_), n);
    return true;
  }
  if (n >= kReadChunk) return readFile(buf, n, at);
  // Written bytes at an offset never change until the file is cleared, so
  // what is read ahead stays good.
  const uint64_t written = fileEnd_ > at ? fileEnd_ - at : 0;
  const size_t k = static_cast<size_t>(std::max<uint64_t>(n, std::min<uint64_t>(kReadChunk, written)));
  readAhead_.resize(k);
  if (!readFile(readAhead_.data(), k, at)) {
    readAhead_.clear();
    return false;
  }
  readAheadAt_ = at;
  std::memcpy(buf, readAhead_.data(), n);
  return true;
}

bool Spool::readFile(char* buf, size_t n, uint64_t at) {
  while (n > 0) {
    const uint64_t pos = at % fileBound_;
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, fileBound_ - pos));
    if (!ReadAt(file_, buf, k, pos, kWhat).ok()) return false;
    buf += k;
    n -= k;
    at += k;
  }
  return true;
}

}  // namespace client
