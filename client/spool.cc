#include "client/spool.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/temp_file.h"

namespace client {
namespace {

constexpr std::string_view kWhat = "kept log lines";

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
  // soon still wants; the older ones make room by going to the file.
  while (memBytes_ > memoryBound_ && !memory_.empty()) spillFront();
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
  if (!write(std::string_view(header, kHeader), fileEnd_) || !write(e.text, fileEnd_ + kHeader)) {
    fileFailed_ = true;
    dropped_ += fileCount_ + 1;
    clearFile();
    fileFront_ = memFront_;
    return;
  }
  fileEnd_ += size;
  ++fileCount_;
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
