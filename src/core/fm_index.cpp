/*
 * Builds, queries and serializes a compressed full-text index over bytes or 32-bit tokens.
 * Construction maps symbols to ids from 1, with id 0 for the end marker, sorts the suffixes, and
 * keeps the id before each suffix in a wavelet tree. Pattern search, position lookup and text
 * extraction all move between rows by the same step: the start of an id's rows plus that id's rank
 * in the tree. Marked rows hold sampled positions, and a second array maps sampled positions back
 * to rows, which bounds those walks. The starts and the byte-to-id table are not encoded; they are
 * derived again after loading.
 */
#include "core/fm_index.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace quarn::fm_index {

using bitvec::BitVector;
using error::Error;

namespace {

// Zero bytes up to the next multiple of 8 from the encoding's start.
void pad(bytes::Writer& out) {
  static constexpr std::uint8_t kZeros[8] = {};
  // The outer modulo turns 8 into 0 when the size is already aligned: size 13 gives 3 bytes, size
  // 16 none.
  out.raw(kZeros, (8 - out.size() % 8) % 8);
}
// Matches what pad leaves behind a part of this size only if that part starts on a multiple of 8,
// which is why each part of the format is padded.
std::size_t padded(std::size_t size) { return (size + 7) / 8 * 8; }
// False for a nonzero byte and also when the input ends inside the padding, so callers report both
// alike.
bool skip_padding(bytes::Reader& in) {
  std::span<const std::uint8_t> zeros;
  if (!in.take((8 - in.position() % 8) % 8, zeros)) return false;
  return std::all_of(zeros.begin(), zeros.end(), [](std::uint8_t b) { return b == 0; });
}

// A bit vector behind its byte length.
void write_bits(bytes::Writer& out, const BitVector& bits) {
  // The length excludes the padding, so the reader can hand the decoder exactly the vector's
  // bytes.
  out.u64(bits.encoded_size());
  bits.write(out);
  pad(out);
}
error::Result<BitVector> read_bits(bytes::Reader& in, bytes::Load load) {
  std::uint64_t size = 0;
  std::span<const std::uint8_t> encoding;
  if (!in.u64(size) || !in.take(size, encoding)) return bytes::end_of_input();
  auto bits = BitVector::from_bytes(encoding, load);
  // A decoding error takes precedence and is returned as it is; padding is checked only behind a
  // valid vector.
  if (bits && !skip_padding(in)) return Error::invalid_encoding("FMIndex padding is not zero");
  return bits;
}

}  // namespace

// ---- positions ----------------------------------------------------------------

Positions Positions::of(std::vector<std::uint32_t> v) {
  Positions p;
  p.narrow_ = std::move(v);
  return p;
}
Positions Positions::of(std::vector<std::uint64_t> v) {
  Positions p;
  p.wide64_ = std::move(v);
  // Tells which of the two arrays holds the values; write and encoded_size choose the element
  // width by it.
  p.wide_ = true;
  return p;
}

// Neither the count nor the width is written, so read must be given both, derived from the marks,
// the length and the sample rate.
void Positions::write(bytes::Writer& out) const {
  if (wide_)
    out.array<std::uint64_t>(wide64_);
  else
    out.array<std::uint32_t>(narrow_);
  pad(out);
}
std::size_t Positions::encoded_size() const noexcept { return padded(size() * (wide_ ? 8 : 4)); }

error::Result<Positions> Positions::read(bytes::Reader& in, std::uint64_t count, bool wide, std::uint64_t max) {
  Positions p;
  p.wide_ = wide;
  const bool read = wide ? in.array(count, p.wide64_) : in.array(count, p.narrow_);
  if (!read) return bytes::end_of_input();
  if (!skip_padding(in)) return Error::invalid_encoding("FMIndex padding is not zero");
  // Checked once here so that queries can use a stored row as an index without testing it again.
  for (std::size_t i = 0; i < p.size(); ++i)
    if (p[i] > max)
      return Error::invalid_encoding("FMIndex position " + std::to_string(p[i]) + " exceeds len " +
                                     std::to_string(max));
  return p;
}

// ---- construction -------------------------------------------------------------

