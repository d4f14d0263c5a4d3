#include "core/sequences/elias_fano_lists.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <string>

#include "core/base/broadword.hpp"
#include "core/sequences/ef_decode.hpp"
#include "core/base/memory.hpp"
#include "core/sequences/set_ops.hpp"
#include "core/sequences/wide_set_ops.hpp"

namespace quarn::elias_fano_lists {
namespace {

using error::Error;

// width (0..64) bits of a packed stream from bit s; requires s + width <= 64 * words.
inline std::uint64_t read_bits(const std::uint64_t* words, std::uint64_t s, std::uint32_t width) noexcept {
  if (width == 0) return 0;
  const std::uint64_t w = s / 64, o = s % 64;
  std::uint64_t x = words[w] >> o;
  if (o + width > 64) x |= words[w + 1] << (64 - o);
  return width == 64 ? x : x & ((std::uint64_t{1} << width) - 1);
}

// Appends fields of up to 64 bits to a packed stream reserved at its final size.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint64_t>& out) : out_(out) {}
  void put(std::uint64_t x, std::uint32_t width) {
    if (width == 0) return;
    acc_ |= x << used_;
    if (used_ + width >= 64) {
      out_.push_back(acc_);
      acc_ = used_ == 0 ? 0 : x >> (64 - used_);
      used_ = used_ + width - 64;
    } else {
      used_ += width;
    }
  }
  void finish() {
    if (used_ > 0) out_.push_back(acc_);
  }

 private:
  std::vector<std::uint64_t>& out_;
  std::uint64_t acc_ = 0;
  std::uint32_t used_ = 0;  // < 64
};

std::uint64_t words_for(std::uint64_t bits) noexcept { return bits / 64 + (bits % 64 != 0); }

// Position of the set bit of rank r (from 0) in x; requires r < popcount(x).
inline std::uint64_t select_in_word(std::uint64_t x, std::uint64_t r) noexcept {
  return broadword::has_fast_pdep() ? broadword::select_in_word_pdep(x, r) : broadword::select_in_word_broadword(x, r);
}

// Visits the positions of the first count set bits at or after p, in order,
// until visit returns false. Stops at the word of bit end - 1 (a list's
// section end: where its words changed after they were checked, the count
// may not be there) or at the end of the data words.
template <class Visit>
inline void for_each_one(const bitvec::BitVector& bv, std::uint64_t p, std::uint64_t end, std::uint64_t count,
                         Visit&& visit) {
  std::uint64_t w = p / 64;
  const std::uint64_t words = std::min(bv.num_data_words(), end / 64 + (end % 64 != 0));
  if (count == 0 || w >= words) return;
  std::uint64_t x = bv.data_word(w) & (~std::uint64_t{0} << (p % 64));
  for (std::uint64_t k = 0; k < count; ++k) {
    while (x == 0) {
      if (++w >= words) return;
      x = bv.data_word(w);
    }
    if (!visit(64 * w + static_cast<std::uint64_t>(std::countr_zero(x)))) return;
    x &= x - 1;
  }
}

// The last stored word must carry no bits past the stream's end, so that
// every accepted encoding is the one this code writes.
bool clean_tail(std::span<const std::uint64_t> words, std::uint64_t bits) noexcept {
  return bits % 64 == 0 || words.empty() || (words.back() >> (bits % 64)) == 0;
}

Error invalid(const std::string& text) { return Error::invalid_encoding(text); }

// Reads the words that hold a stream of bits, refusing bits past the count;
// Words is a vector, or an Array that may view the input.
template <class Words = std::vector<std::uint64_t>>
error::Result<Words> read_stream(bytes::Reader& in, std::uint64_t bits, const std::string& what) {
  Words words;
  if (!in.array(words_for(bits), words)) return bytes::end_of_input();
  if (!clean_tail(words, bits)) return invalid("EliasFanoLists " + what + " has bits set past its end");
  return words;
}

// The l (0 to max_l) with the fewest bits for n values up to last: n l lower
// bits plus n + (last >> l) upper bits, the upper ones weighed 21/16 for the
// rank directory (1/4) and select samples (1/16) built over them. The cost
// is convex in l with its minimum near log2(last / n).
std::uint32_t best_width(std::uint64_t n, std::uint64_t last, int max_l) noexcept {
  // (last + 1) / n without overflow; 2^64 (one value 2^64 - 1) counts as 2^64 - 1.
  const std::uint64_t q = last / n + (last % n + 1 == n && last / n != ~std::uint64_t{0});
  const int guess = q == 0 ? 0 : static_cast<int>(std::bit_width(q)) - 1;
  std::uint32_t best = 0;
  std::uint64_t best_cost = ~std::uint64_t{0};
  // From l = guess - 1 on, last >> l is below 4 (n + 1): no cost overflows.
  for (int l = std::max(0, guess - 1); l <= std::min(max_l, guess + 2); ++l) {
    const std::uint64_t cost = 16 * n * static_cast<std::uint64_t>(l) + 21 * (n + (last >> l));
    if (cost < best_cost) {
      best_cost = cost;
      best = static_cast<std::uint32_t>(l);
    }
  }
  return best;
}

// Word w of the bits [s, e) of a stream read by word(k), the bits outside
// them cleared; requires s < e and s / 64 <= w <= (e - 1) / 64.
template <class Word>
inline std::uint64_t section_word(const Word& word, std::uint64_t s, std::uint64_t e, std::uint64_t w) noexcept {
  std::uint64_t x = word(w);
  if (w == s / 64) x &= ~std::uint64_t{0} << (s % 64);
  if (w == (e - 1) / 64 && e % 64 != 0) x &= (std::uint64_t{1} << (e % 64)) - 1;
  return x;
}

// True when the values of the Elias-Fano code in bits [s, e) of an upper
// stream (read by word(k)), whose l-bit low parts start at bit lower_start
// of lower, never decrease: ef_decode::low_parts_ordered over the section's
// words. Requires the section's values' low parts inside lower.
template <class Word>
bool section_ordered(const Word& word, std::uint64_t s, std::uint64_t e, std::span<const std::uint64_t> lower,
                     std::uint64_t lower_start, std::uint32_t l) noexcept {
  if (e <= s) return true;
  const auto section = [&word, s, e](std::uint64_t w) { return section_word(word, s, e, w); };
  return ef_decode::low_parts_ordered(section, s / 64, (e - 1) / 64 + 1, lower, lower_start, l);
}

}  // namespace

