// The netstring framing of an SCGI header block, as a decoder fed from a buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace qg::scgi {

// Decodes "<digits>:<payload>," from bytes handed to it in pieces. The driver feeds
// what it has; while the decoder wants payload it may instead read straight into
// room() and report filled(), so the payload is copied once.
class NetstringDecoder {
 public:
  enum class State { Length, Payload, Trailer, Done, Failed };

  // limit: the largest payload accepted, inclusive.
  explicit NetstringDecoder(int64_t limit) : limit_(limit) {}

  // Takes bytes from the front of `in` and returns how many it used; it stops using
  // bytes once it is Done or Failed, so nothing after the trailer is consumed.
  size_t feed(std::string_view in);

  State state() const { return state_; }

  // While in Payload: the part of the payload still to come.
  std::span<char> room() { return {payload_.data() + got_, payload_.size() - got_}; }
  void filled(size_t n);

  // The error to report when the stream ends in the current state.
  base::Error endOfStream() const;

  // Valid once Failed.
  const base::Error& error() const { return error_; }

  // Valid once Done.
  base::Bytes takePayload() { return std::move(payload_); }

 private:
  void failWith(std::string msg);
  void startPayload();

  int64_t limit_;
  State state_ = State::Length;
  int digits_ = 0;
  uint64_t length_ = 0;
  base::Bytes payload_;
  size_t got_ = 0;
  base::Error error_;
};

}  // namespace qg::scgi
