// FM-index: counts, locates and extracts patterns of a text from its
// Burrows-Wheeler transform, in about the text's compressed size.
//
// Rows: the text's n + 1 suffixes (the empty one, at position n, first) in
// sorted order; bwt[r] is the symbol before row r's suffix (the end symbol
// for the suffix at 0). Symbols are compact ids: 0 the end, c + 1 the c-th
// smallest distinct symbol of the text (alphabet[c]). starts[c] counts the
// rows whose suffix begins below symbol c, so the pattern's rows narrow from
// the last symbol to the first: [a, b) -> starts[c] + rank_c([a, b)), and
// each row steps to the row of the suffix one position to the left with
// LF(r) = starts[bwt[r]] + rank_{bwt[r]}(r).
//
// The bwt lives in a Huffman-shaped wavelet tree. Every row whose position
// is a multiple of the step (sample_rate; see sample_step) is sampled: those
// rows, ascending, are an Elias-Fano sequence (marks; about 2 + log2(step)
// bits each), and samples[j] is the position of the j-th of them divided by
// the step. locate steps left from a row until it reaches a sampled one,
// fewer than step steps, each a membership probe of the marks. rows_of[k] is
// the row of position k * 2 * step, from which extract steps left to the
// start of a range. samples and rows_of are packed to the bits of their
// largest possible value (len / step and len).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/bits/bitvec.hpp"
#include "core/base/bytes.hpp"
#include "core/base/error.hpp"
#include "core/sequences/elias_fano.hpp"
#include "core/text/huffman_wavelet.hpp"
#include "core/base/packed_ints.hpp"
#include "core/text/suffix_array.hpp"

namespace quarn::fm_index {

inline constexpr char kMagic[] = "QUARFM01";
// The rows, one more than the symbols, are bits of one bit vector.
inline constexpr std::uint64_t kMaxLen = bitvec::kMaxLen - 1;

// A byte text answers byte patterns and gives bytes back; a token text has
// symbols up to 2^32 - 1.
enum class Kind : std::uint32_t { bytes = 0, tokens = 1 };

class FMIndex {
 public:
  FMIndex() = default;
  // sample_rate >= 1, text.size() <= kMaxLen (callers check). Throw only
  // std::bad_alloc.
  static FMIndex build(std::span<const std::uint8_t> text, std::uint64_t sample_rate);
  static FMIndex build(std::vector<std::uint32_t> tokens, std::uint64_t sample_rate);

  Kind kind() const noexcept { return kind_; }
  std::uint64_t len() const noexcept { return len_; }
  std::uint64_t sample_rate() const noexcept { return sample_rate_; }
  std::span<const std::uint32_t> alphabet() const noexcept { return alphabet_; }

  // The rows [begin, end) whose suffixes start with the pattern: all n + 1
  // for the empty pattern, none (0, 0) when it does not occur. A symbol not
  // in the text (any value of a byte pattern on a token text is a symbol)
  // occurs nowhere.
  struct Rows {
    std::uint64_t begin, end;
  };
  Rows find(std::span<const std::uint8_t> pattern) const noexcept;
  Rows find(std::span<const std::int64_t> pattern) const noexcept;
  // The rows' positions, ascending; only the smallest limit of them.
  std::vector<std::int64_t> locate(Rows rows, std::uint64_t limit) const;
  // Writes the symbols of positions [start, stop), start <= stop <= len.
  void extract(std::uint64_t start, std::uint64_t stop, std::uint8_t* out) const noexcept;
  void extract(std::uint64_t start, std::uint64_t stop, std::uint32_t* out) const noexcept;