// ---- Directory --------------------------------------------------------------

Directory::Directory(std::span<const std::uint64_t> values) : n_(values.size()) {
  if (n_ == 0) return;
  const std::uint64_t last = values.back();
  const std::uint64_t q = last / n_ + (last % n_ + 1 == n_);  // (last + 1) / n, without overflow
  l_ = q == 0 ? 0 : static_cast<std::uint32_t>(std::bit_width(q)) - 1;
  upper_len_ = n_ + (last >> l_);
  std::vector<std::uint64_t> upper(words_for(upper_len_) + kWindowWords - 1, 0), lower;
  lower.reserve(words_for(n_ * l_));
  BitWriter low(lower);
  const std::uint64_t mask = l_ == 0 ? 0 : ~std::uint64_t{0} >> (64 - l_);
  for (std::uint64_t i = 0; i < n_; ++i) {
    const std::uint64_t p = i + (values[i] >> l_);
    upper[p / 64] |= std::uint64_t{1} << (p % 64);
    low.put(values[i] & mask, l_);
  }
  low.finish();
  upper_ = std::move(upper);
  lower_ = std::move(lower);
  sample();
}

void Directory::sample() {
  std::vector<std::uint64_t> samples, spread;
  samples.reserve(n_ / kSampleEvery + 1);
  std::vector<std::uint64_t> block;  // positions of the current block's set bits
  block.reserve(kSampleEvery);
  const auto close_block = [&](std::uint64_t end) {
    if (block.empty()) return;
    samples.push_back(block[0]);
    if (end - block[0] > kLongSpan) {
      samples.back() = kSpreadFlag | spread.size();
      spread.insert(spread.end(), block.begin(), block.end());
    }
    block.clear();
  };
  for (std::uint64_t w = 0; w < upper_.size(); ++w) {
    for (std::uint64_t x = upper_[w]; x != 0; x &= x - 1) {
      const std::uint64_t p = 64 * w + static_cast<std::uint64_t>(std::countr_zero(x));
      if (block.size() == kSampleEvery) close_block(p);
      block.push_back(p);
    }
  }
  close_block(upper_len_);
  samples_ = std::move(samples);
  spread_ = std::move(spread);
}

std::uint64_t Directory::low(std::uint64_t i) const noexcept { return read_bits(lower_.data(), i * l_, l_); }

std::pair<std::uint64_t, std::uint64_t> Directory::in_window(std::uint64_t sample, std::uint64_t r,
                                                              std::uint64_t r2) const noexcept {
  // Ones before each of the first kFastWords words of the window; a rank's
  // word is the number of those words with at most the rank ones before them.
  static_assert(kFastWords == 4 && kFastWords <= kWindowWords);
  // Clamped, as the stored samples of a mapped file may be rewritten: the
  // window then stays within upper_ (its padding included).
  const std::uint64_t w = std::min(sample / 64, upper_.size() - kWindowWords);
  const std::uint64_t x[kFastWords] = {upper_[w] & (~std::uint64_t{0} << (sample % 64)), upper_[w + 1], upper_[w + 2],
                                       upper_[w + 3]};
  const auto c0 = static_cast<std::uint64_t>(std::popcount(x[0]));
  const std::uint64_t c1 = c0 + static_cast<std::uint64_t>(std::popcount(x[1]));
  const std::uint64_t c2 = c1 + static_cast<std::uint64_t>(std::popcount(x[2]));
  const std::uint64_t c3 = c2 + static_cast<std::uint64_t>(std::popcount(x[3]));
  const std::uint64_t before[kFastWords] = {0, c0, c1, c2};
  const auto at = [&](std::uint64_t rank) {
    if (rank >= c3) [[unlikely]] {  // past the first words: scan the rest of the window
      std::uint64_t k = w + kFastWords, rest = rank - c3;
      for (auto ones = static_cast<std::uint64_t>(std::popcount(upper_[k])); rest >= ones && k + 1 < w + kWindowWords;
           ones = static_cast<std::uint64_t>(std::popcount(upper_[k])))
        rest -= ones, ++k;
      return 64 * k + select_in_word(upper_[k], rest);
    }
    const std::uint64_t k = std::uint64_t{rank >= c0} + std::uint64_t{rank >= c1} + std::uint64_t{rank >= c2};
    return 64 * (w + k) + select_in_word(x[k], rank - before[k]);
  };
  return {at(r), at(r2)};
}

// Where a spread block's positions start, clamped so that its first count
// positions lie in spread_ (a rewritten mapping, or stored samples read
// without checks, give wrong answers, never a read outside it); a block is
// read from spread_ only where it holds count positions, and from upper's
// window otherwise (spread_ holds at least 32 positions when any block of a
// checked directory is spread, so that branch is taken only on damage).
std::uint64_t Directory::spread_at(std::uint64_t sample, std::uint64_t count) const noexcept {
  return std::min(sample & ~kSpreadFlag, spread_.size() - count);
}

