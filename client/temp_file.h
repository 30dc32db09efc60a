// An unlinked temporary file for output kept past a memory bound: nothing
// is left behind however the client ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace client {

// Opens a new read-write file in `dir` (empty: $TMPDIR, else /tmp) that has
// no name, or whose name is gone at once; returns its descriptor.
sys::Result<int> OpenTempFile(const std::string& dir);

// Writes all of `bytes` at offset `at`; `what` names the file in errors.
sys::Status WriteAt(int fd, std::string_view bytes, uint64_t at, std::string_view what);

// Reads exactly `n` bytes at offset `at` into buf.
sys::Status ReadAt(int fd, char* buf, size_t n, uint64_t at, std::string_view what);

}  // namespace client
