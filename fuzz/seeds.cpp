// Writes the seed corpora of the fuzz targets: the encodings of small
// structures for the readers, and small hand-made inputs for the
// constructors. Usage: quarn_fuzz_seeds <corpus directory>
//
// The output is deterministic; the committed corpus under fuzz/corpus is what
// this program writes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/storage/archive.hpp"
#include "core/bits/bitvec.hpp"
#include "core/sequences/elias_fano.hpp"
#include "core/sequences/elias_fano_lists.hpp"
#include "core/text/fm_index.hpp"
#include "core/sequences/partitioned_elias_fano.hpp"
#include "core/wavelet/wavelet.hpp"

using namespace quarn;
namespace fs = std::filesystem;

namespace {

fs::path g_root;

void write(const std::string& target, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A little-endian byte string built field by field.
struct Seed {
  std::vector<std::uint8_t> b;
  Seed& le(std::uint64_t v, unsigned n) {
    for (unsigned k = 0; k < n; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    return *this;
  }
  Seed& u8(std::uint64_t v) { return le(v, 1); }
  Seed& u16(std::uint64_t v) { return le(v, 2); }
  Seed& u32(std::uint64_t v) { return le(v, 4); }
  Seed& u64(std::uint64_t v) { return le(v, 8); }
};

// Deterministic pseudo-random words (xorshift).
std::uint64_t g_state = 0x9E3779B97F4A7C15ull;
std::uint64_t next() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  return g_state;
}

bitvec::BitVector bits(std::uint64_t n, int density_percent) {
  std::vector<std::uint64_t> words((n + 63) / 64, 0);
  for (std::uint64_t i = 0; i < n; ++i)
    if (static_cast<int>(next() % 100) < density_percent) words[i / 64] |= std::uint64_t{1} << (i % 64);
  return bitvec::BitVector(words, n);
}

std::vector<std::uint32_t> sorted(std::uint64_t n, std::uint32_t max_gap, std::uint32_t start = 0) {
  std::vector<std::uint32_t> v;
  std::uint32_t x = start;
  for (std::uint64_t i = 0; i < n; ++i) {
    x += static_cast<std::uint32_t>(next() % (std::uint64_t{max_gap} + 1));
    v.push_back(x);
  }
  return v;
}

std::uint32_t universe_of(const std::vector<std::uint32_t>& v) {
  return v.empty() ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{v.back()} + 1, 0xFFFFFFFFu));
}

elias_fano::EliasFano ef(const std::vector<std::uint32_t>& v) { return elias_fano::EliasFano(v, universe_of(v)); }

partitioned_elias_fano::PartitionedEliasFano pef(const std::vector<std::uint32_t>& v, std::uint64_t block_size) {
  return partitioned_elias_fano::PartitionedEliasFano(v, universe_of(v), block_size);
}

// 64-bit sequences: values from 2^63 - 2^40 on with gaps up to max_gap (so
// low parts of several widths). Their own generator (splitmix64), so that
// the seeds written before them do not change.
std::vector<std::uint64_t> sorted64(std::uint64_t n, std::uint64_t max_gap) {
  static std::uint64_t state = 29;
  std::vector<std::uint64_t> v;
  std::uint64_t x = (std::uint64_t{1} << 63) - (std::uint64_t{1} << 40);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    x += (z ^ (z >> 31)) % (max_gap + 1);
    v.push_back(x);
  }
  return v;
}

std::uint64_t universe_of(const std::vector<std::uint64_t>& v) {
  return v.empty() ? 0 : v.back() == ~std::uint64_t{0} ? v.back() : v.back() + 1;
}

elias_fano::EliasFano64 ef64(const std::vector<std::uint64_t>& v) {
  return elias_fano::EliasFano64(v, universe_of(v));
}

partitioned_elias_fano::PartitionedEliasFano64 pef64(const std::vector<std::uint64_t>& v, std::uint64_t block_size) {
  return partitioned_elias_fano::PartitionedEliasFano64(v, universe_of(v), block_size);
}