std::uint64_t Directory::select(std::uint64_t i) const noexcept {
  const std::uint64_t sample = samples_[i / kSampleEvery], rest = i % kSampleEvery;
  if ((sample & kSpreadFlag) && spread_.size() > rest) return spread_[spread_at(sample, rest + 1) + rest];
  return in_window(sample, rest, rest).first;
}

std::pair<std::uint64_t, std::uint64_t> Directory::select_pair(std::uint64_t i) const noexcept {
  const std::uint64_t sample = samples_[i / kSampleEvery], rest = i % kSampleEvery;
  if (rest + 1 == kSampleEvery) return {select(i), select(i + 1)};  // i + 1 starts the next block
  if ((sample & kSpreadFlag) && spread_.size() > rest + 1) {
    const std::uint64_t* at = spread_.data() + spread_at(sample, rest + 2) + rest;
    return {at[0], at[1]};
  }
  return in_window(sample, rest, rest + 1);
}

std::size_t Directory::encoded_size() const noexcept { return 20 + 8 * words_for(upper_len_) + 8 * lower_.size(); }

void Directory::write(bytes::Writer& out) const {
  out.u64(n_);
  out.u32(l_);
  out.u64(upper_len_);
  out.array(std::span<const std::uint64_t>(upper_).first(words_for(upper_len_)));
  out.array(std::span<const std::uint64_t>(lower_));
}

error::Result<Directory> Directory::read(bytes::Reader& in, const char* what, bytes::Reader*& stored) {
  const std::string name = std::string(what) + " directory";
  const bool check = in.load().check;
  Directory d;
  if (!in.u64(d.n_) || !in.u32(d.l_) || !in.u64(d.upper_len_)) return bytes::end_of_input();
  if (d.l_ > 63) return invalid("EliasFanoLists " + name + " l=" + std::to_string(d.l_) + " exceeds maximum (63)");
  if (!bitvec::BitVector::fits(d.upper_len_) || d.n_ > d.upper_len_)
    return invalid("EliasFanoLists " + name + " count (" + std::to_string(d.n_) + ") does not fit its " +
                   std::to_string(d.upper_len_) + " upper bits");
  // n <= upper_len < 2^42: no overflow
  const std::uint64_t upper_words = words_for(d.upper_len_), lower_words = words_for(d.n_ * d.l_);
  memory::Array<std::uint64_t> stored_samples, stored_spread;
  const std::size_t start = in.position();
  std::span<const std::uint8_t> upper_raw, lower_raw;
  if (stored && !(in.take(8 * upper_words, upper_raw) && in.take(8 * lower_words, lower_raw) &&
                  d.take_stored(*stored, upper_raw, lower_raw, stored_samples, stored_spread, check)))
    stored = nullptr;
  if (stored) {
    if (!clean_tail(std::span<const std::uint64_t>(d.upper_).first(upper_words), d.upper_len_))
      return invalid("EliasFanoLists " + name + " upper has bits set past its end");
    if (!clean_tail(d.lower_, d.n_ * d.l_)) return invalid("EliasFanoLists " + name + " lower has bits set past its end");
  } else {
    in.seek(start);
    auto upper = read_stream(in, d.upper_len_, name + " upper");
    if (!upper) return std::move(upper).error();
    auto lower = read_stream(in, d.n_ * d.l_, name + " lower");
    if (!lower) return std::move(lower).error();
    upper.value().resize(upper.value().size() + kWindowWords - 1, 0);
    d.upper_ = std::move(upper).value();
    d.lower_ = std::move(lower).value();
  }
  const std::uint64_t end = d.upper_len_ - 1;
  const bool ends_at_last_one = d.n_ == 0 ? d.upper_len_ == 0 : (d.upper_[end / 64] >> (end % 64) & 1) != 0;
  // High parts must survive the shift by l, and the values must not decrease.
  const std::uint64_t top_high = d.upper_len_ - d.n_;
  const bool fits = d.l_ == 0 || (top_high >> (64 - d.l_)) == 0;
  if (stored && !check) {
    // Unchecked: the fixed fields only (as above and here), and the stored
    // samples and spread positions taken as they are (their number was
    // checked against n). Every query is safe on any words: select clamps
    // what a sample names into upper_ and spread_.
    if (!ends_at_last_one)
      return invalid("EliasFanoLists " + name + " upper bits do not hold exactly its " + std::to_string(d.n_) + " values");
    if (!fits) return invalid("EliasFanoLists " + name + " values exceed 64 bits");
    d.samples_ = std::move(stored_samples);
    d.spread_ = std::move(stored_spread);
    return d;
  }
  std::uint64_t ones = 0;
  for (std::uint64_t word : d.upper_) ones += static_cast<std::uint64_t>(std::popcount(word));
  if (ones != d.n_ || !ends_at_last_one)
    return invalid("EliasFanoLists " + name + " upper bits do not hold exactly its " + std::to_string(d.n_) + " values");
  if (!fits) return invalid("EliasFanoLists " + name + " values exceed 64 bits");
  d.sample();
  if (stored) {
    if (std::ranges::equal(std::span<const std::uint64_t>(stored_samples), std::span<const std::uint64_t>(d.samples_)) &&
        std::ranges::equal(std::span<const std::uint64_t>(stored_spread), std::span<const std::uint64_t>(d.spread_))) {
      d.samples_ = std::move(stored_samples);
      d.spread_ = std::move(stored_spread);
    } else {
      stored = nullptr;
    }
  }
  const std::span<const std::uint64_t> words(d.upper_.data(), d.upper_.size());
  if (!section_ordered([words](std::uint64_t k) { return words[k]; }, 0, d.upper_len_,
                       std::span<const std::uint64_t>(d.lower_.data(), d.lower_.size()), 0, d.l_))
    return invalid("EliasFanoLists " + name + " values decrease");
  return d;
}

