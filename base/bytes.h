// A fixed-size byte buffer that is not zero-filled when made.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace qg::base {

// Large buffers are filled from the network anyway; leaving them unwritten until then
// means a client that announces a big body and stalls costs address space, not memory.
class Bytes {
 public:
  Bytes() = default;
  static Bytes uninitialized(size_t n) {
    Bytes b;
    if (n > 0) b.data_.reset(new char[n]);
    b.size_ = n;
    return b;
  }
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

}  // namespace qg::base