void readers() {
  const std::string bv = "bitvector_from_bytes";
  write(bv, "empty", bitvec::BitVector().to_bytes());
  const std::uint64_t example[] = {0x2d};
  write(bv, "example", bitvec::BitVector(example, 6).to_bytes());
  write(bv, "sparse_700", bits(700, 3).to_bytes());
  write(bv, "half_1100", bits(1100, 50).to_bytes());
  write(bv, "dense_1536", bits(1536, 97).to_bytes());
  write(bv, "ones_1030", bits(1030, 100).to_bytes());

  const std::string e = "elias_fano_from_bytes";
  write(e, "empty", elias_fano::EliasFano().to_bytes());
  write(e, "example", ef({10, 20, 30, 100, 1000}).to_bytes());
  write(e, "repeats", ef({7, 7, 7}).to_bytes());
  write(e, "extremes", ef({0, 0xFFFFFFFFu}).to_bytes());
  write(e, "dense_300", ef(sorted(300, 2)).to_bytes());
  write(e, "sparse_120", ef(sorted(120, 1000000)).to_bytes());
  // n (bytes 16..23) claims 2^40 values over an upper that holds five.
  std::vector<std::uint8_t> claims = ef({10, 20, 30, 100, 1000}).to_bytes();
  claims[16 + 5] = 1;
  write(e, "n_beyond_upper", claims);
  write(e, "wide_empty", elias_fano::EliasFano64().to_bytes());
  write(e, "wide_extremes", ef64({0, 1ull << 32, 1ull << 63, ~0ull}).to_bytes());
  write(e, "wide_dense_300", ef64(sorted64(300, 3)).to_bytes());
  write(e, "wide_sparse_200", ef64(sorted64(200, 1ull << 44)).to_bytes());

  const std::string p = "partitioned_elias_fano_from_bytes";
  write(p, "empty", pef({}, 128).to_bytes());
  write(p, "example", pef({10, 20, 30, 31, 32, 100, 1000}, 3).to_bytes());
  write(p, "repeats_block0", pef({5, 5, 5}, 0).to_bytes());
  write(p, "extremes", pef({0, 0xFFFFFFFFu}, 128).to_bytes());
  write(p, "clustered_200", pef(sorted(200, 40, 1u << 20), 32).to_bytes());
  write(p, "one_block_huge_size", pef(sorted(50, 9), std::uint64_t{1} << 40).to_bytes());
  write(p, "wide_extremes", pef64({0, 5, 1ull << 63, ~0ull}, 2).to_bytes());
  write(p, "wide_clustered_200", pef64(sorted64(200, 1ull << 30), 32).to_bytes());
}

void constructors() {
  // fuzz_bitvector_build: u32 length hint, stride pick, raw bytes.
  const std::string bv = "bitvector_build";
  Seed s;
  write(bv, "empty", Seed().u32(0).u8(0).b);
  s = Seed().u32(6).u8(0).u8(0x2d);
  write(bv, "example", s.b);
  s = Seed().u32(1100).u8(8 + 5);
  for (int k = 0; k < 160; ++k) s.u8(next());
  write(bv, "words_1100_negative_stride", s.b);
  s = Seed().u32(530).u8(2);
  for (int k = 0; k < 600; ++k) s.u8(k % 3 == 0 ? 0 : next());
  write(bv, "bools_stride3", s.b);

  // fuzz_elias_fano_build: flags (shape, sort, universe), universe hint, values.
  const std::string e = "elias_fano_build";
  write(e, "empty", Seed().u8(0).u32(0).b);
  s = Seed().u8(4).u32(0);
  for (std::uint32_t v : {10u, 20u, 30u, 100u, 1000u}) s.u32(v);
  write(e, "example", s.b);
  s = Seed().u8(1).u32(0).u32(1000);
  for (int k = 0; k < 200; ++k) s.u8(next() % 4);
  write(e, "dense_deltas", s.b);
  s = Seed().u8(2 + 8).u32(50000).u32(0);
  for (int k = 0; k < 100; ++k) s.le(next() % 700, 2);
  write(e, "wide_deltas_past_universe", s.b);
  s = Seed().u8(0).u32(0);
  for (std::uint32_t v : {9u, 3u, 0xFFFFFFFFu, 0u, 12u}) s.u32(v);
  write(e, "unsorted", s.b);

  // fuzz_partitioned_elias_fano_build: flags, u64 block size, universe hint, values.
  const std::string p = "partitioned_elias_fano_build";
  write(p, "empty", Seed().u8(0).u64(0).u32(0).b);
  s = Seed().u8(2 + 8).u64(3).u32(0);
  for (std::uint32_t v : {10u, 20u, 30u, 31u, 32u, 100u, 1000u}) s.u32(v);
  write(p, "example", s.b);
  s = Seed().u8(1 + 4).u64(16).u32(0);
  for (int k = 0; k < 300; ++k) s.u8(k % 50 == 0 ? 200 : next() % 3);
  write(p, "clustered_deltas", s.b);
  s = Seed().u8(3).u64(std::uint64_t{1} << 33).u32(7);
  for (std::uint32_t v : {5u, 1u, 0xFFFFFFFFu, 0u, 2u, 2u}) s.u32(v);
  write(p, "unsorted_huge_block", s.b);
  s = Seed().u8(0).u64(0).u32(0);
  for (std::uint32_t v : {3u, 1u, 2u}) s.u32(v);
  write(p, "block0_unsorted", s.b);

  // fuzz_wavelet_build: flags (sigma range, width), sigma, symbols.
  const std::string w = "wavelet_build";
  write(w, "empty", Seed().u8(1).u32(4).b);
  s = Seed().u8(1).u32(4);
  for (int v : {3, 1, 2, 0, 3, 0, 1, 2}) s.u8(v);
  write(w, "example", s.b);
  s = Seed().u8(1).u32(5);
  for (int v : {0, 1, 2, 3, 4, 5, 9, 4, 0}) s.u8(v);
  write(w, "sigma5_out_of_range", s.b);
  s = Seed().u8(2 + 4).u32(0);
  for (std::uint32_t v : {5u, 7u, 0xFFFFFFFFu, 0u, 0xFFFFFFFEu, 5u}) s.u32(v);
  write(w, "huge_sigma", s.b);
  s = Seed().u8(1).u32(300);
  for (int k = 0; k < 400; ++k) s.u8(next() % 17);
  write(w, "many_small", s.b);
  s = Seed().u8(0).u32(1);
  for (int v : {5, 7, 0}) s.u8(v);
  write(w, "sigma1", s.b);
}

