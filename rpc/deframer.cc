/*
 * Extracts at most one message per call, by two routes. A message lying whole at the front of the
 * piece becomes a view without passing through head_; anything else takes a resumable route that
 * gathers the prefix in head_, then the body, across calls. Callers repeat Next on a piece while
 * it returns kMessage.
 */
#include "rpc/deframer.h"

#include <algorithm>
#include <cstring>

namespace rpc {

void Deframer::Reset() {
  headHave_ = 0;
  length_ = 0;
  std::string().swap(body_);
  error_ = Step::kNeedMore;
}

Deframer::Step Deframer::Next(std::string_view* data, Message* message) {
  if (handedOut_) {
    handedOut_ = false;
    // A large message's room goes back; a small one's is kept for the next.
    if (body_.capacity() > 64 * 1024)
      std::string().swap(body_);
    else
      body_.clear();
  }
  if (error_ != Step::kNeedMore) return error_;
  if (headHave_ == 0 && data->size() >= kHead) {
    // The usual case: a whole prefix at the front, read where it lies.
    const auto* p = reinterpret_cast<const uint8_t*>(data->data());
    const uint32_t length = static_cast<uint32_t>(p[1]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
                            static_cast<uint32_t>(p[3]) << 8 | static_cast<uint32_t>(p[4]);
    // The size check above keeps the subtraction from wrapping. A bad flag or length falls through
    // to the code below, which keeps the prefix for Flag() and makes the error stick.
    if (p[0] == 0 && length <= max_ && data->size() - kHead >= length) {
      message->body = data->substr(kHead, length);
      message->wireBytes = kHead + length;
      message->earlier = 0;
      data->remove_prefix(kHead + length);
      return Step::kMessage;
    }
  }
  // What of the message in progress came before this piece.
  const size_t earlier = Held();
  if (headHave_ < kHead) {
    size_t n = std::min(kHead - headHave_, data->size());
    std::memcpy(head_ + headHave_, data->data(), n);
    headHave_ += n;
    data->remove_prefix(n);
    if (headHave_ < kHead) return Step::kNeedMore;
    length_ = static_cast<uint32_t>(head_[1]) << 24 | static_cast<uint32_t>(head_[2]) << 16 |
              static_cast<uint32_t>(head_[3]) << 8 | static_cast<uint32_t>(head_[4]);
    if (head_[0] != 0) return error_ = Step::kCompressed;
    if (length_ > max_) return error_ = Step::kTooLarge;
  }
  const size_t want = length_ - body_.size();
  const size_t n = std::min(want, data->size());
  // When the cut falls right after the prefix, as 5 bytes and then "hello", the body is whole here
  // and needs no copy. An empty message also ends here, with want 0.
  if (body_.empty() && n == want) {
    message->body = data->substr(0, n);
  } else {
    body_.append(data->data(), n);
    if (body_.size() < length_) {
      data->remove_prefix(n);
      return Step::kNeedMore;
    }
    message->body = body_;
    handedOut_ = true;
  }
  data->remove_prefix(n);
  message->wireBytes = kHead + length_;
  message->earlier = earlier;
  // body_ can't be cleared here as well, since message->body may point into it.
  headHave_ = 0;
  length_ = 0;
  return Step::kMessage;
}

}  // namespace rpc
