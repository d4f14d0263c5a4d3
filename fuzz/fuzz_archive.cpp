// Reader of the archive format, and of every structure in it both ways: an
// accepted directory has its encodings inside the input and after the
// directory, in entry order without sharing a byte (so that a copying load
// copies at most the input's size), with distinct UTF-8 names; each encoding
// then reads alike
// copied and in place (Load::view over an aligned copy of the input, so that
// arrays really are views), and re-encodes to itself; read in place, its
// queries keep to its memory after the bytes change (rewrite.hpp). Read with
// its stored indexes, it reads as without them or is refused; read without
// checks (copied and in place, stored indexes too), every query keeps to its
// memory whatever the bytes hold.
#include <cstring>
#include <vector>

#include "common.hpp"
#include "rewrite.hpp"
#include "core/storage/archive.hpp"
#include "core/bits/bitvec.hpp"
#include "core/sequences/elias_fano.hpp"
#include "core/sequences/elias_fano_lists.hpp"
#include "core/sequences/partitioned_elias_fano.hpp"
#include "core/wavelet/wavelet.hpp"

using namespace quarn;

namespace {

// T read copied and read in place: both fail alike, or both re-encode to the
// encoding.
template <class T>
void read_both_ways(std::span<const std::uint8_t> encoding) {
  auto copied = T::from_bytes(encoding);
  auto viewed = T::from_bytes(encoding, bytes::Load::view);
  FUZZ_CHECK(copied.ok() == viewed.ok());
  if (!copied) {
    FUZZ_CHECK(copied.error().message() == viewed.error().message());
    return;
  }
  const auto a = copied.value().to_bytes(), b = viewed.value().to_bytes();
  FUZZ_CHECK(a == b && a.size() == encoding.size() && std::memcmp(a.data(), encoding.data(), a.size()) == 0);
  fuzz::rewrite::check_rewritten<T>(encoding);
}

// With the entry's stored indexes: checked, the same structure or refused;
// unchecked, whatever it answers stays in bounds.
template <class T>
void read_stored(const archive::Entry& e) {
  for (const bool in_place : {false, true}) {
    bitvec::StoredIndexes checked_indexes(e.indexes, in_place ? bytes::Load::view : bytes::Load::copy);
    auto checked = T::from_bytes(e.encoding, bytes::Load{in_place, true, &checked_indexes});
    if (checked) {
      const auto a = checked.value().to_bytes();
      FUZZ_CHECK(a.size() == e.encoding.size() && std::memcmp(a.data(), e.encoding.data(), a.size()) == 0);
    }
    bitvec::StoredIndexes unchecked_indexes(e.indexes, in_place ? bytes::Load::view : bytes::Load::copy);
    auto unchecked = T::from_bytes(e.encoding, bytes::Load{in_place, false, &unchecked_indexes});
    if (unchecked) fuzz::rewrite::queries(unchecked.value());
  }
}

template <class T>
void read_all(const archive::Entry& e) {
  read_both_ways<T>(e.encoding);
  read_stored<T>(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint64_t> aligned((size + 7) / 8);
  if (size) std::memcpy(aligned.data(), data, size);
  const std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(aligned.data()), size);
  auto entries = archive::read(input);
  if (!entries) {
    FUZZ_CHECK(entries.error().kind() == error::Kind::InvalidEncoding);
    return 0;
  }
  const std::uint8_t* previous_end = input.data();
  for (const archive::Entry& e : entries.value()) {
    for (const auto part : {e.encoding, e.indexes}) {
      if (part.empty()) continue;
      FUZZ_CHECK(part.data() >= previous_end && part.data() + part.size() <= input.data() + size);
      previous_end = part.data() + part.size();
    }
    FUZZ_CHECK(e.type.size() == archive::kTypeSize);
    if (e.type == std::string_view(bitvec::kMagic, 8)) read_all<bitvec::BitVector>(e);
    if (e.type == std::string_view(elias_fano::kMagic, 8)) read_all<elias_fano::EliasFano>(e);
    if (e.type == std::string_view(partitioned_elias_fano::kMagic, 8))
      read_all<partitioned_elias_fano::PartitionedEliasFano>(e);
    if (e.type == std::string_view(wavelet::kMagic, 8)) read_all<wavelet::WaveletTree>(e);
    if (e.type == std::string_view(elias_fano_lists::kMagic, 8)) read_all<elias_fano_lists::EliasFanoLists>(e);
    if (e.type == std::string_view(elias_fano_lists::kMagic64, 8)) read_all<elias_fano_lists::EliasFanoLists64>(e);
  }
  return 0;
}
