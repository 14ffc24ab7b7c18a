#include "scgi/headers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstring>
#include <random>

#include "base/quote.h"

namespace qg::scgi {

namespace {

uint64_t freshSeed() {
  std::random_device random;
  return uint64_t(random()) << 32 ^ random();
}
// Once per process, so that which names collide cannot be worked out from outside.
const uint64_t kSeed = freshSeed();

// A bijection of 64 bits whose every output bit depends on every input bit.
uint64_t mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0x7fb5d329728ea185;
  x ^= x >> 27;
  x *= 0x81dadef4bc2dd44d;
  return x ^ x >> 33;
}

uint64_t load(const char* p, size_t n) {
  uint64_t word = 0;
  std::memcpy(&word, p, n);
  return word;
}

// The names worth hashing fast are the tiny ones: a name of up to eight bytes is one
// or two loads, each overlapping the other as needed, so no byte is read alone. Of
// names of one length, different bytes make different words.
inline uint64_t hashName(std::string_view name) {
  const char* p = name.data();
  const size_t n = name.size();
  uint64_t h = kSeed ^ n;
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 < n; i += 8) h = mix(h ^ load(p + i, 8));
    return mix(h ^ load(p + n - 8, 8));
  }
  uint64_t word;
  if (n >= 4)
    word = load(p, 4) << 32 | load(p + n - 4, 4);
  else if (n > 0)
    word = uint64_t(uint8_t(p[0])) << 16 | uint64_t(uint8_t(p[n / 2])) << 8 | uint8_t(p[n - 1]);
  else
    word = 0;
  return mix(h ^ word);
}

// Where the piece at p ends (its NUL, before end): most values are a few bytes, where a
// plain look beats a call; a long one is left to memchr.
inline const char* pieceEnd(const char* p, const char* end) {
  for (int i = 0; i < 16; ++i)
    if (p[i] == '\0') return p + i;
  return static_cast<const char*>(std::memchr(p + 16, '\0', size_t(end - (p + 16))));
}

struct Seeded {
  uint64_t operator()(std::string_view name) const { return hashName(name); }
};

struct Given {
  NameHash hash;
  uint64_t operator()(std::string_view name) const { return hash(name); }
};

uint32_t offsetMask(int offsetBits) {
  return offsetBits >= 32 ? UINT32_MAX : (uint32_t(1) << offsetBits) - 1;
}

// The hash bits a slot keeps beside an offset of offsetBits.
uint32_t tagOf(uint64_t hash, int offsetBits) {
  return offsetBits >= 32 ? 0 : uint32_t(hash >> 32) << offsetBits;
}

}  // namespace

uint64_t seededNameHash(std::string_view name) {
  return hashName(name);
}

Header Headers::pairAt(uint32_t nameAt) const {
  // Every piece of a parsed block ends in NUL, and holds none.
  std::string_view name(block_.data() + nameAt);
  return {name, std::string_view(name.data() + name.size() + 1)};
}

void Headers::sortNames() const {
  if (!slots_.empty()) {
    const uint32_t mask = offsetMask(offsetBits_);
    names_.reserve(size_);
    for (uint32_t slot : slots_)
      if (slot != 0) names_.push_back((slot & mask) - 1);
    slots_ = Offsets();
  }
  // Names hold no NUL, so strcmp orders them as unsigned bytes, a proper prefix first;
  // equal names stay in wire order.
  const char* base = block_.data();
  std::sort(names_.begin(), names_.end(), [base](uint32_t a, uint32_t b) {
    int c = std::strcmp(base + a, base + b);
    return c < 0 || (c == 0 && a < b);
  });
  sorted_ = true;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  if (!slots_.empty()) {
    // Never full, so a free slot ends every search.
    const size_t last = slots_.size() - 1;
    const uint32_t mask = offsetMask(offsetBits_);
    const uint64_t hash = hash_(name);
    const uint32_t tag = tagOf(hash, offsetBits_);
    for (size_t i = hash & last;; i = (i + 1) & last) {
      uint32_t slot = slots_[i];
      if (slot == 0) return std::nullopt;
      if ((slot & ~mask) != tag) continue;
      Header h = pairAt((slot & mask) - 1);
      if (h.name == name) return h.value;
    }
  }
  if (!sorted_) sortNames();
  const char* base = block_.data();
  auto it = std::lower_bound(names_.begin(), names_.end(), name, [base](uint32_t at, auto key) {
    return std::string_view(base + at) < key;
  });
  if (it == names_.end()) return std::nullopt;
  Header h = pairAt(*it);
  if (h.name != name) return std::nullopt;
  return h.value;
}

bool Headers::operator==(const Headers& o) const {
  return std::equal(begin(), end(), o.begin(), o.end());
}