std::size_t Directory::size_in_bytes() const noexcept {
  return sizeof(Directory) + upper_.owned_bytes() + samples_.owned_bytes() + spread_.owned_bytes() + lower_.owned_bytes();
}

void Directory::store(bytes::Writer& out) const {
  for (const auto* array : {&upper_, &samples_, &spread_, &lower_}) {
    out.u64(array->size());
    out.array(std::span<const std::uint64_t>(*array));
  }
}

// The stored memory form when its words are upper and lower (the padding
// zero): they are then used in place of copies; the samples and spread
// positions are returned to be compared with the ones built. Unchecked
// (check false), only the arrays' sizes are compared: upper and lower as
// the encoding's, one sample per kSampleEvery values.
bool Directory::take_stored(bytes::Reader& in, std::span<const std::uint8_t> upper, std::span<const std::uint8_t> lower,
                            memory::Array<std::uint64_t>& samples, memory::Array<std::uint64_t>& spread, bool check) {
  memory::Array<std::uint64_t> upper_words, lower_words;
  std::uint64_t count = 0;
  if (!in.u64(count) || count != upper.size() / 8 + kWindowWords - 1 || !in.array(count, upper_words) ||
      (check && ((!upper.empty() && std::memcmp(upper_words.data(), upper.data(), upper.size()) != 0) ||
                 !std::all_of(upper_words.begin() + static_cast<std::ptrdiff_t>(upper.size() / 8), upper_words.end(),
                              [](std::uint64_t w) { return w == 0; }))))
    return false;
  if (!in.u64(count) || (!check && count != (n_ + kSampleEvery - 1) / kSampleEvery) || !in.array(count, samples) ||
      !in.u64(count) || !in.array(count, spread))
    return false;
  if (!in.u64(count) || count != lower.size() / 8 || !in.array(count, lower_words) ||
      (check && !lower.empty() && std::memcmp(lower_words.data(), lower.data(), lower.size()) != 0))
    return false;
  upper_ = std::move(upper_words);
  lower_ = std::move(lower_words);
  return true;
}

// ---- EliasFanoLists -----------------------------------------------------------

namespace {

// The upper stream's vector from its stored record (u64 byte length of its
// encoding, the encoding zero-padded to 8 bytes, then its select index
// record), used only when its bits are the encoding's words: nothing built
// in memory, whatever the stored bytes hold. Unchecked (check false), the
// vector is read as BitVector reads one without checks and only its length
// is compared: its words are not the encoding's own only where the file was
// damaged, and every query keeps to the vector's words whatever they hold.
std::optional<bitvec::BitVector> stored_vector(bytes::Reader& in, bitvec::StoredIndexes& indexes, bool in_place,
                                               bool check, std::span<const std::uint64_t> words, std::uint64_t len) {
  std::uint64_t size = 0;
  std::span<const std::uint8_t> encoded, padding;
  if (!in.u64(size) || !in.take(size, encoded) || !in.take((8 - size % 8) % 8, padding)) return std::nullopt;
  auto read = bitvec::BitVector::from_bytes(encoded, bytes::Load{in_place, check, &indexes});
  if (!read || read.value().len() != len || read.value().num_data_words() < words.size()) return std::nullopt;
  if (check)
    for (std::size_t k = 0; k < words.size(); ++k)
      if (read.value().data_word(k) != words[k]) return std::nullopt;
  return std::move(read).value();
}

}  // namespace

template <class V>
BasicEliasFanoLists<V>::BasicEliasFanoLists()
    : upper_starts_(std::vector<std::uint64_t>{0}), lower_starts_(std::vector<std::uint64_t>{0}) {}

template <class V>
std::optional<std::pair<std::uint64_t, std::uint64_t>> BasicEliasFanoLists<V>::first_unsorted(
    std::span<const V> values, std::span<const std::uint64_t> offsets) noexcept {
  for (std::uint64_t t = 0; t + 1 < offsets.size(); ++t)
    for (std::uint64_t k = offsets[t] + 1; k < offsets[t + 1]; ++k)
      if (values[k] < values[k - 1]) return std::pair{t, k - offsets[t]};
  return std::nullopt;
}

template <class V>
BasicEliasFanoLists<V>::BasicEliasFanoLists(std::span<const V> values, std::span<const std::uint64_t> offsets) {
  const std::uint64_t m = offsets.empty() ? 0 : offsets.size() - 1;
  // 64-bit values relative to the smallest: the first value of some list.
  if constexpr (kRelative) {
    bool any = false;
    for (std::uint64_t t = 0; t < m; ++t)
      if (offsets[t + 1] > offsets[t]) base_ = any ? std::min(base_, values[offsets[t]]) : values[offsets[t]], any = true;
  }
  // First pass: each list's width, its bits in lower and its section of upper.
  std::vector<std::uint64_t> upper_starts(m + 1, 0), lower_starts(m + 1, 0);
  std::vector<std::uint32_t> widths(m);
  for (std::uint64_t t = 0; t < m; ++t) {
    const std::uint64_t n = offsets[t + 1] - offsets[t];
    const std::uint64_t last = n == 0 ? 0 : values[offsets[t + 1] - 1] - base_;
    widths[t] = n == 0 ? 0 : best_width(n, last, kMaxL);
    lower_starts[t + 1] = lower_starts[t] + n * widths[t];
    upper_starts[t + 1] = upper_starts[t] + (n == 0 ? 0 : n + (last >> widths[t]));
  }
  const std::uint64_t upper_len = upper_starts[m];
  lower_bits_ = lower_starts[m];
  // Second pass: the low parts in one stream, the set bits of every section.
  std::vector<std::uint64_t> lower;
  lower.reserve(words_for(lower_bits_));
  memory::advise_huge(lower.data(), lower.capacity() * sizeof(std::uint64_t));
  auto words = memory::fresh_vector<std::uint64_t>(words_for(upper_len));
  BitWriter low(lower);
  for (std::uint64_t t = 0; t < m; ++t) {
    const std::uint64_t section = upper_starts[t];
    const std::uint32_t l = widths[t];
    const std::uint64_t mask = (std::uint64_t{1} << l) - 1;
    const std::uint64_t begin = offsets[t], n = offsets[t + 1] - begin;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t v = values[begin + i] - base_;
      const std::uint64_t p = section + i + (v >> l);
      words[p / 64] |= std::uint64_t{1} << (p % 64);
      low.put(v & mask, l);
    }
  }
  low.finish();
  lower_ = std::move(lower);
  upper_ = bitvec::BitVector(words, upper_len);
  upper_starts_ = Directory(upper_starts);
  lower_starts_ = Directory(lower_starts);
}

