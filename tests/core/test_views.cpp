// Reading in place (bytes::Load::view): which arrays become views of the
// input, that answers and re-encodings equal a copied read, and that copies
// of a viewing structure own their arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/bits/bitvec.hpp"
#include "core/sequences/elias_fano.hpp"
#include "core/sequences/partitioned_elias_fano.hpp"
#include "core/wavelet/wavelet.hpp"

namespace {

using quarn::bitvec::BitVector;
using quarn::bytes::Load;
using quarn::elias_fano::EliasFano;

// bytes placed at a chosen offset from an 8-byte boundary.
struct Placed {
  // Storage made of 64-bit words guarantees the 8-byte alignment that the chosen offset is
  // measured from.
  std::vector<std::uint64_t> words;
  // Points into words, so it is valid only while this object lives; a copied Placed would still
  // refer to the original's buffer.
  std::span<const std::uint8_t> bytes;
  // Rounds up to whole words and adds one spare: 10 bytes at offset 4 take 21 / 8 + 1 = 3 words.
  Placed(const std::vector<std::uint8_t>& b, std::size_t misalign) : words((b.size() + misalign + 7) / 8 + 1) {
    auto* at = reinterpret_cast<std::uint8_t*>(words.data()) + misalign;
    std::memcpy(at, b.data(), b.size());
    bytes = {at, b.size()};
  }
};

// Combining two random words with AND leaves about a quarter of the bits set.
BitVector random_vector(std::uint64_t len, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> w((len + 63) / 64);
  for (auto& x : w) x = rng() & rng();
  // Clears the bits past the length in the last word: for 5000 bits, 5000 % 64 = 8, so only the
  // low 8 bits stay.
  if (len % 64) w.back() &= (std::uint64_t{1} << (len % 64)) - 1;
  return BitVector(w, len);
}

TEST(Views, AlignedBitVectorIsViewedAndAnswersAlike) {
  const BitVector built = random_vector(100'000, 1);
  const Placed aligned(built.to_bytes(), 0);
  auto viewed = BitVector::from_bytes(aligned.bytes, Load::view);
  ASSERT_TRUE(viewed.ok());
  const BitVector& v = viewed.value();
  EXPECT_TRUE(v.is_view());
  // The words begin 24 bytes into the encoding, a multiple of 8, so an aligned input leaves them
  // aligned. Equal pointers prove that nothing was copied.
  EXPECT_EQ(v.storage().data(), reinterpret_cast<const std::uint64_t*>(aligned.bytes.data() + 24));
  // The viewed words are not counted as the structure's own memory, so its size falls well below
  // that of the built vector.
  EXPECT_LT(v.size_in_bytes(), built.size_in_bytes() / 8);
  for (std::uint64_t i = 0; i <= built.len(); i += 997) EXPECT_EQ(v.rank1(i), built.rank1(i));
  for (std::uint64_t k = 0; k < built.count_ones(); k += 991) EXPECT_EQ(v.select1(k), built.select1(k));
  EXPECT_EQ(v.to_bytes(), built.to_bytes());
  // A copy owns its arrays, so it outlives the input.
  const BitVector copy = v;
  EXPECT_FALSE(copy.is_view());
  EXPECT_EQ(copy.to_bytes(), built.to_bytes());
}

TEST(Views, MisalignedInputIsCopiedAndTheDefaultLoadCopies) {
  const BitVector built = random_vector(5000, 2);
  // An offset of 4 puts the words at byte 28, which is no multiple of 8, so a view is requested
  // but a copy must be made.
  const Placed off(built.to_bytes(), 4);
  auto viewed = BitVector::from_bytes(off.bytes, Load::view);
  ASSERT_TRUE(viewed.ok());
  EXPECT_FALSE(viewed.value().is_view());
  EXPECT_EQ(viewed.value().to_bytes(), built.to_bytes());
  const Placed aligned(built.to_bytes(), 0);
  // Even a perfectly aligned input is copied unless a view is asked for.
  EXPECT_FALSE(BitVector::from_bytes(aligned.bytes).value().is_view());
}

TEST(Views, CheckedInPlaceWithTheSameErrors) {
  const BitVector built = random_vector(5000, 3);
  std::vector<std::uint8_t> bad = built.to_bytes();
  // Flipping one bit leaves the length intact, so the fault can be found only by checking the
  // contents, which viewing must not skip.
  bad[24 + 8 * 12] ^= 1;  // a data word of block 1
  const Placed aligned(bad, 0);
  auto viewed = BitVector::from_bytes(aligned.bytes, Load::view);
  auto copied = BitVector::from_bytes(bad);
  ASSERT_FALSE(viewed.ok());
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(viewed.error().message(), copied.error().message());
}

TEST(Views, WordsOffsetNamesTheViewedArray) {
  std::vector<std::uint32_t> values(20'000);
  std::mt19937 rng(4);
  for (auto& x : values) x = rng() % 1'000'000;
  // EliasFano takes its values in non-decreasing order, and the decode comparison below relies on
  // that order too.
  std::sort(values.begin(), values.end());
  const EliasFano ef(values, 1'000'000);
  const auto encoding = ef.to_bytes();
  const Placed aligned(encoding, 0);
  auto viewed = EliasFano::from_bytes(aligned.bytes, Load::view);
  ASSERT_TRUE(viewed.ok());
  EXPECT_TRUE(viewed.value().upper().is_view());
  // The offset reported by the built structure must locate the same array inside the encoding that
  // the view points at.
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(viewed.value().upper().storage().data()),
            aligned.bytes.data() + ef.words_offset());
  EXPECT_EQ(viewed.value().decode().value(), values);

  const quarn::wavelet::WaveletTree wt(values, 1'000'000);
  // 4 + 28 + 24 = 56 is a multiple of 8, so this deliberately shifted start is what aligns the
  // rows.
  const Placed tree(wt.to_bytes(), 4);  // 28 + 24 bytes in: the rows' storage lands aligned
  auto read = quarn::wavelet::WaveletTree::from_bytes(tree.bytes, Load::view);
  ASSERT_TRUE(read.ok());
  // An offset of 4 modulo 8 confirms that the shift of 4 above is the right one; if the header
  // changes, this fails first.
  EXPECT_EQ(wt.words_offset() % 8, 4u);
  EXPECT_EQ(read.value().to_bytes(), wt.to_bytes());
  // Falling below a quarter of the built size shows that the rows are viewed, since copied rows
  // would count in full.
  EXPECT_LT(read.value().size_in_bytes(), wt.size_in_bytes() / 4);
}

}  // namespace