FMIndex FMIndex::build(std::span<const std::uint8_t> text, std::uint64_t sample_rate) {
  FMIndex fm;
  fm.kind_ = Kind::bytes;
  fm.len_ = text.size();
  fm.sample_rate_ = sample_rate;
  std::array<std::uint64_t, 256> counts{};
  for (const std::uint8_t b : text) ++counts[b];
  std::vector<std::uint32_t> alphabet;
  // Entry 0 is the end marker, which occurs once. For "banana" the alphabet becomes a, b, n and
  // the counts 1, 3, 1, 2.
  std::vector<std::uint64_t> id_counts{1};
  for (std::uint32_t b = 0; b < 256; ++b)
    if (counts[b]) {
      alphabet.push_back(b);
      id_counts.push_back(counts[b]);
      // The size after the push is the id, so ids start at 1 and 0 stays the mark of an absent
      // byte. index reads this table, so it must be filled before that call.
      fm.byte_ids_[b] = static_cast<std::uint32_t>(alphabet.size());
    }
  fm.alphabet_ = std::move(alphabet);
  fm.counts_ = std::move(id_counts);
  // Narrow entries halve the suffix array's memory. from_bytes repeats this test on the length to
  // know the stored width.
  if (fm.len_ <= suffix_array::kMaxNarrow)
    fm.index<std::uint8_t, std::uint32_t>(text.data(), 256, nullptr);
  else
    fm.index<std::uint8_t, std::uint64_t>(text.data(), 256, nullptr);
  return fm;
}

FMIndex FMIndex::build(std::vector<std::uint32_t> tokens, std::uint64_t sample_rate) {
  FMIndex fm;
  fm.kind_ = Kind::tokens;
  fm.len_ = tokens.size();
  fm.sample_rate_ = sample_rate;
  std::vector<std::uint32_t> alphabet;
  {
    // The sorted copy is as long as the text; the block frees it before the suffix array is
    // allocated.
    std::vector<std::uint32_t> sorted = tokens;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    alphabet.assign(sorted.begin(), sorted.end());
  }
  // The text in ids from 0 (the sort's alphabet), by a table where the
  // symbols are small, by search otherwise.
  std::vector<std::uint64_t> id_counts(alphabet.size() + 1, 0);
  id_counts[0] = 1;
  const std::uint64_t top = alphabet.empty() ? 0 : alphabet.back();
  // This keeps the table within max(token count, 65536) entries. With 1000 tokens, a largest
  // symbol of 50000 uses the table and one of 70000 the search.
  if (top < std::max<std::uint64_t>(tokens.size(), 1u << 16)) {
    std::vector<std::uint32_t> table(top + 1);
    for (std::uint32_t c = 0; c < alphabet.size(); ++c) table[alphabet[c]] = c;
    for (std::uint32_t& t : tokens) t = table[t];
  } else {
    for (std::uint32_t& t : tokens)
      t = static_cast<std::uint32_t>(std::lower_bound(alphabet.begin(), alphabet.end(), t) - alphabet.begin());
  }
  // Tokens are now ids from 0, while slot 0 of the counts belongs to the end marker, hence the
  // shift by one.
  for (const std::uint32_t t : tokens) ++id_counts[t + 1];
  const auto sigma = static_cast<std::uint32_t>(alphabet.size());
  fm.alphabet_ = std::move(alphabet);
  fm.counts_ = std::move(id_counts);
  if (fm.len_ <= suffix_array::kMaxNarrow)
    fm.index<std::uint32_t, std::uint32_t>(tokens.data(), sigma, &tokens);
  else
    fm.index<std::uint32_t, std::uint64_t>(tokens.data(), sigma, &tokens);
  return fm;
}