template <class V>
std::vector<std::int64_t> BasicEliasFanoLists<V>::lengths() const {
  const std::uint64_t m = len();
  std::vector<std::int64_t> out = memory::fresh_vector<std::int64_t>(m);
  // List t - 1 ends where list t starts; the first start is 0.
  std::uint64_t t = 0, previous = 0;
  upper_starts_.for_each([&](std::uint64_t start) {
    const std::uint64_t next = upper_.rank1(std::min(start, upper_.len()));  // clamped as in bounds()
    if (t > 0) out[t - 1] = static_cast<std::int64_t>(next - previous);
    previous = next;
    ++t;
  });
  return out;
}

template <class V>
typename BasicEliasFanoLists<V>::Bounds BasicEliasFanoLists<V>::bounds(std::uint64_t t) const noexcept {
  // The low parts' directory first: a short list's low part is the one miss
  // its get cannot avoid, and its lines are known before the section is read.
  const auto [lower_start, lower_end] = lower_starts_.get_pair(t);
  if (lower_end > lower_start) {
    constexpr std::uint64_t kPrefetchLines = 4;
    const auto* bytes = reinterpret_cast<const char*>(lower_.data());
    const char* from = bytes + lower_start / 8;
    const char* to = bytes + (lower_end - 1) / 8;
    const auto lines = (reinterpret_cast<std::uintptr_t>(to) >> 6) - (reinterpret_cast<std::uintptr_t>(from) >> 6) + 1;
    if (lines <= kPrefetchLines)
      for (std::uint64_t k = 0; k < lines; ++k) __builtin_prefetch(std::min(from + 64 * k, to));
  }
  const auto [upper_start, upper_end] = upper_starts_.get_pair(t);
  // Clamped into the streams and in order: the directories of a mapped file
  // may be rewritten (checked at load, they always are).
  const std::uint64_t ue = std::min(upper_end, upper_.len()), le = std::min(lower_end, lower_bits_);
  return {std::min(upper_start, ue), ue, std::min(lower_start, le), le};
}

template <class V>
std::uint64_t BasicEliasFanoLists<V>::short_section(const Bounds& b, std::uint64_t (&words)[kShortWords]) const noexcept {
  const std::uint64_t w = b.upper_start / 64, count = (b.upper_end + 63) / 64 - w;
  for (std::uint64_t k = 0; k < count; ++k) words[k] = upper_.data_word(w + k);
  words[0] &= ~std::uint64_t{0} << (b.upper_start % 64);
  if (b.upper_end % 64 != 0) words[count - 1] &= (std::uint64_t{1} << (b.upper_end % 64)) - 1;
  return count;
}

template <class V>
ListView BasicEliasFanoLists<V>::view(const Bounds& b) const noexcept {
  // n at most the section's bits and l at most kMaxL, whatever a rewritten
  // mapping's ranks give, so that every read stays in the section's words.
  const std::uint64_t first = upper_.rank1(b.upper_start), last = upper_.rank1(b.upper_end);
  const std::uint64_t n = last > first ? std::min(last - first, b.upper_end - b.upper_start) : 0;
  return {first, n, b.upper_start, b.upper_end, b.lower_start,
          n == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>((b.lower_end - b.lower_start) / n, kMaxL))};
}

template <class V>
ListView BasicEliasFanoLists<V>::view(std::uint64_t t) const noexcept {
  return view(bounds(t));
}

template <class V>
std::uint64_t BasicEliasFanoLists<V>::low_part(std::uint64_t s, std::uint32_t l) const noexcept {
  return ef_decode::low_part<kRelative>({lower_.data(), lower_.size()}, s, l);
}

template <class V>
std::uint64_t BasicEliasFanoLists<V>::select_in(const ListView& list, std::uint64_t k) const noexcept {
  // Where the section's start is far from the answer (value k's position
  // interpolated between the section's ends), scanning its first words would
  // only add loads and a mispredicted exit to select1's.
  const double share = static_cast<double>(k) / static_cast<double>(list.n);
  const auto near = static_cast<std::uint64_t>(share * static_cast<double>(list.upper_end - list.upper_start));
  if ((list.upper_start % 64 + near) / 64 < 2) {
    std::uint64_t w = list.upper_start / 64, rest = k;
    std::uint64_t x = upper_.data_word(w) & (~std::uint64_t{0} << (list.upper_start % 64));
    for (int step = 0; step < 3; ++step) {
      const auto ones = static_cast<std::uint64_t>(std::popcount(x));
      if (rest < ones) return 64 * w + select_in_word(x, rest);
      rest -= ones;
      if (++w >= upper_.num_data_words()) break;
      x = upper_.data_word(w);
    }
  }
  return upper_.select1(list.first + k).value_or(0);
}