// Written after the others, so that their pseudo-random draws stay as they were.
// The encoding of lists of V given as one vector per list.
template <class V>
std::vector<std::uint8_t> lists_bytes(const std::vector<std::vector<V>>& lists) {
  std::vector<V> values;
  std::vector<std::uint64_t> offsets{0};
  for (const auto& list : lists) {
    values.insert(values.end(), list.begin(), list.end());
    offsets.push_back(values.size());
  }
  return elias_fano_lists::BasicEliasFanoLists<V>(values, offsets).to_bytes();
}

void lists() {
  const auto csr = lists_bytes<std::uint32_t>;
  const std::string r = "elias_fano_lists_from_bytes";
  write(r, "empty", elias_fano_lists::EliasFanoLists().to_bytes());
  write(r, "example", csr({{3, 9}, {}, {4, 5, 7}}));
  write(r, "empty_lists", csr({{}, {}, {}}));
  write(r, "extremes", csr({{0}, {0xFFFFFFFFu}, {0, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}}));
  std::vector<std::vector<std::uint32_t>> short_lists;
  for (int t = 0; t < 40; ++t) short_lists.push_back(sorted(next() % 4, 1u << (next() % 31)));
  write(r, "short_lists_40", csr(short_lists));
  write(r, "long_and_short", csr({sorted(700, 3), {5}, sorted(90, 100000), {}, sorted(3, 7)}));

  const std::string b = "elias_fano_lists_build";
  write(b, "empty", {});
  Seed s = Seed().u8(0).u8(2).u8(3).u8(6).u8(0).u8(0).u8(0).u8(3).u8(4).u8(1).u8(2);
  write(b, "example", s.b);
  s = Seed().u8(2).u8(3).u32(0xFFFFFFFFu).u32(0).u32(0xFFFFFFFFu).u8(3).u8(2).u8(255).u8(0);
  write(b, "extremes", s.b);
  s = Seed();
  for (int t = 0; t < 30; ++t) {
    s.u8(t % 4 == 1 ? 1 : 0).u8(next() % 5);
    for (int k = 0; k < 5; ++k) s.u16(next());
  }
  write(b, "short_lists", s.b);
  s = Seed().u8(0).u8(250);
  for (int k = 0; k < 250; ++k) s.u8(next() % 3);
  s.u8(1).u8(200);
  for (int k = 0; k < 200; ++k) s.u16(next() % 5000);
  write(b, "long_lists", s.b);
}