// The suffix array, then one pass over it that keeps the samples and turns
// each entry into the bwt's id in place; the wavelet tree is built from that,
// once an owned text is released (the tree's bits and their copy into bit
// vectors then take the text's place).
template <class Char, class Index>
void FMIndex::index(const Char* text, std::uint32_t sort_sigma, std::vector<std::uint32_t>* owned) {
  const std::uint64_t n = len_, rate = sample_rate_;
  std::vector<Index> sa(n);
  if constexpr (sizeof(Char) == 1)
    suffix_array::build(std::span<const std::uint8_t>(text, n), std::span<Index>(sa));
  else
    suffix_array::build(std::span<const std::uint32_t>(text, n), sort_sigma, std::span<Index>(sa));
  // The id of the symbol just before p, or the end marker's 0 for the text's start. Token texts
  // already hold ids from 0 and need just the shift; bytes go through the table.
  const auto id = [&](std::uint64_t p) -> Index {  // bwt id of the row of position p
    if (p == 0) return 0;
    if constexpr (sizeof(Char) == 1)
      return byte_ids_[text[p - 1]];
    else
      return text[p - 1] + 1;
  };

  // One bit for each of the n + 1 rows, rounded up to whole words.
  std::vector<std::uint64_t> marks((n + 1 + 63) / 64);
  std::vector<Index> samples, rows_of(n / rate + 1);
  samples.reserve(n / rate + 2);
  // Lets the loop replace a division per row with a mask: 10 & 3 and 10 % 4 are both 2.
  const bool power_of_two = (rate & (rate - 1)) == 0;
  Index first = 0;  // row 0's id: sa holds rows 1..n
  // The position must be read before its slot is overwritten with the id. Going in row order also
  // puts the samples in the order of their marks, so the rank of a marked row is its index in
  // samples.
  for (std::uint64_t r = 0; r <= n; ++r) {
    // Row 0 is the empty suffix at position n, which the suffix array does not contain.
    const std::uint64_t p = r == 0 ? n : sa[r - 1];
    if ((power_of_two ? p & (rate - 1) : p % rate) == 0) {
      marks[r / 64] |= std::uint64_t{1} << (r % 64);
      samples.push_back(static_cast<Index>(p));
      rows_of[p / rate] = static_cast<Index>(r);
    }
    (r == 0 ? first : sa[r - 1]) = id(p);
  }
  // From here on text dangles and id must not be called. Swapping with an empty vector gives the
  // memory back, which clear would not.
  if (owned) std::vector<std::uint32_t>().swap(*owned);
  // The callback reads sa, so sa can be released only after the build returns.
  bwt_ = huffman_wavelet::HuffmanWavelet::build(counts_, [&](std::uint64_t r) { return r == 0 ? first : sa[r - 1]; });
  std::vector<Index>().swap(sa);
  sampled_ = BitVector(marks, n + 1);
  samples_ = Positions::of(std::move(samples));
  rows_of_ = Positions::of(std::move(rows_of));
  set_starts();
}

void FMIndex::set_starts() {
  // starts_[c] is the first row whose suffix begins with id c: counts 1, 3, 1, 2 give starts 0, 1,
  // 4, 5.
  starts_.assign(counts_.size(), 0);
  for (std::size_t c = 1; c < counts_.size(); ++c) starts_[c] = starts_[c - 1] + counts_[c - 1];
  if (kind_ == Kind::bytes)
    for (std::uint32_t c = 0; c < alphabet_.size(); ++c) byte_ids_[alphabet_[c]] = c + 1;
}

// ---- queries --------------------------------------------------------------------

std::uint32_t FMIndex::id_of(std::int64_t symbol) const noexcept {
  if (kind_ == Kind::bytes) return symbol >= 0 && symbol < 256 ? byte_ids_[static_cast<std::size_t>(symbol)] : 0;
  // Rejected before the cast below, which would otherwise wrap 2^32 + 5 to symbol 5.
  if (symbol < 0 || symbol > 0xFFFFFFFF) return 0;
  const auto it = std::lower_bound(alphabet_.begin(), alphabet_.end(), static_cast<std::uint32_t>(symbol));
  return it != alphabet_.end() && *it == symbol ? static_cast<std::uint32_t>(it - alphabet_.begin()) + 1 : 0;
}

template <class Symbol>
FMIndex::Rows FMIndex::find_ids(std::span<const Symbol> pattern) const noexcept {
  // Backward search: [a, b) holds the rows whose suffixes begin with the part of the pattern read
  // so far, at first all rows. In "banana", searching "an", n narrows [0, 7) to [5, 7) and then a
  // gives [2, 4), the suffixes at 3 and 1.
  std::uint64_t a = 0, b = len_ + 1;
  for (std::size_t k = pattern.size(); k-- > 0;) {
    const std::uint32_t c = id_of(pattern[k]);
    // Id 0 would otherwise be searched as the end marker.
    if (c == 0) return {0, 0};
    // Replaces a and b by the number of c's before each of them; equal counts mean no row in the
    // range is preceded by c.
    bwt_.rank_pair(c, a, b);
    if (a >= b) return {0, 0};
    a += starts_[c];
    b += starts_[c];
  }
  return {a, b};
}
FMIndex::Rows FMIndex::find(std::span<const std::uint8_t> pattern) const noexcept { return find_ids(pattern); }
FMIndex::Rows FMIndex::find(std::span<const std::int64_t> pattern) const noexcept { return find_ids(pattern); }