template <class V>
V BasicEliasFanoLists<V>::value(const ListView& list, std::uint64_t i) const noexcept {
  const std::uint64_t high = select_in(list, i) - list.upper_start - i;
  return static_cast<V>(base_ + (high << list.l | low(list, i)));
}

template <class V>
error::Result<V> BasicEliasFanoLists<V>::get(std::uint64_t t, std::uint64_t i) const noexcept {
  if (t >= len()) return Error::index_out_of_bounds(t);
  const Bounds b = bounds(t);
  if (b.upper_end == b.upper_start || !is_short(b)) {
    const ListView list = view(b);
    if (i >= list.n) return Error::index_out_of_bounds(i);
    return value(list, i);
  }
  // A short section: count its ones and find value i's in the same words.
  std::uint64_t words[kShortWords];
  const std::uint64_t count = short_section(b, words);
  std::uint64_t n = 0;
  for (std::uint64_t k = 0; k < count; ++k) n += static_cast<std::uint64_t>(std::popcount(words[k]));
  if (i >= n) return Error::index_out_of_bounds(i);
  // At most kMaxL, as view() keeps it, whatever a rewritten mapping's directories give.
  const auto l = static_cast<std::uint32_t>(std::min<std::uint64_t>((b.lower_end - b.lower_start) / n, kMaxL));
  std::uint64_t k = 0, rest = i;
  for (auto ones = static_cast<std::uint64_t>(std::popcount(words[0])); rest >= ones;
       ones = static_cast<std::uint64_t>(std::popcount(words[++k])))
    rest -= ones;
  const std::uint64_t p = 64 * (b.upper_start / 64 + k) + select_in_word(words[k], rest);
  return static_cast<V>(base_ + ((p - b.upper_start - i) << l | low_part(b.lower_start + i * l, l)));
}

template <class V>
void BasicEliasFanoLists<V>::decode_range(const ListView& list, std::uint64_t start, std::uint64_t stop,
                                          V* out) const noexcept {
  // High parts first (value start + k's one at bit p has the high part
  // p - upper_start - start - k), then the low parts, so that neither pass
  // waits on the other's loads.
  if (start >= stop) return;
  // The section ends at the last value's set bit: a list's last value (the
  // end of its span in set operations) needs no select.
  const std::uint64_t from = start == 0               ? list.upper_start
                             : start + 1 == list.n ? list.upper_end - 1
                                                   : select_in(list, start);
  const std::uint64_t count = stop - start;
  ef_decode::high_parts(upper_, from, list.upper_start + start, count, out);
  if (list.l != 0) {
    const std::span<const std::uint64_t> lower(lower_.data(), lower_.size());
    ef_decode::add_low_parts(lower, list.lower_start + start * list.l, list.l, count, out);
  }
  if constexpr (kRelative)
    if (base_ != 0)
      for (std::uint64_t k = 0; k < count; ++k) out[k] += base_;
}

template <class V>
std::uint64_t BasicEliasFanoLists<V>::lower_bound(const ListView& list, V value) const noexcept {
  if (value < base_) return 0;  // below every value (64-bit lists only)
  const std::uint64_t v = value - base_;
  const std::uint64_t h = v >> list.l;
  std::uint64_t pos = list.upper_start, i = 0;
  // Long lists jump to the start of v's bucket: it follows the h-th unset bit
  // of the section (the bits before the section hold upper_start - first zeros).
  if (h > 0 && list.n > 16) {
    // Every high part is below the section's length: a larger h (64-bit
    // probes far past the list) would only wrap the unset bit's rank.
    if (h >= list.upper_end - list.upper_start) return list.n;
    const auto zero = upper_.select0(list.upper_start - list.first + h - 1);
    if (!zero) return list.n;
    pos = *zero + 1;
    i = pos - list.upper_start - h;  // set bits of the section before pos
    if (i >= list.n) return list.n;
  }
  for_each_one(upper_, pos, list.upper_end, list.n - i, [&](std::uint64_t p) {
    if (((p - list.upper_start - i) << list.l | low(list, i)) >= v) return false;
    ++i;
    return true;
  });
  return i;
}

namespace {

// The lists as set_ops sequences: set_ops picks, per list, a search per
// candidate, a bitmap or a merge, for these lists and the module's sequences
// alike.
template <class V, class Sequence, class Operation>
auto combine(const BasicEliasFanoLists<V>& lists, std::span<const std::uint64_t> ids, Operation op) {
  // The few lists of a typical query are held on the stack: a query of
  // short lists costs about as much as two allocations.
  constexpr std::size_t kOnStack = 8;
  BasicList<V> stack_views[kOnStack];
  Sequence stack_sequences[kOnStack];
  std::vector<BasicList<V>> heap_views;
  std::vector<Sequence> heap_sequences;
  BasicList<V>* views = stack_views;
  Sequence* sequences = stack_sequences;
  if (ids.size() > kOnStack) {
    heap_views.resize(ids.size());
    heap_sequences.resize(ids.size());
    views = heap_views.data();
    sequences = heap_sequences.data();
  }
  for (std::size_t k = 0; k < ids.size(); ++k) {
    views[k] = {&lists, lists.view(ids[k])};
    sequences[k] = &views[k];
  }
  // Lists are consistent: nothing to fail.
  return op(std::span<const Sequence>(sequences, ids.size())).value();
}

// 32-bit lists go through set_ops, 64-bit ones through its 64-bit forms.
std::vector<std::uint32_t> intersect_of(const EliasFanoLists& lists, std::span<const std::uint64_t> ids) {
  return combine<std::uint32_t, set_ops::Sequence>(lists, ids, set_ops::intersect);
}
std::vector<std::uint64_t> intersect_of(const EliasFanoLists64& lists, std::span<const std::uint64_t> ids) {
  return combine<std::uint64_t, set_ops::AnySequence>(lists, ids, set_ops::intersect_wide);
}
std::vector<std::uint32_t> unite_of(const EliasFanoLists& lists, std::span<const std::uint64_t> ids) {
  return combine<std::uint32_t, set_ops::Sequence>(lists, ids, set_ops::unite);
}
std::vector<std::uint64_t> unite_of(const EliasFanoLists64& lists, std::span<const std::uint64_t> ids) {
  return combine<std::uint64_t, set_ops::AnySequence>(lists, ids, set_ops::unite_wide);
}
std::uint64_t intersect_count_of(const EliasFanoLists& lists, std::span<const std::uint64_t> ids) {
  return combine<std::uint32_t, set_ops::Sequence>(lists, ids, set_ops::intersect_count);
}
std::uint64_t intersect_count_of(const EliasFanoLists64& lists, std::span<const std::uint64_t> ids) {
  return combine<std::uint64_t, set_ops::AnySequence>(lists, ids, set_ops::intersect_count_wide);
}
std::uint64_t unite_count_of(const EliasFanoLists& lists, std::span<const std::uint64_t> ids) {
  return combine<std::uint32_t, set_ops::Sequence>(lists, ids, set_ops::unite_count);
}
std::uint64_t unite_count_of(const EliasFanoLists64& lists, std::span<const std::uint64_t> ids) {
  return combine<std::uint64_t, set_ops::AnySequence>(lists, ids, set_ops::unite_count_wide);
}

}  // namespace

