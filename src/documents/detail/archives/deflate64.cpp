/*
 * Expands raw Deflate64 data held in memory into a string of at most `cap` bytes. An Inflater
 * walks the blocks in order: a last-block bit and a two-bit type open each one, and the type
 * decides whether bytes are copied or decoded with built-in or transmitted Huffman codes. Both
 * Huffman kinds end in the same decoding loop. The bit reader and the output live across blocks,
 * so a back reference may reach into the output of earlier blocks. Once the cap is reached,
 * decoding stops and the rest of the input stays unread.
 */
#include <array>
#include <cstdint>

#include "documents/detail/archives/compression.hpp"

namespace morvane::documents::detail {
namespace {

constexpr int kMaxBits = 15;

// A canonical code as build() leaves it: count[n] is the number of codes of n bits, and symbol
// lists the symbols by code length, then by value. The codes themselves are not stored, since
// decode() derives them from the counts.
struct Huffman {
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::array<std::uint16_t, 288> symbol{};
};

class BitReader {
 public:
  explicit BitReader(std::string_view in) : in_(in) {}

  // False once the input is exhausted.
  bool bits(int need, std::uint32_t& value) {
    // Bytes are loaded only while bits are missing, so the buffer holds at most need + 7 bits, 23
    // for the widest read of 16, and less than a byte is left over after a successful read.
    while (count_ < need) {
      if (pos_ >= in_.size()) return false;
      buffer_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[pos_++])) << count_;
      count_ += 8;
    }
    value = static_cast<std::uint32_t>(buffer_ & ((1ull << need) - 1));
    buffer_ >>= need;
    count_ -= need;
    return true;
  }

  // Stored blocks start on a byte boundary, so the unread bits of the current byte are dropped. No
  // whole byte is ever waiting in the buffer, so no data is lost.
  void align() {
    buffer_ >>= count_ % 8;
    count_ -= count_ % 8;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::uint64_t buffer_ = 0;
  int count_ = 0;
};

// Canonical codes from their lengths; false for an over-subscribed set.
bool build(Huffman& h, const std::uint8_t* lengths, int n) {
  h.count.fill(0);
  for (int i = 0; i < n; ++i) ++h.count[lengths[i]];
  h.count[0] = 0;
  // `left` is the number of codes still free at each length. Three codes of 1 bit give 2 - 3 = -1
  // and are refused. A set that leaves codes free is accepted, and decode() fails if the data uses
  // one of them.
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left = (left << 1) - h.count[len];
    if (left < 0) return false;
  }
  // offsets[len] is where the symbols of that length start in h.symbol. Lengths 1, 2, 2 for
  // symbols 0, 1, 2 give offsets[1] = 0 and offsets[2] = 1, hence the order 0, 1, 2.
  std::array<std::uint16_t, kMaxBits + 1> offsets{};
  for (int len = 1; len < kMaxBits; ++len) offsets[len + 1] = offsets[len] + h.count[len];
  for (int i = 0; i < n; ++i)
    if (lengths[i] != 0) h.symbol[offsets[lengths[i]]++] = static_cast<std::uint16_t>(i);
  return true;
}

