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

// The hash of a name that places it in a parsed block's table. Blocks use a seeded one
// of their own (see parseSCGIHeaders); tests pass others to force collisions.
using NameHash = uint64_t (*)(std::string_view name);

// A parsed header block: the block itself, and an index of where each name starts in
// it. Parsing places the names in a hash table, which tells a duplicate and finds a
// name at a cost per pair that does not grow with the block; the pairs come out in
// ascending byte order of the names (a proper prefix first), sorted when first asked
// for, so a request refused before it is forwarded never pays for the order. Names
// are unique and case-sensitive. A slot is 4 bytes and the table has one and a half to
// three a pair; sorted, an index entry is 4 bytes a pair. So a block of the tiniest
// pairs costs three to five times its size while it is being parsed, about twice
// once sorted, and never a map node for each pair.
//
// Ordering the pairs changes the index, so a Headers is for one thread at a time, as a
// request is.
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

  // The pairs in ascending byte order of names. Either end sorts them first: a range
  // may be taken end first.
  Iterator begin() const {
    if (!sorted_) sortNames();
    return {this, names_.data()};
  }
  Iterator end() const {
    if (!sorted_) sortNames();
    return {this, names_.data() + names_.size()};
  }
  size_t size() const { return size_; }
  // Orders the pairs now and gives the table back, for a request that will be
  // forwarded (and so ordered anyway) but has its body still to come.
  void order() {
    if (!sorted_) sortNames();
  }
  // The bytes of all pairs on the wire, each name NUL value NUL.
  size_t wireSize() const { return block_.size(); }

  std::optional<std::string_view> find(std::string_view name) const;
  // For a name the block must hold (CONTENT_LENGTH, SCGI); empty when absent.
  std::string_view at(std::string_view name) const { return find(name).value_or(""); }

  // The pairs are the same, whatever blocks they came from.
  bool operator==(const Headers& o) const;

 private:
  using Offsets = std::vector<uint32_t, base::ReturnedAllocator<uint32_t>>;
  template <class Hash>
  friend base::Result<Headers> parseWith(base::Bytes payload, Hash hash, NameHash stored);
  Header pairAt(uint32_t nameAt) const;
  // Fills names_ from the table, in name order, and drops the table.
  void sortNames() const;

  base::Bytes block_;
  size_t size_ = 0;
  // Offsets into block_ in ascending byte order of the names, once sorted; a block is at
  // most 4 GiB.
  mutable Offsets names_;
  mutable bool sorted_ = false;
  // Until then, open addressing over the names, a power of two slots long, 0 when free.
  // A slot is its name's offset plus one in the low offsetBits_ bits, and above them
  // as many high bits of the name's hash as are left: a name that merely shares a
  // first slot with another is told apart without reading either.
  mutable Offsets slots_;
  int offsetBits_ = 32;
  NameHash hash_ = nullptr;
};

// name NUL value NUL ..., ending in NUL, with CONTENT_LENGTH (non-empty) and SCGI "1".
// The result keeps the payload, and so does not copy the pairs out of it.
[[nodiscard]] base::Result<Headers> parseSCGIHeaders(base::Bytes payload);
// The same for a block held elsewhere, which is copied.
[[nodiscard]] base::Result<Headers> parseSCGIHeaders(std::string_view payload);
// The same with the names placed by `hash`: whatever it is, the result is the same.
[[nodiscard]] base::Result<Headers> parseSCGIHeaders(base::Bytes payload, NameHash hash);
// The hash blocks use: seeded once per process, so which names collide cannot be
// worked out from outside.
uint64_t seededNameHash(std::string_view name);

// An optional sign and decimal digits, not negative and at most limit.
[[nodiscard]] base::Result<int64_t> parseContentLength(std::string_view s, int64_t limit);

}  // namespace qg::scgi
