// The SCGI headers of a request: parsing a client's header block, and CONTENT_LENGTH.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace qg::scgi {

// One pair; both sides are byte strings.
struct Header {
  std::string_view name, value;
  bool operator==(const Header&) const = default;
};

// A parsed header block: the block itself, and where each name starts in it, in
// ascending byte order of the names (a proper prefix first). Names are unique and
// case-sensitive. An index entry is 4 bytes, so a block of the tiniest pairs costs
// about twice its size, not a map node for each pair.
class Headers {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Header;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Header;

    Iterator() = default;
    Header operator*() const { return h_->pairAt(*at_); }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    friend class Headers;
    Iterator(const Headers* h, const uint32_t* at) : h_(h), at_(at) {}
    const Headers* h_ = nullptr;
    const uint32_t* at_ = nullptr;
  };
  using const_iterator = Iterator;
  using value_type = Header;

  Headers() = default;

  // The pairs in ascending byte order of names.
  Iterator begin() const { return {this, names_.data()}; }
  Iterator end() const { return {this, names_.data() + names_.size()}; }
  size_t size() const { return names_.size(); }
  // The bytes of all pairs on the wire, each name NUL value NUL.
  size_t wireSize() const { return block_.size(); }

  std::optional<std::string_view> find(std::string_view name) const;
  // For a name the block must hold (CONTENT_LENGTH, SCGI); empty when absent.
  std::string_view at(std::string_view name) const { return find(name).value_or(""); }

  // The pairs are the same, whatever blocks they came from.
  bool operator==(const Headers& o) const;

 private:
  friend base::Result<Headers> parseSCGIHeaders(base::Bytes payload);
  Header pairAt(uint32_t nameAt) const;

  base::Bytes block_;
  // Offsets into block_; a block is at most 4 GiB.
  std::vector<uint32_t, base::ReturnedAllocator<uint32_t>> names_;
};

// name NUL value NUL ..., ending in NUL, with CONTENT_LENGTH (non-empty) and SCGI "1".
// The result keeps the payload, and so does not copy the pairs out of it.
[[nodiscard]] base::Result<Headers> parseSCGIHeaders(base::Bytes payload);
// The same for a block held elsewhere, which is copied.
[[nodiscard]] base::Result<Headers> parseSCGIHeaders(std::string_view payload);

// An optional sign and decimal digits, not negative and at most limit.
[[nodiscard]] base::Result<int64_t> parseContentLength(std::string_view s, int64_t limit);

}  // namespace qg::scgi