template <class Hash>
base::Result<Headers> parseWith(base::Bytes payload, Hash hash, NameHash stored) {
  std::string_view block = payload.view();
  if (block.empty()) return base::fail("empty header payload");
  if (block.size() > UINT32_MAX) return base::fail("header block too large");
  // k NUL bytes split the block into k+1 pieces; the last must be empty.
  size_t nuls = size_t(std::count(block.begin(), block.end(), '\0'));
  if (nuls < 2) return base::fail("not enough header parts");
  if (block.back() != '\0') return base::fail("headers must end with NUL");

  Headers h;
  h.hash_ = stored;
  // An offset plus one is at most the block's size.
  h.offsetBits_ = std::bit_width(block.size());
  const uint32_t offsets = offsetMask(h.offsetBits_);
  const size_t pairs = nuls / 2;
  // At most two thirds full, so that a search meets a free slot within a few steps.
  h.slots_.assign(std::bit_ceil(pairs + pairs / 2 + 1), 0);
  uint32_t* const slots = h.slots_.data();
  const size_t last = h.slots_.size() - 1;
  // Steps past the first slot tried, for all names together: names that collide
  // beyond this (a hash that fits them badly) cost more placed than sorted.
  size_t steps = 4 * pairs + 64;
  bool crowded = false;
  const char* base = block.data();
  // A name is placed a few names after its slot is asked for, so that a large table's
  // slots arrive from memory side by side rather than one at a time; still in wire
  // order.
  struct Ahead {
    uint64_t hash;
    uint32_t at;
  };
  constexpr size_t kAhead = 8;
  Ahead ahead[kAhead];
  size_t next = 0, waiting = 0;
  // False when the name repeats one placed before it.
  auto place = [&](const Ahead& name) {
    const uint32_t tag = tagOf(name.hash, h.offsetBits_);
    for (size_t k = name.hash & last;; k = (k + 1) & last) {
      uint32_t slot = slots[k];
      if (slot == 0) {
        slots[k] = tag | (name.at + 1);
        return true;
      }
      if ((slot & ~offsets) == tag && std::strcmp(base + (slot & offsets) - 1, base + name.at) == 0)
        return false;
      if (--steps == 0) {
        crowded = true;
        return true;
      }
    }
  };
  auto duplicate = [base](uint32_t at) {
    return base::fail("duplicate header " + base::quote(std::string_view(base + at)));
  };
  // The first bad pair in wire order; a duplicate among the pairs before it wins. Of
  // several duplicates, the one named is the first to repeat a name on the wire.
  std::optional<std::string> fault;
  size_t at = 0, placed = 0;
  for (size_t i = 0; i < nuls; i += 2) {
    if (i + 1 >= nuls) {
      fault = "odd number of header items";
      break;
    }
    // Names are short: one pass finds the name's end and any CR or LF in it. The block
    // ends in NUL, so the pass ends inside it.
    const char* nameEnd = base + at;
    bool lineBreak = false;
    for (; *nameEnd != '\0'; ++nameEnd) lineBreak |= *nameEnd == '\r' || *nameEnd == '\n';
    std::string_view name(base + at, size_t(nameEnd - (base + at)));
    if (name.empty()) {
      fault = "empty header name";
      break;
    }
    if (lineBreak) {
      fault = "invalid header name " + base::quote(name);
      break;
    }
    if (!crowded) {
      Ahead asked{hash(name), uint32_t(at)};
      __builtin_prefetch(slots + (asked.hash & last), 1);
      if (waiting < kAhead) {
        ahead[(next + waiting++) % kAhead] = asked;
      } else {
        if (!place(ahead[next])) return duplicate(ahead[next].at);
        ahead[next] = asked;
        next = (next + 1) % kAhead;
      }
    }
    ++placed;
    at = size_t(pieceEnd(nameEnd + 1, base + block.size()) - base) + 1;
  }
  for (; waiting > 0 && !crowded; --waiting, next = (next + 1) % kAhead)
    if (!place(ahead[next])) return duplicate(ahead[next].at);
  h.size_ = placed;

  h.block_ = std::move(payload);
  if (crowded) {
    // In name order, equal names are neighbours, in wire order: the duplicate named is
    // the one whose second occurrence comes first on the wire.
    h.slots_ = Headers::Offsets();
    auto& names = h.names_;
    names.reserve(placed);
    for (size_t p = 0, from = 0; p < placed; ++p) {
      names.push_back(uint32_t(from));
      from = block.find('\0', block.find('\0', from) + 1) + 1;
    }
    h.sortNames();
    uint32_t first = UINT32_MAX;
    for (size_t k = 1; k < names.size(); ++k)
      if (names[k] < first && std::strcmp(base + names[k - 1], base + names[k]) == 0)
        first = names[k];
    if (first != UINT32_MAX) return duplicate(first);
  }
  if (fault) return base::fail(std::move(*fault));

  auto cl = h.find("CONTENT_LENGTH");
  if (!cl || cl->empty()) return base::fail("missing CONTENT_LENGTH");
  if (h.find("SCGI") != "1") return base::fail("missing or invalid SCGI");
  return h;
}

base::Result<Headers> parseSCGIHeaders(base::Bytes payload) {
  return parseWith(std::move(payload), Seeded{}, seededNameHash);
}

base::Result<Headers> parseSCGIHeaders(base::Bytes payload, NameHash hash) {
  return parseWith(std::move(payload), Given{hash}, hash);
}

base::Result<Headers> parseSCGIHeaders(std::string_view payload) {
  base::Bytes copy = base::Bytes::mappedIfLarge(payload.size());
  if (!payload.empty()) std::memcpy(copy.data(), payload.data(), payload.size());
  return parseSCGIHeaders(std::move(copy));
}

base::Result<int64_t> parseContentLength(std::string_view s, int64_t limit) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t n = 0;  // unsigned, so from_chars takes no second sign
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  bool whole = !s.empty() && ec == std::errc() && end == s.data() + s.size();
  if (!whole || n > uint64_t(INT64_MAX) || (negative && n != 0) || int64_t(n) > limit)
    return base::fail("invalid CONTENT_LENGTH");
  return int64_t(n);
}

}  // namespace qg::scgi