// After the others, so that their seeds keep the random words they had.
void wavelet_readers() {
  const std::string w = "wavelet_from_bytes";
  const auto tree = [](const std::vector<std::uint32_t>& v, std::uint32_t sigma) {
    return wavelet::WaveletTree(v, sigma).to_bytes();
  };
  write(w, "empty", tree({}, 4));
  write(w, "example", tree({3, 1, 2, 0, 3, 0, 1, 2}, 4));
  write(w, "sigma1", tree({5, 7, 0}, 1));
  write(w, "sigma5_out_of_range", tree({0, 1, 2, 3, 4, 5, 9, 4, 0}, 5));
  std::vector<std::uint32_t> v;
  for (int k = 0; k < 700; ++k) v.push_back(static_cast<std::uint32_t>(next() % 300));
  write(w, "random_700_sigma300", tree(v, 300));
  v.clear();
  for (int k = 0; k < 40; ++k) v.push_back(static_cast<std::uint32_t>(next()));
  write(w, "huge_sigma", tree(v, 0xFFFFFFFFu));
}

// An archive of one structure of each class, laid out as the binding's save
// lays it out.
void archives() {
  // Long enough to select through stored indexes (more than 4 blocks).
  std::vector<std::uint64_t> words(60);
  for (std::size_t k = 0; k < words.size(); ++k) words[k] = 0x2d0000F0F0ull * (k + 1);
  const bitvec::BitVector bv(words, 3800);
  const elias_fano::EliasFano ef(std::vector<std::uint32_t>{3, 9, 9, 700}, 700);
  const partitioned_elias_fano::PartitionedEliasFano pef(std::vector<std::uint32_t>{1, 5, 8, 13, 21, 34}, 34, 4);
  const wavelet::WaveletTree wt(std::vector<std::uint32_t>{3, 1, 2, 0, 3}, 4);
  const std::vector<std::uint32_t> values = {1, 2, 3, 5};
  const std::vector<std::uint64_t> offsets = {0, 3, 3, 4};
  const elias_fano_lists::EliasFanoLists lists(values, offsets);
  const std::vector<std::vector<std::uint8_t>> encodings = {bv.to_bytes(), ef.to_bytes(), pef.to_bytes(),
                                                            wt.to_bytes(), lists.to_bytes()};
  // The stored indexes, as the binding's save records them: by reading each
  // encoding once.
  const auto recorded = [](auto&& read) {
    bitvec::StoredIndexes recorder;
    read(bytes::Load{true, true, &recorder});
    return std::move(recorder).section();
  };
  const std::vector<std::vector<std::uint8_t>> indexes = {
      recorded([&](bytes::Load l) { (void)bitvec::BitVector::from_bytes(encodings[0], l); }),
      recorded([&](bytes::Load l) { (void)elias_fano::EliasFano::from_bytes(encodings[1], l); }),
      recorded([&](bytes::Load l) { (void)partitioned_elias_fano::PartitionedEliasFano::from_bytes(encodings[2], l); }),
      recorded([&](bytes::Load l) { (void)wavelet::WaveletTree::from_bytes(encodings[3], l); }),
      {}};
  const std::vector<archive::Item> items = {
      {"bits", {bitvec::kMagic, 8}, encodings[0].size(), bv.words_offset(), indexes[0].size()},
      {"postings", {elias_fano::kMagic, 8}, encodings[1].size(), ef.words_offset(), indexes[1].size()},
      {"blocks", {partitioned_elias_fano::kMagic, 8}, encodings[2].size(), pef.words_offset(), indexes[2].size()},
      {"text", {wavelet::kMagic, 8}, encodings[3].size(), wt.words_offset(), indexes[3].size()},
      {"lists", {elias_fano_lists::kMagic, 8}, encodings[4].size(), lists.words_offset(), 0},
  };
  const archive::Layout layout = archive::plan(items);
  std::vector<std::uint8_t> out = layout.head;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.resize(layout.offsets[i], 0);
    out.insert(out.end(), encodings[i].begin(), encodings[i].end());
    out.resize(layout.index_offsets[i], 0);
    out.insert(out.end(), indexes[i].begin(), indexes[i].end());
  }
  write("archive", "one_of_each_indexed", out);  // "one_of_each": the same as version 1 wrote it
  write("archive", "empty_indexed", archive::plan({}).head);
  // Three entries that all name the vector's bytes, as no writer lays them
  // out: the reader refuses them rather than copy one encoding three times.
  // Names of 4 bytes make every entry 48 bytes long, the first at byte 16.
  const archive::Item plain = {"bits", items[0].type, items[0].size, items[0].words_offset, 0};
  const std::vector<archive::Item> aliases = {plain, {"bit2", plain.type, plain.size, plain.words_offset, 0},
                                              {"bit3", plain.type, plain.size, plain.words_offset, 0}};
  const archive::Layout aliased = archive::plan(aliases);
  out = aliased.head;
  for (std::size_t i = 1; i < 3; ++i)
    for (std::size_t b = 0; b < 8; ++b) out[16 + 48 * i + b] = static_cast<std::uint8_t>(aliased.offsets[0] >> (8 * b));
  out.resize(aliased.offsets[0], 0);
  out.insert(out.end(), encodings[0].begin(), encodings[0].end());
  write("archive", "aliased_indexed", out);  // "aliased": the same in version 1
}

