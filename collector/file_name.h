// The file, inside the output directory, that holds one certname's lines.
#pragma once

#include <string>
#include <string_view>

namespace collector {

// A file name for `cert` that stays inside the directory whatever the peer
// sent: plain certnames (letters, digits, '.', '-', '_') keep their name and
// get ".log"; every other byte, and a leading dot, is written as %XX. The
// mapping is one-to-one, so one machine can never write into another's file.
// An empty certname maps to "@empty.log"; a name that would pass the file
// system's 255-byte limit is cut and told apart by a SHA-256 digest of the
// whole certname ("<prefix>~<digest>.log").
std::string SafeFileName(std::string_view cert);

}  // namespace collector