// Steps left to a sampled row: fewer than sample_rate steps, and never more
// than len + 1 (a position decreases at each step and 0 is sampled).
std::uint64_t FMIndex::position(std::uint64_t row) const noexcept {
  // The bound also ends the walk if no marked row is met. In "banana" at rate 4, row 2 goes
  // through rows 6 and 3 to row 4, marked with position 0; three steps make the answer 3.
  const std::uint64_t bound = std::min(sample_rate_, len_ + 1);
  std::uint64_t steps = 0;
  while (!sampled_.get(row) && steps < bound) {
    const auto [c, rank] = bwt_.access_rank(row);
    row = starts_[c] + rank;
    ++steps;
  }
  // Counts the marks before the row, which is its index in samples_. The fallback to 0 and the
  // final minimum keep the result within 0 to len.
  const std::uint64_t j = sampled_.rank1(row);
  return std::min((j < samples_.size() ? samples_[j] : 0) + steps, len_);
}

std::vector<std::int64_t> FMIndex::locate(Rows rows, std::uint64_t limit) const {
  std::vector<std::int64_t> out;
  // Needs no walks, since the matches are known to be 0 to len; the end of the text counts as one.
  if (rows.begin == 0 && rows.end == len_ + 1) {  // the empty pattern: every position
    out.resize(std::min(limit, len_ + 1));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int64_t>(i);
    return out;
  }
  out.reserve(rows.end - rows.begin);
  // Row order is not text order, so all rows are located before the limit can pick the smallest
  // positions.
  for (std::uint64_t r = rows.begin; r < rows.end; ++r) out.push_back(static_cast<std::int64_t>(position(r)));
  if (limit < out.size()) {
    // Moves the limit smallest positions to the front, so just those are sorted below.
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(limit), out.end());
    out.resize(limit);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// From the sampled position at or after stop (or the end's row 0), step left
// to start, writing the symbols below stop.
template <class Out>
void FMIndex::extract_into(std::uint64_t start, std::uint64_t stop, Out* out) const noexcept {
  // Rounds up without adding to stop first, so the sum cannot overflow.
  const std::uint64_t k = stop / sample_rate_ + (stop % sample_rate_ != 0);
  std::uint64_t p = len_, row = 0;
  // Past the last sampled position the walk starts from the end of the text. In "banana" at rate
  // 4, stop 3 starts at position 4, row 5, while stop 5 starts at position 6, row 0.
  if (k < rows_of_.size()) {
    p = k * sample_rate_;
    row = rows_of_[k];
  }
  while (p > start) {
    const auto [c, rank] = bwt_.access_rank(row);
    // Symbols at or after stop are stepped over, as they lie between it and the sampled start.
    // Output fills from the back, and the test for 0 keeps the alphabet index from wrapping.
    if (--p < stop) out[p - start] = static_cast<Out>(c == 0 ? 0 : alphabet_[c - 1]);
    row = starts_[c] + rank;
  }
}
void FMIndex::extract(std::uint64_t start, std::uint64_t stop, std::uint8_t* out) const noexcept {
  extract_into(start, stop, out);
}
void FMIndex::extract(std::uint64_t start, std::uint64_t stop, std::uint32_t* out) const noexcept {
  extract_into(start, stop, out);
}

// ---- byte format --------------------------------------------------------------

std::size_t FMIndex::head_size() const noexcept { return 32 + 8 * counts_.size() + padded(4 * alphabet_.size()); }

std::size_t FMIndex::encoded_size() const noexcept {
  // The terms follow the order in write; the extra 8 is the length word that write_bits puts
  // before the marks.
  return head_size() + padded(bwt_.encoded_size()) + padded(8 + sampled_.encoded_size()) + samples_.encoded_size() +
         rows_of_.encoded_size();
}

std::size_t FMIndex::words_offset() const noexcept {
  // If the tree encodes to nothing, the marks come directly after the head, behind their length
  // word.
  return head_size() + (bwt_.encoded_size() ? bwt_.words_offset() : 8 + sampled_.words_offset());
}

void FMIndex::write(bytes::Writer& out) const {
  // from_bytes reads in this same order. The number of symbols stands before the arrays because it
  // gives both their lengths.
  out.magic({kMagic, 8});
  out.u32(static_cast<std::uint32_t>(kind_));
  out.u32(static_cast<std::uint32_t>(alphabet_.size()));
  out.u64(len_);
  out.u64(sample_rate_);
  out.array<std::uint64_t>(counts_);
  out.array<std::uint32_t>(alphabet_);
  pad(out);
  bwt_.write(out);
  pad(out);
  write_bits(out, sampled_);
  samples_.write(out);
  rows_of_.write(out);
}

std::vector<std::uint8_t> FMIndex::to_bytes() const {
  bytes::Writer out;
  out.reserve(encoded_size());
  write(out);
  return std::move(out).finish();
}

error::Result<FMIndex> FMIndex::from_bytes(std::span<const std::uint8_t> data, bytes::Load load) {
  bytes::Reader in(data, load);
  if (in.size() < 8) return bytes::end_of_input();
  if (!in.starts_with({kMagic, 8})) return Error::invalid_encoding("bad magic for FMIndex");
  std::span<const std::uint8_t> skipped;
  in.take(8, skipped);
  FMIndex fm;
  std::uint32_t kind = 0, sigma = 0;
  if (!in.u32(kind) || !in.u32(sigma) || !in.u64(fm.len_) || !in.u64(fm.sample_rate_)) return bytes::end_of_input();
  if (kind > 1) return Error::invalid_encoding("FMIndex kind " + std::to_string(kind) + " is unknown");
  fm.kind_ = static_cast<Kind>(kind);
  // Tested before len + 1 is computed from it below.
  if (fm.len_ > kMaxLen) return Error::invalid_encoding("FMIndex len " + std::to_string(fm.len_) + " too large");
  // The rate divides the length below, and positions in queries.
  if (fm.sample_rate_ == 0) return Error::invalid_encoding("FMIndex sample_rate is 0");
  if (fm.kind_ == Kind::bytes && sigma > 256)
    return Error::invalid_encoding("FMIndex of bytes with " + std::to_string(sigma) + " symbols");
  // Widened first, as sigma + 1 in 32 bits would wrap to 0 for the largest sigma.
  if (!in.array(std::uint64_t{sigma} + 1, fm.counts_) || !in.array(sigma, fm.alphabet_)) return bytes::end_of_input();
  if (!skip_padding(in)) return Error::invalid_encoding("FMIndex padding is not zero");
  std::uint64_t total = 0;
  for (std::size_t c = 0; c < fm.counts_.size(); ++c) {
    const std::uint64_t k = fm.counts_[c];
    // Compares with the room left instead of adding first, so huge counts cannot overflow total.
    // With len 6 and counts 1, 3 read, 3 remain and a count of 4 fails.
    if (k == 0 || k > fm.len_ + 1 - total || (c == 0 && k != 1))
      return Error::invalid_encoding("FMIndex symbol counts do not add up to len + 1");
    total += k;
  }
  if (total != fm.len_ + 1) return Error::invalid_encoding("FMIndex symbol counts do not add up to len + 1");
  // id_of's binary search needs strictly ascending symbols, and set_starts uses byte symbols as
  // indices into a table for 256 values.
  for (std::size_t c = 0; c < fm.alphabet_.size(); ++c)
    if ((c > 0 && fm.alphabet_[c] <= fm.alphabet_[c - 1]) || (fm.kind_ == Kind::bytes && fm.alphabet_[c] > 255))
      return Error::invalid_encoding("FMIndex alphabet is not ascending");

  auto bwt = huffman_wavelet::HuffmanWavelet::read(in, fm.counts_, load);
  if (!bwt) return std::move(bwt).error();
  fm.bwt_ = std::move(bwt).value();
  if (!skip_padding(in)) return Error::invalid_encoding("FMIndex padding is not zero");
  auto sampled = read_bits(in, load);
  if (!sampled) return std::move(sampled).error();
  fm.sampled_ = std::move(sampled).value();
  if (fm.sampled_.len() != fm.len_ + 1)
    return Error::invalid_encoding("FMIndex marks hold " + std::to_string(fm.sampled_.len()) + " bits, expected len + 1");
  const bool wide = fm.len_ > suffix_array::kMaxNarrow;
  // One sample for each marked row, so the rank of a marked row always falls inside samples_.
  auto samples = Positions::read(in, fm.sampled_.count_ones(), wide, fm.len_);
  if (!samples) return std::move(samples).error();
  fm.samples_ = std::move(samples).value();
  auto rows_of = Positions::read(in, fm.len_ / fm.sample_rate_ + 1, wide, fm.len_);
  if (!rows_of) return std::move(rows_of).error();
  fm.rows_of_ = std::move(rows_of).value();
  if (!in.at_end()) return Error::invalid_encoding("trailing bytes after FMIndex");
  // Runs last because it needs the counts and alphabet already checked.
  fm.set_starts();
  return fm;
}

std::size_t FMIndex::size_in_bytes() const noexcept {
  // The tree and the marks include their own object size, which sizeof(*this) already covers, so
  // it is subtracted.
  return sizeof(*this) + alphabet_.owned_bytes() + counts_.owned_bytes() + starts_.capacity() * 8 +
         bwt_.size_in_bytes() - sizeof(bwt_) + sampled_.size_in_bytes() - sizeof(sampled_) +
         samples_.size_in_bytes() + rows_of_.size_in_bytes();
}

}  // namespace quarn::fm_index
