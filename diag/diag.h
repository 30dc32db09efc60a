// The one writer of diagnostic lines on standard error.
//
// Line writes them bare: the text alone, no date, level or program name (the
// client's lines are so). Report puts the program's name in front, once main
// has set one (the collector's lines are so). A newline is added only when
// the text lacks one. Each line goes out in one write under a lock shared
// with everything else that writes whole lines to standard error (the
// mirrored standard error of the command), so lines never mix.
#pragma once

#include <string_view>

#include "sys/result.h"

namespace diag {

// Writes one diagnostic line.
void Line(std::string_view text);

// Names the program whose lines Report writes: they begin "NAME: ". Called
// by main at start, before any thread runs; until then Report writes bare
// lines as Line does.
void SetProgram(std::string_view name);

// Writes one diagnostic line with the program's name in front:
// "morvix-server: listening on 127.0.0.1:50051".
void Report(std::string_view text);

// Writes one diagnostic line, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view text);

// Writes bytes as they are to the given descriptor (1 or 2) under that
// stream's lock, repeating on short writes and EINTR; the error is that of
// the failed write ("write: broken pipe"). For writers of whole lines other
// than diagnostics.
sys::Status WriteWhole(int fd, std::string_view bytes);

}  // namespace diag
