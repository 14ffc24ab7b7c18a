/*
 * Parses a netstring as a state machine: length digits, payload, closing comma. Input arrives
 * through feed(), or the caller writes into the payload buffer and reports it with filled(); both
 * advance got_, so one payload can arrive partly each way. Done and Failed are final, and feed()
 * uses no more bytes in either.
 */
#include "scgi/netstring.h"

#include <algorithm>
#include <cstring>

#include "base/quote.h"

namespace qg::scgi {

// More than 10 digits are refused only at the 12th: 11 always fit in 64 bits.
constexpr int kMaxDigits = 11;

void NetstringDecoder::failWith(std::string msg) {
  state_ = State::Failed;
  error_ = base::Error{std::move(msg)};
}

void NetstringDecoder::startPayload() {
  if (digits_ == 0) return failWith("empty netstring length");
  // At most 11 digits get here, so the cast cannot turn negative. Checking before the allocation
  // keeps an oversized length from reserving memory.
  if (int64_t(length_) > limit_) return failWith("netstring payload too large");
  payload_ = base::Bytes::mappedIfLarge(size_t(length_));
  // A zero length, as in "0:,", skips Payload, so that state always has bytes outstanding.
  state_ = length_ == 0 ? State::Trailer : State::Payload;
}

size_t NetstringDecoder::feed(std::string_view in) {
  size_t used = 0;
  while (used < in.size()) {
    switch (state_) {
      case State::Length: {
        unsigned char c = in[used++];
        if (c == ':') {
          startPayload();
        } else if (c < '0' || c > '9') {
          failWith("invalid netstring length byte: " + base::quoteByte(c));
        } else if (digits_ == kMaxDigits) {
          failWith("netstring length too long");
        } else {
          length_ = length_ * 10 + (c - '0');
          ++digits_;
        }
        break;
      }
      case State::Payload: {
        size_t n = std::min(in.size() - used, payload_.size() - got_);
        std::memcpy(payload_.data() + got_, in.data() + used, n);
        used += n;
        filled(n);
        break;
      }
      case State::Trailer:
        if (in[used++] == ',')
          state_ = State::Done;
        else
          failWith("missing netstring trailer comma");
        break;
      case State::Done:
      case State::Failed:
        return used;
    }
  }
  return used;
}

void NetstringDecoder::filled(size_t n) {
  got_ += n;
  if (state_ == State::Payload && got_ == payload_.size()) state_ = State::Trailer;
}

base::Error NetstringDecoder::endOfStream() const {
  // Only a payload cut short after its first byte is "unexpected EOF"; an end in the length,
  // before the payload or at the comma is plain "EOF".
  if (state_ == State::Payload && got_ > 0) return {"unexpected EOF"};
  return {"EOF"};
}

}  // namespace qg::scgi
