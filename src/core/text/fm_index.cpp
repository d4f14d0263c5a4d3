#include "core/text/fm_index.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace quarn::fm_index {

using elias_fano::EliasFano64;
using packed_ints::PackedInts;
using error::Error;

namespace {

// Zero bytes up to the next multiple of 8 from the encoding's start.
void pad(bytes::Writer& out) {
  static constexpr std::uint8_t kZeros[8] = {};
  out.raw(kZeros, (8 - out.size() % 8) % 8);
}
std::size_t padded(std::size_t size) { return (size + 7) / 8 * 8; }
bool skip_padding(bytes::Reader& in) {
  std::span<const std::uint8_t> zeros;
  if (!in.take((8 - in.position() % 8) % 8, zeros)) return false;
  return std::all_of(zeros.begin(), zeros.end(), [](std::uint8_t b) { return b == 0; });
}

// The packed words of samples or rows_of.
void write_packed(bytes::Writer& out, const PackedInts& values) {
  out.array<std::uint64_t>(values.words());
}
// count values of the width of max, each checked to be at most max when
// check (unchecked, a query clamps what it reads).
error::Result<PackedInts> read_packed(bytes::Reader& in, std::uint64_t count, std::uint64_t max, const char* what,
                                      bool check) {
  const std::uint32_t width = packed_ints::width_of(max);
  memory::Array<std::uint64_t> words;
  if (!in.array(packed_ints::words_for(count, width), words)) return bytes::end_of_input();
  const std::uint64_t tail = count * width % 64;
  if (tail != 0 && words[words.size() - 1] >> tail != 0)
    return Error::invalid_encoding(std::string("FMIndex ") + what + "s have bits past their end");
  PackedInts values(std::move(words), count, width);
  for (std::uint64_t i = 0; check && i < count; ++i)
    if (values[i] > max)
      return Error::invalid_encoding(std::string("FMIndex ") + what + " " + std::to_string(values[i]) + " exceeds " +
                                     std::to_string(max));
  return values;
}

}  // namespace

// ---- construction -------------------------------------------------------------

FMIndex FMIndex::build(std::span<const std::uint8_t> text, std::uint64_t sample_rate) {
  FMIndex fm;
  fm.kind_ = Kind::bytes;
  fm.len_ = text.size();
  fm.sample_rate_ = sample_rate;
  std::array<std::uint64_t, 256> counts{};
  for (const std::uint8_t b : text) ++counts[b];
  std::vector<std::uint32_t> alphabet;
  std::vector<std::uint64_t> id_counts{1};
  for (std::uint32_t b = 0; b < 256; ++b)
    if (counts[b]) {
      alphabet.push_back(b);
      id_counts.push_back(counts[b]);
      fm.byte_ids_[b] = static_cast<std::uint32_t>(alphabet.size());
    }
  fm.alphabet_ = std::move(alphabet);
  fm.counts_ = std::move(id_counts);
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
  if (top < std::max<std::uint64_t>(tokens.size(), 1u << 16)) {
    std::vector<std::uint32_t> table(top + 1);
    for (std::uint32_t c = 0; c < alphabet.size(); ++c) table[alphabet[c]] = c;
    for (std::uint32_t& t : tokens) t = table[t];
  } else {
    for (std::uint32_t& t : tokens)
      t = static_cast<std::uint32_t>(std::lower_bound(alphabet.begin(), alphabet.end(), t) - alphabet.begin());
  }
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
  const std::uint64_t n = len_, rate = sample_step();
  std::vector<Index> sa(n);
  if constexpr (sizeof(Char) == 1)
    suffix_array::build(std::span<const std::uint8_t>(text, n), std::span<Index>(sa));
  else
    suffix_array::build(std::span<const std::uint32_t>(text, n), sort_sigma, std::span<Index>(sa));
  const auto id = [&](std::uint64_t p) -> Index {  // bwt id of the row of position p
    if (p == 0) return 0;
    if constexpr (sizeof(Char) == 1)
      return byte_ids_[text[p - 1]];
    else
      return text[p - 1] + 1;
  };

  const std::uint64_t step = rows_of_step();
  std::vector<std::uint64_t> marks;
  marks.reserve(n / rate + 1);
  PackedInts samples(n / rate + 1, packed_ints::width_of(n / rate));
  PackedInts rows_of(n / step + 1, packed_ints::width_of(n));
  const bool power_of_two = (rate & (rate - 1)) == 0;
  Index first = 0;  // row 0's id: sa holds rows 1..n
  for (std::uint64_t r = 0; r <= n; ++r) {
    const std::uint64_t p = r == 0 ? n : sa[r - 1];
    if ((power_of_two ? p & (rate - 1) : p % rate) == 0) {
      samples.set(marks.size(), p / rate);
      marks.push_back(r);
      if (p % step == 0) rows_of.set(p / step, r);
    }
    (r == 0 ? first : sa[r - 1]) = id(p);
  }
  if (owned) std::vector<std::uint32_t>().swap(*owned);
  bwt_ = huffman_wavelet::HuffmanWavelet::build(counts_, [&](std::uint64_t r) { return r == 0 ? first : sa[r - 1]; });
  std::vector<Index>().swap(sa);
  marks_ = EliasFano64(marks, n);
  samples.finish();
  rows_of.finish();
  samples_ = std::move(samples);
  rows_of_ = std::move(rows_of);
  set_starts();
}

