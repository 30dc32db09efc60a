// Splits the bytes of a gRPC stream's DATA into its length-prefixed
// messages (a flag byte, then the length as 4 bytes big-endian), however the
// bytes were cut into frames. A message that arrives whole within one piece
// is handed out where it lies; only one cut across pieces is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rpc {

class Deframer {
 public:
  enum class Step {
    kNeedMore,    // every byte given is taken; no message completed
    kMessage,     // *message holds the next one
    kCompressed,  // a flag byte other than 0 (Flag() tells which): no compression was agreed
    kTooLarge,    // the length prefix is over the limit
  };

  struct Message {
    std::string_view body;  // valid until the next call
    size_t wireBytes = 0;   // prefix and body
    size_t earlier = 0;     // of those, bytes that came before this call's piece
  };

  explicit Deframer(size_t maxMessage) : max_(maxMessage) {}

  // Takes bytes from the front of *data up to the end of the next message.
  // After an error nothing more is taken: every later call gives the same
  // error, until Reset.
  Step Next(std::string_view* data, Message* message);

  // Inside a message: some of its bytes came, not all.
  bool Midway() const { return headHave_ > 0; }
  // Bytes of the message in progress held so far (prefix included).
  size_t Held() const { return handedOut_ ? 0 : headHave_ + body_.size(); }
  // The announced body length of the message in progress, once its prefix
  // is complete; else 0.
  uint32_t Announced() const { return headHave_ == kHead ? length_ : 0; }
  // The flag byte of the message in progress, once its prefix is complete
  // (the one refused after kCompressed); else 0. A client words a set
  // compression bit apart from a flag no version of gRPC defines.
  uint8_t Flag() const { return headHave_ == kHead ? head_[0] : 0; }
  // Drops the message in progress and any error.
  void Reset();

 private:
  static constexpr size_t kHead = 5;

  const size_t max_;
  uint8_t head_[kHead] = {};
  size_t headHave_ = 0;
  uint32_t length_ = 0;
  std::string body_;        // of a message cut across pieces
  bool handedOut_ = false;  // body_ was handed out: emptied at the next call
  Step error_ = Step::kNeedMore;
};

}  // namespace rpc