// One symbol, bit by bit (codes are stored most significant bit first); -1 on error.
int decode(BitReader& in, const Huffman& h) {
  // `first` is the lowest code of the current length and `index` the position of its symbol. With
  // lengths 1, 2, 2 the bits 1, 1 do not match at length 1; at length 2 code is 3, first is 2 and
  // index is 1, so symbol[2] is returned.
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    std::uint32_t bit;
    if (!in.bits(1, bit)) return -1;
    code |= static_cast<int>(bit);
    const int count = h.count[len];
    if (code - count < first) return h.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

// Indexed by the length symbol minus 257: the length is the base plus the value of the extra bits.
// Symbol 265 has base 11 and one extra bit, so it stands for 11 or 12; symbol 285 reaches 3 +
// 65535.
constexpr std::array<std::uint16_t, 29> kLengthBase{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distances work the same way, indexed by the distance symbol itself. Symbol 31 with its 14 extra
// bits reaches 49153 + 16383 = 65536, the whole window.
constexpr std::array<std::uint32_t, 32> kDistanceBase{
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,    49,    65,    97,    129,   193,
    257,  385,  513,  769,  1025, 1537,  2049,  3073,  4097,  6145,  8193,  12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistanceExtra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                      7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

class Inflater {
 public:
  Inflater(std::string_view in, std::uint64_t cap) : in_(in), cap_(cap) {}

  std::expected<std::string, std::string> run() {
    std::uint32_t last = 0;
    do {
      std::uint32_t type;
      if (!in_.bits(1, last) || !in_.bits(2, type)) return truncated();
      std::expected<void, std::string> block;
      if (type == 0) {
        block = stored();
      } else if (type == 1) {
        block = fixed();
      } else if (type == 2) {
        block = dynamic();
      } else {
        return std::unexpected(std::string("invalid Deflate64 block type"));
      }
      if (!block) return std::unexpected(std::move(block.error()));
      // The cap may be reached in the middle of a block. The reader then stands at no block
      // header, so the loop must not go on.
      if (full()) break;
    } while (last == 0);
    return std::move(out_);
  }

 private:
  bool full() const { return out_.size() >= cap_; }
  static std::unexpected<std::string> truncated() {
    return std::unexpected(std::string("unexpected end of Deflate64 data"));
  }

  std::expected<void, std::string> stored() {
    in_.align();
    std::uint32_t len, nlen;
    if (!in_.bits(16, len) || !in_.bits(16, nlen)) return truncated();
    // The length is followed by its one's complement, which catches data that is not a stored
    // block.
    if ((len ^ 0xFFFF) != nlen) return std::unexpected(std::string("invalid Deflate64 stored block length"));
    for (std::uint32_t i = 0; i < len && !full(); ++i) {
      std::uint32_t byte;
      if (!in_.bits(8, byte)) return truncated();
      out_.push_back(static_cast<char>(byte));
    }
    return {};
  }

  // Shared by fixed and dynamic blocks. It returns at symbol 256, the end of the block, or as soon
  // as the output is full, which run() tells apart by asking full() itself.
  std::expected<void, std::string> codes(const Huffman& lengths, const Huffman& distances) {
    for (;;) {
      if (full()) return {};
      const int symbol = decode(in_, lengths);
      if (symbol < 0) return std::unexpected(std::string("invalid Deflate64 code"));
      if (symbol < 256) {
        out_.push_back(static_cast<char>(symbol));
        continue;
      }
      if (symbol == 256) return {};
      const int li = symbol - 257;
      // Symbols 286 and 287 can be coded but have no length, and would index past the tables.
      if (li >= 29) return std::unexpected(std::string("invalid Deflate64 length code"));
      std::uint32_t extra = 0;
      if (kLengthExtra[li] && !in_.bits(kLengthExtra[li], extra)) return truncated();
      const std::uint32_t length = kLengthBase[li] + extra;
      const int di = decode(in_, distances);
      if (di < 0 || di >= 32) return std::unexpected(std::string("invalid Deflate64 distance code"));
      if (kDistanceExtra[di] && !in_.bits(kDistanceExtra[di], extra)) return truncated();
      // `extra` still holds the extra bits of the length, which must not be added to the distance.
      if (!kDistanceExtra[di]) extra = 0;
      const std::size_t distance = kDistanceBase[di] + extra;
      // The output itself serves as the window, so a reference may not reach before its first
      // byte.
      if (distance > out_.size()) return std::unexpected(std::string("Deflate64 distance too far back"));
      // The source may overlap the bytes being written, so they are copied singly. The output
      // grows with each step, which moves the source along: after "ab", distance 1 and length 3
      // give "abbbb".
      for (std::uint32_t i = 0; i < length && !full(); ++i) out_.push_back(out_[out_.size() - distance]);
    }
  }

  std::expected<void, std::string> fixed() {
    // Built once and shared by later calls. All 288 symbols take part, even the two that codes()
    // refuses, because the codes of the others depend on the counts.
    static const auto tables = [] {
      std::pair<Huffman, Huffman> t;
      std::array<std::uint8_t, 288> lengths{};
      for (int i = 0; i < 144; ++i) lengths[i] = 8;
      for (int i = 144; i < 256; ++i) lengths[i] = 9;
      for (int i = 256; i < 280; ++i) lengths[i] = 7;
      for (int i = 280; i < 288; ++i) lengths[i] = 8;
      build(t.first, lengths.data(), 288);
      std::array<std::uint8_t, 32> distances{};
      distances.fill(5);
      build(t.second, distances.data(), 32);
      return t;
    }();
    return codes(tables.first, tables.second);
  }

  std::expected<void, std::string> dynamic() {
    // The lengths of the code-length code arrive in this order. Those beyond `ncode` are not sent
    // and stay 0, meaning that the symbol is unused.
    static constexpr std::array<std::uint8_t, 19> kOrder{16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::uint32_t nlen, ndist, ncode;
    if (!in_.bits(5, nlen) || !in_.bits(5, ndist) || !in_.bits(4, ncode)) return truncated();
    nlen += 257;
    ndist += 1;
    ncode += 4;
    if (nlen > 288 || ndist > 32) return std::unexpected(std::string("invalid Deflate64 code counts"));
    // Literal and distance lengths share one array, since a repeat may run from the first set into
    // the second. At most 288 + 32 = 320 lengths can be sent.
    std::array<std::uint8_t, 320> lengths{};
    for (std::uint32_t i = 0; i < ncode; ++i) {
      std::uint32_t len;
      if (!in_.bits(3, len)) return truncated();
      lengths[kOrder[i]] = static_cast<std::uint8_t>(len);
    }
    Huffman code_lengths;
    if (!build(code_lengths, lengths.data(), 19)) return std::unexpected(std::string("invalid Deflate64 code lengths"));
    lengths.fill(0);
    for (std::uint32_t index = 0; index < nlen + ndist;) {
      const int symbol = decode(in_, code_lengths);
      if (symbol < 0) return std::unexpected(std::string("invalid Deflate64 code length code"));
      if (symbol < 16) {
        lengths[index++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes
      // 11 to 138 zeros.
      std::uint8_t value = 0;
      std::uint32_t repeat;
      if (symbol == 16) {
        if (index == 0) return std::unexpected(std::string("invalid Deflate64 repeat"));
        value = lengths[index - 1];
        if (!in_.bits(2, repeat)) return truncated();
        repeat += 3;
      } else if (symbol == 17) {
        if (!in_.bits(3, repeat)) return truncated();
        repeat += 3;
      } else {
        if (!in_.bits(7, repeat)) return truncated();
        repeat += 11;
      }
      // A repeat must end within the announced lengths, which also keeps the writes inside the
      // array.
      if (index + repeat > nlen + ndist) return std::unexpected(std::string("invalid Deflate64 repeat"));
      while (repeat--) lengths[index++] = value;
    }
    Huffman literal, distance;
    if (!build(literal, lengths.data(), static_cast<int>(nlen)) ||
        !build(distance, lengths.data() + nlen, static_cast<int>(ndist))) {
      return std::unexpected(std::string("invalid Deflate64 code lengths"));
    }
    return codes(literal, distance);
  }

  BitReader in_;
  std::uint64_t cap_;
  std::string out_;
};

}  // namespace

std::expected<std::string, std::string> inflate64_raw(std::string_view in, std::uint64_t cap) {
  return Inflater(in, cap).run();
}

}  // namespace morvane::documents::detail