template <class V>
std::vector<V> BasicEliasFanoLists<V>::intersect(std::span<const std::uint64_t> ids) const {
  return intersect_of(*this, ids);
}

template <class V>
std::vector<V> BasicEliasFanoLists<V>::unite(std::span<const std::uint64_t> ids) const {
  return unite_of(*this, ids);
}

template <class V>
std::uint64_t BasicEliasFanoLists<V>::intersect_count(std::span<const std::uint64_t> ids) const {
  return intersect_count_of(*this, ids);
}

template <class V>
std::uint64_t BasicEliasFanoLists<V>::unite_count(std::span<const std::uint64_t> ids) const {
  return unite_count_of(*this, ids);
}

// ---- Byte format ------------------------------------------------------------

template <class V>
std::size_t BasicEliasFanoLists<V>::encoded_size() const noexcept {
  return 8 + 16 + (kRelative ? 8 : 0) + upper_starts_.encoded_size() + lower_starts_.encoded_size() + 8 + 8 * words_for(upper_.len()) + 8 +
         8 * lower_.size();
}

template <class V>
std::vector<std::uint8_t> BasicEliasFanoLists<V>::to_bytes() const {
  bytes::Writer out;
  out.reserve(encoded_size());
  out.magic(magic());
  out.u64(len());
  out.u64(total());
  if constexpr (kRelative) out.u64(base_);
  upper_starts_.write(out);
  lower_starts_.write(out);
  out.u64(upper_.len());
  for (std::uint64_t k = 0; k < words_for(upper_.len()); ++k) out.u64(upper_.data_word(k));
  out.u64(lower_bits_);
  out.array(std::span<const std::uint64_t>(lower_));
  return std::move(out).finish();
}

template <class V>
error::Result<BasicEliasFanoLists<V>> BasicEliasFanoLists<V>::from_bytes(std::span<const std::uint8_t> data,
                                                                         bytes::Load load) {
  bytes::Reader in(data, load);
  if (in.size() < 8) return bytes::end_of_input();
  if (!in.starts_with(magic())) return invalid("bad magic for EliasFanoLists");
  std::span<const std::uint8_t> skipped;
  in.take(8, skipped);
  std::uint64_t m = 0, n = 0, base = 0;
  if (!in.u64(m) || !in.u64(n)) return bytes::end_of_input();
  if (kRelative && !in.u64(base)) return bytes::end_of_input();
  // With stored indexes the directories' arrays and the upper stream's
  // vector (rank directory, select index) are taken from them where they
  // equal what the encoding gives (checked in full), or as they are without
  // checks (their sizes and the fixed fields only), instead of being built
  // or copied in memory.
  bitvec::StoredIndexes* const indexes = load.indexes;
  bytes::Reader* stored = indexes && !indexes->recording() ? indexes->stored_records() : nullptr;
  const bool known = stored != nullptr;
  auto upper_starts = Directory::read(in, "upper_starts", stored);
  if (!upper_starts) return std::move(upper_starts).error();
  auto lower_starts = Directory::read(in, "lower_starts", stored);
  if (!lower_starts) return std::move(lower_starts).error();
  std::uint64_t upper_len = 0;
  if (!in.u64(upper_len)) return bytes::end_of_input();
  if (!bitvec::BitVector::fits(upper_len) || n > upper_len)
    return invalid("EliasFanoLists count (" + std::to_string(n) + ") does not fit its " + std::to_string(upper_len) +
                   " upper bits");
  auto upper_words = read_stream<LowerWords>(in, upper_len, "upper");  // in place where aligned, as lower
  if (!upper_words) return std::move(upper_words).error();
  std::uint64_t lower_bits = 0;
  if (!in.u64(lower_bits)) return bytes::end_of_input();
  auto lower = read_stream<LowerWords>(in, lower_bits, "lower");
  if (!lower) return std::move(lower).error();
  if (!in.at_end()) return invalid("trailing bytes after EliasFanoLists");

  const Directory& starts = upper_starts.value();
  const Directory& bit_starts = lower_starts.value();
  if (starts.len() == 0 || starts.len() - 1 != m || bit_starts.len() != starts.len())
    return invalid("EliasFanoLists directories do not hold " + std::to_string(m) + " lists");
  if (starts.get(0) != 0 || starts.get(m) != upper_len)
    return invalid("EliasFanoLists upper_starts do not run from 0 to its upper bits");
  if (bit_starts.get(0) != 0 || bit_starts.get(m) != lower_bits)
    return invalid("EliasFanoLists lower_starts do not run from 0 to its lower bits");
  std::optional<bitvec::BitVector> stored_upper;
  if (stored) {
    stored_upper = stored_vector(*stored, *indexes, load.in_place, load.check, upper_words.value(), upper_len);
    if (!stored_upper) stored = nullptr;
  }
  bitvec::BitVector upper = stored_upper ? std::move(*stored_upper) : bitvec::BitVector(upper_words.value(), upper_len);
  if (known && !stored && load.check) return invalid("EliasFanoLists stored indexes do not match its encoding");
  if (upper.count_ones() != n)
    return invalid("EliasFanoLists upper bits do not hold exactly its " + std::to_string(n) + " values");
  BasicEliasFanoLists lists(std::move(upper_starts).value(), std::move(lower_starts).value(), std::move(upper),
                            std::move(lower).value(), lower_bits, static_cast<V>(base));
  // Unchecked, the lists are taken as they are: every query keeps to a
  // list's own section and bits (bounds(), view()), whatever they hold.
  if (load.check) {
    auto checked = lists.check_lists();
    if (!checked) return std::move(checked).error();
  }
  if (indexes && indexes->recording()) lists.record(*indexes);
  return lists;
}