void FMIndex::set_starts() {
  starts_.assign(counts_.size(), 0);
  for (std::size_t c = 1; c < counts_.size(); ++c) starts_[c] = starts_[c - 1] + counts_[c - 1];
  if (kind_ == Kind::bytes)
    for (std::uint32_t c = 0; c < alphabet_.size(); ++c) byte_ids_[alphabet_[c]] = c + 1;
}

// ---- queries --------------------------------------------------------------------

std::uint32_t FMIndex::id_of(std::int64_t symbol) const noexcept {
  if (kind_ == Kind::bytes) return symbol >= 0 && symbol < 256 ? byte_ids_[static_cast<std::size_t>(symbol)] : 0;
  if (symbol < 0 || symbol > 0xFFFFFFFF) return 0;
  const auto it = std::lower_bound(alphabet_.begin(), alphabet_.end(), static_cast<std::uint32_t>(symbol));
  return it != alphabet_.end() && *it == symbol ? static_cast<std::uint32_t>(it - alphabet_.begin()) + 1 : 0;
}

template <class Symbol>
FMIndex::Rows FMIndex::find_ids(std::span<const Symbol> pattern) const noexcept {
  std::uint64_t a = 0, b = len_ + 1;
  for (std::size_t k = pattern.size(); k-- > 0;) {
    const std::uint32_t c = id_of(pattern[k]);
    if (c == 0) return {0, 0};
    bwt_.rank_pair(c, a, b);
    // Ranks of c are at most its count: kept so where the bits were read
    // unchecked, and the rows stay within len + 1.
    a = std::min(a, counts_[c]);
    b = std::min(b, counts_[c]);
    if (a >= b) return {0, 0};
    a += starts_[c];
    b += starts_[c];
  }
  return {a, b};
}
FMIndex::Rows FMIndex::find(std::span<const std::uint8_t> pattern) const noexcept { return find_ids(pattern); }
FMIndex::Rows FMIndex::find(std::span<const std::int64_t> pattern) const noexcept { return find_ids(pattern); }

// Steps left to a sampled row: fewer than sample_step() steps, and never more
// than len + 1 (a position decreases at each step and 0 is sampled). Each
// step probes the marks for the row (one select0 and a short scan).
std::uint64_t FMIndex::position(std::uint64_t row) const noexcept {
  const std::uint64_t step = sample_step(), bound = std::min(step, len_ + 1);
  std::uint64_t steps = 0;
  for (;;) {
    const auto mark = marks_.next_geq(row);
    if (mark.index < marks_.len() && mark.value == row)
      return std::min(samples_[mark.index] * step + steps, len_);
    if (steps == bound) return len_;  // only a corrupt encoding gets here
    row = lf(row).row;
    ++steps;
  }
}