  // "QUARFM01", u32 kind, u32 sigma (distinct symbols), u64 len, u64
  // sample_rate, then counts (sigma + 1 u64: the end's, 1, then each
  // symbol's), the alphabet (sigma u32, ascending), the wavelet tree's bit
  // vectors, the marks (a 64-bit Elias-Fano sequence of the sampled rows),
  // the samples and rows_of (packed words): the bit vectors and the marks
  // behind their byte length, each part zero-padded to a multiple of 8 bytes.
  std::vector<std::uint8_t> to_bytes() const;
  void write(bytes::Writer& out) const;
  std::size_t encoded_size() const noexcept;
  std::size_t words_offset() const noexcept;
  // Reads exactly one encoding, checking every count and array length
  // against the input before reserving, the wavelet tree's nodes against
  // the counts, every position against len, and then, walking the LF
  // mapping once through every row (check_walks), that the bwt is one
  // text's and the marks, samples and rows_of its positions' rows: an
  // accepted encoding is the index of the text it extracts.
  //
  // Without load.check, only the fields (counts, alphabet, lengths, the
  // tree's node counts: nothing that grows with len) are checked, and the
  // bit vectors and marks are read as their readers read unchecked. Every
  // query then stays memory-safe whatever the bytes: rows are clamped
  // below len + 1 at each step (lf, find), walks take at most
  // min(step, len + 1) steps, positions are clamped to len, and no answer
  // is larger than len + 1 positions or the range asked for.
  static error::Result<FMIndex> from_bytes(std::span<const std::uint8_t> data, bytes::Load load = bytes::Load::copy);

  std::size_t size_in_bytes() const noexcept;

 private:
  // owned: the text's own copy (a token text), released once read.
  template <class Char, class Index>
  void index(const Char* text, std::uint32_t sort_sigma, std::vector<std::uint32_t>* owned);
  void set_starts();
  std::uint32_t id_of(std::int64_t symbol) const noexcept;
  template <class Symbol>
  Rows find_ids(std::span<const Symbol> pattern) const noexcept;
  // LF(row) and the symbol read on the way. The rank is kept below the
  // symbol's count (which it is in a checked index), so that rows stay below
  // len + 1 in an index read unchecked, whatever its bits say.
  struct Step {
    std::uint32_t symbol;
    std::uint64_t row;
  };
  Step lf(std::uint64_t row) const noexcept {
    const auto [c, rank] = bwt_.access_rank(row);
    return {c, starts_[c] + std::min(rank, counts_[c] - 1)};
  }
  std::uint64_t position(std::uint64_t row) const noexcept;
  template <class Out>
  void extract_into(std::uint64_t start, std::uint64_t stop, Out* out) const noexcept;
  std::size_t head_size() const noexcept;
  std::string check_walks() const;
  template <class Index>
  std::string check_walks_with() const;
  // Positions between two samples: sample_rate, raised for texts of more
  // than 2^31 x sample_rate symbols so that the marks stay below 2^32 rows
  // (the most an Elias-Fano sequence holds).
  std::uint64_t sample_step() const noexcept { return std::max(sample_rate_, (len_ >> 31) + 1); }
  // Positions between two entries of rows_of (more than len when there is
  // one entry: at most 2^42, so never overflowing).
  std::uint64_t rows_of_step() const noexcept { return 2 * std::min(sample_step(), len_ + 1); }

  Kind kind_ = Kind::bytes;
  std::uint64_t len_ = 0;
  std::uint64_t sample_rate_ = 1;
  memory::Array<std::uint32_t> alphabet_;  // distinct symbols, ascending
  memory::Array<std::uint64_t> counts_;    // rows of each id: 1 for the end, then the alphabet's
  std::vector<std::uint64_t> starts_;      // rows before each id's
  std::array<std::uint32_t, 256> byte_ids_{};  // a byte text's ids (0: absent)
  huffman_wavelet::HuffmanWavelet bwt_;
  elias_fano::EliasFano64 marks_;  // len / sample_rate + 1 sampled rows, ascending
  packed_ints::PackedInts samples_;  // per mark: its position / sample_rate
  packed_ints::PackedInts rows_of_;  // len / (2 sample_rate) + 1 rows
};

}  // namespace quarn::fm_index
