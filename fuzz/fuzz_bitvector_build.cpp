// The bit vector constructors from arbitrary bits: packed words and one-byte
// booleans read with a stride (negative strides included). Every query is
// checked against a naive model, the two constructors must agree, the
// encoding must read back to the same vector, the bitwise operations and
// range unpacking must agree with the model, and the portable word-level
// primitives must agree with their BMI2 twins.
#include "common.hpp"
#include "core/base/broadword.hpp"

using namespace quarn;
using quarn::fuzz::NaiveBits;

namespace {

void check_primitives(std::span<const std::uint8_t> raw) {
  namespace bw = broadword;
  for (std::size_t off = 0; off + 8 <= raw.size() && off < 128; off += 8) {
    std::uint64_t x;
    std::memcpy(&x, raw.data() + off, 8);
    for (std::uint64_t k = 0; k < 64; ++k) {
      const std::uint64_t p = bw::select_in_word_broadword(x, k);
      FUZZ_CHECK(p == 64 ? std::popcount(x) <= static_cast<int>(k)
                         : (x >> p & 1) && std::popcount(x & ((std::uint64_t{1} << p) - 1)) == static_cast<int>(k));
      if (bw::has_bmi2()) FUZZ_CHECK(p == bw::select_in_word_pdep(x, k));
    }
    const std::uint64_t spread = bw::spread_byte_broadword(x);
    for (unsigned i = 0; i < 8; ++i) FUZZ_CHECK((spread >> (8 * i) & 0xFF) == (x >> i & 1));
    if (bw::has_bmi2()) FUZZ_CHECK(spread == bw::spread_byte_pdep(x));
  }
  for (std::size_t off = 0; off + 64 <= raw.size() && off < 512; off += 64) {
    const std::uint64_t a = bw::pack_bools64(raw.data() + off);
    FUZZ_CHECK(a == bw::pack_bools64_broadword(raw.data() + off));
    for (unsigned i = 0; i < 64; ++i) FUZZ_CHECK((a >> i & 1) == (raw[off + i] != 0));
  }
}

void check_roundtrip(const bitvec::BitVector& bv) {
  const auto bytes = bv.to_bytes();
  FUZZ_CHECK(bytes.size() == bv.encoded_size());
  auto back = bitvec::BitVector::from_bytes(bytes);
  FUZZ_CHECK(back.ok() && back.value().to_bytes() == bytes);
}

// The bitwise operations and range unpacking against bits, the model of a:
// ~a flips exactly the bits below len; a op ~a and a op a are the vectors of
// all ones, all zeros or a, byte for byte; any range unpacks to its bits.
void check_bitwise(const bitvec::BitVector& a, const std::vector<std::uint8_t>& bits, std::uint64_t hint) {
  using bitvec::BitOp;
  using bitvec::BitVector;
  const std::uint64_t len = bits.size();
  std::vector<std::uint8_t> flipped(len), ones(len, 1), zeros(len, 0);
  for (std::uint64_t i = 0; i < len; ++i) flipped[i] = !bits[i];
  const BitVector not_a = a.complement();
  fuzz::check_against(not_a, NaiveBits(flipped));
  const auto bytes_of = [](const std::vector<std::uint8_t>& b) {
    return BitVector::from_bools(b.data(), 1, b.size()).to_bytes();
  };
  FUZZ_CHECK(BitVector::combine(BitOp::And, a, not_a).to_bytes() == bytes_of(zeros));
  FUZZ_CHECK(BitVector::combine(BitOp::Or, not_a, a).to_bytes() == bytes_of(ones));
  FUZZ_CHECK(BitVector::combine(BitOp::Xor, a, not_a).to_bytes() == bytes_of(ones));
  FUZZ_CHECK(BitVector::combine(BitOp::Xor, a, a).to_bytes() == bytes_of(zeros));
  FUZZ_CHECK(BitVector::combine(BitOp::And, a, a).to_bytes() == a.to_bytes());
  FUZZ_CHECK(BitVector::combine(BitOp::Or, a, a).to_bytes() == a.to_bytes());
  for (const std::uint64_t begin : {std::uint64_t{0}, hint % (len + 1), len / 3, len - len % 64}) {
    const std::uint64_t n = begin == 0 ? len : (hint / 7) % (len - begin + 1);
    std::vector<std::uint8_t> out(n);
    a.unpack_bools(begin, n, out.data());
    FUZZ_CHECK(std::equal(out.begin(), out.end(), bits.begin() + static_cast<std::ptrdiff_t>(begin)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(data, size);
  const std::uint32_t len_hint = in.u32();
  const std::uint8_t stride_pick = in.u8();
  const auto raw = in.rest();
  check_primitives(raw);

  // Packed words: len may run past the words (the rest reads as 0); bits at
  // or beyond len are cleared, as the constructor requires.
  std::vector<std::uint64_t> words((raw.size() + 7) / 8, 0);
  if (!raw.empty()) std::memcpy(words.data(), raw.data(), raw.size());
  const std::uint64_t len = len_hint % (64 * words.size() + 1100);
  for (std::uint64_t k = 0; k < words.size(); ++k) {
    if (64 * k >= len) words[k] = 0;
    else if (len - 64 * k < 64) words[k] &= (std::uint64_t{1} << (len - 64 * k)) - 1;
  }
  std::vector<std::uint8_t> bits(len);
  for (std::uint64_t i = 0; i < len; ++i) bits[i] = i / 64 < words.size() && (words[i / 64] >> (i % 64) & 1);
  const bitvec::BitVector from_words(words, len);
  check_bitwise(from_words, bits, len_hint);
  fuzz::check_against(from_words, NaiveBits(std::move(bits)));
  check_roundtrip(from_words);

  // One-byte booleans: element k is the byte at start + k * stride.
  static constexpr std::ptrdiff_t kStrides[] = {1, 2, 3, 7, 64, -1, -2, -5};
  const std::ptrdiff_t stride = kStrides[stride_pick % 8];
  const std::uint64_t step = static_cast<std::uint64_t>(stride < 0 ? -stride : stride);
  const std::uint64_t reachable = raw.empty() ? 0 : (raw.size() - 1) / step + 1;
  const std::uint64_t n = reachable == 0 ? 0 : (stride_pick / 8) % 2 ? reachable : len_hint % (reachable + 1);
  const std::uint8_t* start = stride < 0 ? raw.data() + raw.size() - 1 : raw.data();
  std::vector<std::uint8_t> bools(n);
  std::vector<std::uint64_t> packed((n + 63) / 64, 0);
  for (std::uint64_t k = 0; k < n; ++k) {
    bools[k] = start[static_cast<std::ptrdiff_t>(k) * stride] != 0;
    packed[k / 64] |= std::uint64_t{bools[k]} << (k % 64);
  }
  const auto from_bools = bitvec::BitVector::from_bools(n == 0 ? raw.data() : start, stride, n);
  fuzz::check_against(from_bools, NaiveBits(std::move(bools)));
  FUZZ_CHECK(from_bools.to_bytes() == bitvec::BitVector(packed, n).to_bytes());

  // A length past the 32-bit samples gives the empty vector, reading nothing.
  FUZZ_CHECK(bitvec::BitVector(words, bitvec::kMaxLen + 1 + len_hint).to_bytes() == bitvec::BitVector().to_bytes());
  FUZZ_CHECK(bitvec::BitVector::from_bools(nullptr, stride, bitvec::kMaxLen + 1).len() == 0);
  return 0;
}