std::vector<std::int64_t> FMIndex::locate(Rows rows, std::uint64_t limit) const {
  std::vector<std::int64_t> out;
  if (rows.begin == 0 && rows.end == len_ + 1) {  // the empty pattern: every position
    out.resize(std::min(limit, len_ + 1));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int64_t>(i);
    return out;
  }
  out.reserve(rows.end - rows.begin);
  for (std::uint64_t r = rows.begin; r < rows.end; ++r) out.push_back(static_cast<std::int64_t>(position(r)));
  if (limit < out.size()) {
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
  const std::uint64_t step = rows_of_step();
  const std::uint64_t k = stop / step + (stop % step != 0);
  std::uint64_t p = len_, row = 0;
  if (k < rows_of_.size()) {
    p = k * step;
    row = std::min(rows_of_[k], len_);  // as lf(): unchecked entries may exceed len
  }
  while (p > start) {
    const Step left = lf(row);
    if (--p < stop) out[p - start] = static_cast<Out>(left.symbol == 0 ? 0 : alphabet_[left.symbol - 1]);
    row = left.row;
  }
}
void FMIndex::extract(std::uint64_t start, std::uint64_t stop, std::uint8_t* out) const noexcept {
  extract_into(start, stop, out);
}
void FMIndex::extract(std::uint64_t start, std::uint64_t stop, std::uint32_t* out) const noexcept {
  extract_into(start, stop, out);
}

// ---- checking a read index ------------------------------------------------------

// Whether the bwt is the transform of one text, and the marks, samples and
// rows_of its positions' rows; an empty string when they are, else what is
// wrong. Each sample must be claimed by one mark (the samples are then a
// permutation of 0..len / step); call the mark claiming s its row M(s). The
// LF walk from row 0 (position len) must reach M(len / step) len % step
// steps later; from M(s), s > 0, it must reach M(s - 1) step steps later;
// from M(0) one step must reach row 0 (the one row LF maps to row 0, whose
// symbol is the end), and no other step may reach row 0. Chained, these are
// one walk from row 0 that returns there after len + 1 steps and no sooner:
// the LF mapping is one cycle, so the bwt is the transform of the text read
// along it (a string with one end symbol is a transform exactly when its LF
// mapping is one cycle), and M(s) is the row of position s * step: every
// mark and sample is proven. rows_of[k] must be the mark of its position.
//
// The stretches between marks are independent, so they are walked many at
// once: a walk's next read is prefetched while the other lanes take their
// steps, and the time is bounded by the memory's throughput, not its
// latency. LF of every row is computed first (the tree's nodes merged from
// the leaves up a block of rows at a time, each read once front to back) into an array of 4 bytes per
// row (8 from 2^32 rows), beside M (one entry per mark), so that a step is
// one read and a stretch's end one compare.
std::string FMIndex::check_walks() const {
  if (len_ < std::uint64_t{0xFFFFFFFF}) return check_walks_with<std::uint32_t>();
  return check_walks_with<std::uint64_t>();
}

template <class Index>
std::string FMIndex::check_walks_with() const {
  static const std::string kSamples = "samples are not the positions of their rows";
  const std::uint64_t n = len_, step = sample_step(), top = n / step, sampled = marks_.len();
  // Rows are at most len, below kNone.
  constexpr Index kNone = ~Index{0};
  std::vector<Index> mark_of = memory::fresh_vector<Index>(sampled);
  std::fill(mark_of.begin(), mark_of.end(), kNone);
  constexpr std::uint64_t kChunk = 1024;
  std::uint64_t rows[kChunk];
  for (std::uint64_t j = 0; j < sampled; j += kChunk) {
    const std::uint64_t end = std::min(j + kChunk, sampled);
    marks_.decode_range(j, end, rows);
    for (std::uint64_t i = j; i < end; ++i) {
      const std::uint64_t s = samples_[i];
      if (s >= sampled || mark_of[s] != kNone) return kSamples;
      mark_of[s] = static_cast<Index>(rows[i - j]);
    }
  }
  // Huge pages where the kernel gives them: the walks' reads are random, and
  // on 4 KiB pages nearly each would wait for a page walk.
  std::vector<Index> lf = memory::fresh_vector<Index>(n + 1);
  bwt_.lf_into<Index>(starts_, lf.data());

  // Walk t: t = 0 from row 0, t = 1 + s from M(s). want: the sample whose
  // mark it must land on, or kEnd for the walk that must reach row 0.
  constexpr std::uint64_t kEnd = ~std::uint64_t{0};
  struct Walk {
    std::uint64_t row;
    std::uint64_t left;  // steps still to take
    std::uint64_t want;
  };
  const auto walk = [&](std::uint64_t t) -> Walk {
    if (t == 0) return {0, n % step, top};
    const std::uint64_t s = t - 1;
    const std::uint64_t row = mark_of[s];
    __builtin_prefetch(&lf[row]);
    return s == 0 ? Walk{row, 1, kEnd} : Walk{row, step, s - 1};
  };
  const std::uint64_t walks = sampled + 1;
  constexpr std::size_t kLanes = 48;
  Walk lane[kLanes];
  std::size_t active = 0;
  std::uint64_t next = 0;
  while (active < kLanes && next < walks) lane[active++] = walk(next++);
  while (active > 0) {
    for (std::size_t w = 0; w < active;) {
      Walk& k = lane[w];
      if (k.left == 0) {
        if (k.want != kEnd && k.row != mark_of[k.want]) return kSamples;
        if (next < walks)
          k = walk(next++);
        else
          k = lane[--active];
        continue;
      }
      k.row = lf[k.row];
      if ((k.row == 0) != (k.want == kEnd)) return "LF mapping is not one cycle";
      __builtin_prefetch(&lf[k.row]);
      --k.left;
      ++w;
    }
  }
  const std::uint64_t rows_step = rows_of_step();
  for (std::uint64_t k = 0; k < rows_of_.size(); ++k)
    if (rows_of_[k] != mark_of[k * rows_step / step])
      return "row of position " + std::to_string(k * rows_step) + " is not " + std::to_string(rows_of_[k]);
  return {};
}

// ---- byte format --------------------------------------------------------------

std::size_t FMIndex::head_size() const noexcept { return 32 + 8 * counts_.size() + padded(4 * alphabet_.size()); }

std::size_t FMIndex::encoded_size() const noexcept {
  return head_size() + padded(bwt_.encoded_size()) + padded(8 + marks_.encoded_size()) +
         8 * (samples_.words().size() + rows_of_.words().size());
}

std::size_t FMIndex::words_offset() const noexcept {
  return head_size() + (bwt_.encoded_size() ? bwt_.words_offset() : 8 + marks_.words_offset());
}

void FMIndex::write(bytes::Writer& out) const {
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
  out.u64(marks_.encoded_size());
  marks_.write(out);
  pad(out);
  write_packed(out, samples_);
  write_packed(out, rows_of_);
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
  if (fm.len_ > kMaxLen) return Error::invalid_encoding("FMIndex len " + std::to_string(fm.len_) + " too large");
  if (fm.sample_rate_ == 0) return Error::invalid_encoding("FMIndex sample_rate is 0");
  if (fm.kind_ == Kind::bytes && sigma > 256)
    return Error::invalid_encoding("FMIndex of bytes with " + std::to_string(sigma) + " symbols");
  if (!in.array(std::uint64_t{sigma} + 1, fm.counts_) || !in.array(sigma, fm.alphabet_)) return bytes::end_of_input();
  if (!skip_padding(in)) return Error::invalid_encoding("FMIndex padding is not zero");
  std::uint64_t total = 0;
  for (std::size_t c = 0; c < fm.counts_.size(); ++c) {
    const std::uint64_t k = fm.counts_[c];
    if (k == 0 || k > fm.len_ + 1 - total || (c == 0 && k != 1))
      return Error::invalid_encoding("FMIndex symbol counts do not add up to len + 1");
    total += k;
  }
  if (total != fm.len_ + 1) return Error::invalid_encoding("FMIndex symbol counts do not add up to len + 1");
  for (std::size_t c = 0; c < fm.alphabet_.size(); ++c)
    if ((c > 0 && fm.alphabet_[c] <= fm.alphabet_[c - 1]) || (fm.kind_ == Kind::bytes && fm.alphabet_[c] > 255))
      return Error::invalid_encoding("FMIndex alphabet is not ascending");

  auto bwt = huffman_wavelet::HuffmanWavelet::read(in, fm.counts_, load);
  if (!bwt) return std::move(bwt).error();
  fm.bwt_ = std::move(bwt).value();
  if (!skip_padding(in)) return Error::invalid_encoding("FMIndex padding is not zero");
  std::uint64_t marks_size = 0;
  std::span<const std::uint8_t> marks_encoding;
  if (!in.u64(marks_size) || !in.take(marks_size, marks_encoding)) return bytes::end_of_input();
  auto marks = EliasFano64::from_bytes(marks_encoding, load);
  if (!marks) return std::move(marks).error();
  fm.marks_ = std::move(marks).value();
  if (!skip_padding(in)) return Error::invalid_encoding("FMIndex padding is not zero");
  const std::uint64_t sampled = fm.len_ / fm.sample_step() + 1;
  if (fm.marks_.len() != sampled || !fm.marks_.consistent() || fm.marks_.universe() > fm.len_ ||
      fm.marks_.base() > fm.len_ - fm.marks_.universe())
    return Error::invalid_encoding("FMIndex marks are not " + std::to_string(sampled) + " rows of at most len");
  auto samples = read_packed(in, sampled, sampled - 1, "sample", load.check);
  if (!samples) return std::move(samples).error();
  fm.samples_ = std::move(samples).value();
  auto rows_of = read_packed(in, fm.len_ / fm.rows_of_step() + 1, fm.len_, "row", load.check);
  if (!rows_of) return std::move(rows_of).error();
  fm.rows_of_ = std::move(rows_of).value();
  if (!in.at_end()) return Error::invalid_encoding("trailing bytes after FMIndex");
  fm.set_starts();
  if (!load.check) return fm;
  if (auto fault = fm.check_walks(); !fault.empty()) return Error::invalid_encoding("FMIndex " + fault);
  return fm;
}

std::size_t FMIndex::size_in_bytes() const noexcept {
  return sizeof(*this) + alphabet_.owned_bytes() + counts_.owned_bytes() + starts_.capacity() * 8 +
         bwt_.size_in_bytes() - sizeof(bwt_) + marks_.size_in_bytes() - sizeof(marks_) +
         samples_.size_in_bytes() + rows_of_.size_in_bytes();
}

}  // namespace quarn::fm_index