// FM-indexes of byte and token texts at a few sample rates.
void fm_index_readers() {
  const std::string f = "fm_index_from_bytes";
  const auto of_bytes = [](const std::string& text, std::uint64_t rate) {
    return fm_index::FMIndex::build({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, rate).to_bytes();
  };
  write(f, "empty", of_bytes("", 32));
  write(f, "abracadabra", of_bytes("abracadabra", 3));
  write(f, "repeated", of_bytes(std::string(300, 'a'), 1));
  std::string random_text;
  for (int k = 0; k < 120; ++k) random_text.push_back(static_cast<char>(next() % 256));
  write(f, "random_120", of_bytes(random_text, 7));
  // Enough sampled rows for marks with low bits and samples across words.
  std::string dna;
  for (int k = 0; k < 3000; ++k) dna.push_back("ACGT"[next() % 4]);
  write(f, "dna_3000", of_bytes(dna, 4));
  std::vector<std::uint32_t> tokens;
  for (int k = 0; k < 300; ++k) tokens.push_back(k % 3 == 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(next() % 40));
  write(f, "tokens_300", fm_index::FMIndex::build(tokens, 5).to_bytes());
  // "ab" with its bwt "b$a" made "a$b": the same counts, so every length
  // and count holds, but an LF mapping of two cycles, which the reader
  // refuses (accepted, extract gave a byte outside the alphabet). The tree
  // is the root's bits 011 and, from bit 64, the bits 01 of the node of $
  // and a: their data words 6 and 2 become 3 and 1.
  auto ab = of_bytes("ab", 32);
  const auto word = [&](std::size_t at) {
    std::uint64_t w = 0;
    std::memcpy(&w, ab.data() + at, 8);
    return w;
  };
  for (std::size_t at = 0; at + 16 <= ab.size(); at += 8)
    if (word(at) == 6 && word(at + 8) == 2) {
      ab[at] = 3;
      ab[at + 8] = 1;
      break;
    }
  write(f, "two_lf_cycles", ab);
}

}  // namespace

// 64-bit lists, after every other seed so that none of theirs changes.
void wide_lists() {
  const auto csr = lists_bytes<std::uint64_t>;
  const std::string r = "elias_fano_lists_from_bytes";
  write(r, "wide_empty", elias_fano_lists::EliasFanoLists64().to_bytes());
  write(r, "wide_extremes", csr({{0, 1ull << 32, 1ull << 63, ~0ull}, {}, {~0ull}, {5, 5, 1ull << 40}}));
  write(r, "wide_events", csr({sorted64(300, 1ull << 20), {}, sorted64(3, 1ull << 44), sorted64(40, 1000)}));
  std::vector<std::vector<std::uint64_t>> short_lists;
  for (int t = 0; t < 40; ++t) short_lists.push_back(sorted64(next() % 4, 1ull << (next() % 63)));
  write(r, "wide_short_lists_40", csr(short_lists));
  // A lists archive entry under the 64-bit magic.
  const elias_fano_lists::EliasFanoLists64 lists(std::vector<std::uint64_t>{1, 2, 1ull << 63}, std::vector<std::uint64_t>{0, 2, 3});
  const auto encoding = lists.to_bytes();
  const std::vector<archive::Item> items = {{"events", lists.magic(), encoding.size(), lists.words_offset(), 0}};
  const archive::Layout layout = archive::plan(items);
  std::vector<std::uint8_t> out = layout.head;
  out.resize(layout.offsets[0], 0);
  out.insert(out.end(), encoding.begin(), encoding.end());
  write("archive", "wide_lists", out);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  readers();
  constructors();
  lists();
  wavelet_readers();
  archives();
  fm_index_readers();
  wide_lists();
  return 0;
}