template <class V>
void BasicEliasFanoLists<V>::record(bitvec::StoredIndexes& stored) const {
  const std::vector<std::uint8_t> upper = upper_.to_bytes();
  bytes::Writer& out = stored.records();
  upper_starts_.store(out);
  lower_starts_.store(out);
  out.u64(upper.size());
  out.raw(upper.data(), upper.size());
  static constexpr std::uint8_t kZeros[8] = {};
  out.raw(kZeros, (8 - upper.size() % 8) % 8);
  // The vector's own select index record follows, as its reader takes it.
  (void)bitvec::BitVector::from_bytes(upper, bytes::Load{false, true, &stored});
}

// Every list: its low parts fill a whole number of l <= kMaxL bit fields,
// its values fit in V and do not decrease; a 64-bit base is the smallest
// value. One pass over the directories (side by side) and the upper words,
// each list's words read twice (its count, then its buckets, from cache);
// low parts are read only where two values share a bucket, and for the
// first and last value of 64-bit lists.
template <class V>
error::Result<bool> BasicEliasFanoLists<V>::check_lists() const {
  const std::span<const std::uint64_t> lower(lower_.data(), lower_.size());
  const auto word = [this](std::uint64_t k) { return upper_.data_word(k); };
  // The smallest stored value over all lists: a list's first.
  std::uint64_t smallest = ~std::uint64_t{0};
  Directory::Cursor upper_ends(upper_starts_), lower_ends(lower_starts_);
  std::uint64_t start = upper_ends.next(), lower_start = lower_ends.next();
  for (std::uint64_t t = 0; t < len(); ++t) {
    const std::uint64_t end = upper_ends.next(), lower_end = lower_ends.next();
    // The directories were checked: 0 <= start <= end <= upper's length, and as much for lower.
    std::uint64_t n = 0, first_one = end;
    if (end > start)
      for (std::uint64_t w = start / 64; w <= (end - 1) / 64; ++w) {
        const std::uint64_t x = section_word(word, start, end, w);
        if (x != 0 && first_one == end) first_one = 64 * w + static_cast<std::uint64_t>(std::countr_zero(x));
        n += static_cast<std::uint64_t>(std::popcount(x));
      }
    const std::uint64_t bits = lower_end - lower_start;
    const auto name = [t] { return "EliasFanoLists list " + std::to_string(t); };
    if (n == 0 ? bits != 0 : (bits % n != 0 || bits / n > kMaxL))
      return invalid(name() + " has " + std::to_string(bits) + " low bits for " + std::to_string(n) + " values");
    if (n == 0 ? end != start : !upper_.get(end - 1)) return invalid(name() + " has upper bits past its last value");
    if (n != 0) {
      const auto l = static_cast<std::uint32_t>(bits / n);
      const std::uint64_t top_high = end - start - n;
      if (top_high > (std::uint64_t{kMaxValue} >> l))
        return invalid(name() + " has values beyond " + std::to_string(8 * sizeof(V)) + " bits");
      if (!section_ordered(word, start, end, lower, lower_start, l)) return invalid(name() + " is not sorted");
      if constexpr (kRelative) {
        // The last value's set bit ends the section.
        if ((top_high << l | low_part(lower_start + (n - 1) * l, l)) > kMaxValue - base_)
          return invalid(name() + " has values beyond 64 bits");
        smallest = std::min(smallest, (first_one - start) << l | low_part(lower_start, l));
      }
    }
    start = end;
    lower_start = lower_end;
  }
  if (kRelative && base_ != 0 && smallest != 0)
    return invalid("EliasFanoLists base " + std::to_string(base_) + " is not its smallest value");
  return true;
}

template <class V>
std::size_t BasicEliasFanoLists<V>::size_in_bytes() const noexcept {
  return sizeof(BasicEliasFanoLists) - 2 * sizeof(Directory) - sizeof(bitvec::BitVector) + upper_starts_.size_in_bytes() +
         lower_starts_.size_in_bytes() + upper_.size_in_bytes() + lower_.owned_bytes();
}

template class BasicEliasFanoLists<std::uint32_t>;
template class BasicEliasFanoLists<std::uint64_t>;

}  // namespace quarn::elias_fano_lists
