// Many short non-decreasing lists of unsigned 32-bit or 64-bit values (the
// value type V of BasicEliasFanoLists: EliasFanoLists and EliasFanoLists64)
// in one structure (posting lists, adjacency lists, per-user event times), in
// CSR form: list t holds the values offsets[t] .. offsets[t + 1] - 1 of one
// long sequence.
//
// Every list is an Elias-Fano code whose two halves live in two shared
// streams, so a list costs no object and no allocation of its own:
//   upper        one BitVector, the lists' high parts in unary one after the
//                other. List t's section is bits upper_starts[t] ..
//                upper_starts[t + 1] - 1 and ends at its own last set bit
//                (an empty list has an empty section): value i of list t (high
//                part h_i = v_i >> l_t) is the set bit at upper_starts[t] + i
//                + h_i. The set bits before a section are the values of the
//                lists before it, so offsets[t] = rank1(upper_starts[t]):
//                a rank (one cache line) where storing offsets would cost a
//                select.
//   lower        packed bit stream; list t owns bits lower_starts[t] ..
//                lower_starts[t + 1] - 1, value i's low l_t bits at
//                lower_starts[t] + i * l_t (stream bit k = bit k % 64 of word
//                k / 64). Stream bits past the last list are 0.
//   upper_starts Directory (Elias-Fano over u64) of the m + 1 section starts.
//   lower_starts Directory of the m + 1 bit starts of the lists in lower.
// l_t is not stored: it is (lower_starts[t + 1] - lower_starts[t]) / n_t.
// Each list gets the l (0 to 32, 0 to 63 for 64-bit values) that minimises
// its space, the upper bits weighed with the rank and select directory they
// carry; a single value therefore costs its bit width plus one upper bit.
//
// 64-bit lists store their values relative to the smallest value of all
// lists (base), so that the span of the values, not their size, sets the
// widths: a day of nanosecond timestamps costs what its span asks. 32-bit
// lists store them as they are (base is always 0 and not encoded).
//
// Invariants (established by the constructor, checked in full by from_bytes
// unless it reads without checks): upper_starts start at 0 and
// end at upper's length; lower_starts start at 0 and end at the bits of
// lower; per list, a section that is empty or ends at a set bit, n_t * l_t
// bits of lower, l_t <= kMaxL, largest high part at most the largest V >> l_t,
// values non-decreasing; for 64-bit lists, base plus the largest stored value
// at most 2^64 - 1, and base the smallest value (0 with no values).
// No query relies on them for memory safety: read without checks (or from a
// mapped file rewritten after its check), every position taken from the
// directories, the stored select samples or upper's ranks is bounded to the
// array it indexes, and every list to its own section of upper and bits of
// lower, so that damaged bytes give wrong answers or errors, never a read
// outside the structure, and no list is longer than its section's bits.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/bits/bitvec.hpp"
#include "core/base/bytes.hpp"
#include "core/sequences/elias_fano.hpp"
#include "core/base/error.hpp"

namespace quarn::elias_fano_lists {

inline constexpr char kMagic[] = "QUAREFL1";
inline constexpr char kMagic64[] = "QUARWEL1";

// A non-decreasing sequence of u64 values in Elias-Fano form: the list
// directories. upper holds n set bits, the value i at position i + (v_i >> l),
// and ends at the last one; lower packs the l low bits of every value.
// Every query needs two directory reads, so select here must cost far less
// than BitVector's general one: upper keeps no rank directory, only the
// position of every 32nd set bit. A block of 32 set bits within kLongSpan
// bits lies in the 8 words from its sample's word; select reads the first 4
// (where a block mostly ends) and picks from them without a branch, and
// scans the rest only past them. A block spread over more (a long list between
// two short ones makes a long run of zeros) stores its 32 positions instead:
// such blocks cost at most 32 * 64 bits per kLongSpan upper bits, and are
// rare, as a directory's upper bits average two to three per value. Samples
// and stored positions are derived in memory, never part of the encoding.
class Directory {
 public:
  Directory() = default;
  // values must not decrease.
  explicit Directory(std::span<const std::uint64_t> values);

  std::uint64_t len() const noexcept { return n_; }
  // Value i; requires i < len().
  std::uint64_t get(std::uint64_t i) const noexcept { return value_at(select(i), i); }
  // Calls visit(v) for every value, in order: one pass over the words.
  template <class Visit>
  void for_each(Visit&& visit) const {
    // w is bounded too: a mapped directory's words may be rewritten.
    for (std::uint64_t i = 0, w = 0; i < n_ && w < upper_.size(); ++w)
      for (std::uint64_t x = upper_[w]; x != 0 && i < n_; x &= x - 1, ++i)
        visit(value_at(64 * w + static_cast<std::uint64_t>(std::countr_zero(x)), i));
  }
  // The values in order, one at a time, in one pass over the words (a
  // check reads two directories side by side). Requires a checked
  // directory: next() is called at most len() times and finds its set bit.
  class Cursor {
   public:
    explicit Cursor(const Directory& d) noexcept : d_(d), x_(d.upper_.empty() ? 0 : d.upper_[0]) {}
    std::uint64_t next() noexcept {
      while (x_ == 0) x_ = d_.upper_[++w_];
      const std::uint64_t p = 64 * w_ + static_cast<std::uint64_t>(std::countr_zero(x_));
      x_ &= x_ - 1;
      return d_.value_at(p, i_++);
    }

   private:
    const Directory& d_;
    std::uint64_t x_, w_ = 0, i_ = 0;
  };
  // Values i and i + 1 from one select; requires i + 1 < len().
  std::pair<std::uint64_t, std::uint64_t> get_pair(std::uint64_t i) const noexcept {
    const auto [p, q] = select_pair(i);
    return {value_at(p, i), value_at(q, i + 1)};
  }

  void write(bytes::Writer& out) const;
  std::size_t encoded_size() const noexcept;
  // Reads one directory encoding and checks it in full (non-decreasing).
  // stored (null: none) reads its stored memory form (store) next, whose
  // arrays are used in place of copies where they equal what the encoding
  // gives; stored is set to null when they do not (or are damaged).
  static error::Result<Directory> read(bytes::Reader& in, const char* what, bytes::Reader*& stored);
  static error::Result<Directory> read(bytes::Reader& in, const char* what) {
    bytes::Reader* none = nullptr;
    return read(in, what, none);
  }
  std::size_t size_in_bytes() const noexcept;

  // Its memory form (the padded upper words, samples, spread positions and
  // lower words: four arrays, each a u64 count and its u64 elements), as an
  // archive stores it beside the encoding.
  void store(bytes::Writer& out) const;

 private:
  static constexpr std::uint64_t kSampleEvery = 32;
  static constexpr std::uint64_t kWindowWords = 8;
  // 63 bits before a sample in its word plus kLongSpan stay in the window.
  static constexpr std::uint64_t kLongSpan = 64 * kWindowWords - 64;
  static constexpr std::uint64_t kSpreadFlag = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kFastWords = 4;  // of the window, read before the rank is known
  void sample();
  std::uint64_t spread_at(std::uint64_t sample, std::uint64_t count) const noexcept;
  bool take_stored(bytes::Reader& in, std::span<const std::uint8_t> upper, std::span<const std::uint8_t> lower,
                   memory::Array<std::uint64_t>& samples, memory::Array<std::uint64_t>& spread, bool check);
  std::uint64_t value_at(std::uint64_t p, std::uint64_t i) const noexcept { return (p - i) << l_ | low(i); }
  std::uint64_t low(std::uint64_t i) const noexcept;
  // Position of the set bit of rank i; requires i < n.
  std::uint64_t select(std::uint64_t i) const noexcept;
  // Positions of the set bits of ranks i and i + 1; requires i + 1 < n.
  std::pair<std::uint64_t, std::uint64_t> select_pair(std::uint64_t i) const noexcept;
  // Positions of the set bits of ranks r and r2 (r <= r2 < kSampleEvery)
  // of a block not spread, which starts at sample.
  std::pair<std::uint64_t, std::uint64_t> in_window(std::uint64_t sample, std::uint64_t r,
                                                    std::uint64_t r2) const noexcept;

  // upper_ carries kWindowWords - 1 zero words past its encoded ones, so that
  // a window never leaves it.
  // Owned, or views of an archive's stored indexes (use_stored).
  memory::Array<std::uint64_t> upper_;  // words_for(upper_len_) words, 0 past upper_len_, then the padding
  // samples_[k]: position of set bit kSampleEvery k, or kSpreadFlag | j when the
  // block's positions are spread_[j], spread_[j + 1], ...
  memory::Array<std::uint64_t> samples_;
  memory::Array<std::uint64_t> spread_;
  memory::Array<std::uint64_t> lower_;
  std::uint64_t upper_len_ = 0;
  std::uint64_t n_ = 0;
  std::uint32_t l_ = 0;  // 0..63
};

// Where one list lives: enough to decode or search it without the directories.
struct ListView {
  std::uint64_t first;        // offsets[t]: set bits of upper before the list
  std::uint64_t n;            // values in the list
  std::uint64_t upper_start;  // first bit of the list's section of upper
  std::uint64_t upper_end;    // one past its last bit
  std::uint64_t lower_start;  // first bit of the list's low parts
  std::uint32_t l;            // low bits per value, 0..kMaxL
};

template <class V>
class BasicEliasFanoLists {
  static_assert(std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::uint64_t>);

 public:
  using value_type = V;
  static constexpr bool kRelative = sizeof(V) == 8;
  static constexpr std::uint32_t kMaxL = kRelative ? 63 : 32;
  static constexpr V kMaxValue = static_cast<V>(~V{0});
  static constexpr std::string_view magic() noexcept { return {kRelative ? kMagic64 : kMagic, 8}; }

  // No lists.
  BasicEliasFanoLists();
  // offsets: m + 1 entries, offsets[0] = 0, non-decreasing, offsets[m] =
  // values.size(); each list non-decreasing (see first_unsorted). Callers
  // check; out-of-contract input is not supported.
  BasicEliasFanoLists(std::span<const V> values, std::span<const std::uint64_t> offsets);

  // The first list t and index i (within the list) with a value below the
  // one before it, or nullopt when every list is non-decreasing.
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> first_unsorted(
      std::span<const V> values, std::span<const std::uint64_t> offsets) noexcept;

  // Reads exactly one encoding of its magic ("QUAREFL1", or "QUARWEL1" for
  // 64-bit values).
  // Load::view keeps the low parts, where aligned, in data (which must then
  // outlive the lists); the rest is rebuilt or copied, or taken from the
  // load's stored indexes (in place where the load is a view). Without
  // load.check and with stored indexes, only fixed-size fields are checked:
  // O(1) whatever the lists' size.
  static error::Result<BasicEliasFanoLists> from_bytes(std::span<const std::uint8_t> data,
                                                  bytes::Load load = bytes::Load::copy);
  std::vector<std::uint8_t> to_bytes() const;
  // Where in the encoding its main word array starts: an archive places the
  // encoding so that this offset lands on a cache line, for mapped reading.
  std::size_t words_offset() const noexcept { return encoded_size() - 8 * lower_.size(); }  // the low parts
  std::size_t encoded_size() const noexcept;

  std::uint64_t len() const noexcept { return upper_starts_.len() - 1; }  // m
  // The smallest value, which every stored one is relative to (0 for 32-bit lists).
  V base() const noexcept { return base_; }
  std::uint64_t total() const noexcept { return upper_.count_ones(); }       // values in all lists
  // Every list's length, in order.
  std::vector<std::int64_t> lengths() const;
  // List t's length from its directory entries and two ranks, nothing
  // decoded; requires t < m.
  std::uint64_t length(std::uint64_t t) const noexcept {
    const auto [start, end] = upper_starts_.get_pair(t);
    const std::uint64_t a = upper_.rank1(std::min(start, upper_.len())), b = upper_.rank1(std::min(end, upper_.len()));
    return b > a ? b - a : 0;  // in order unless a mapped file was rewritten
  }

  ListView view(std::uint64_t t) const noexcept;  // requires t < m
  // Value i of list t: IndexOutOfBounds(t) for t >= m, IndexOutOfBounds(i)
  // for i >= the list's length.
  error::Result<V> get(std::uint64_t t, std::uint64_t i) const noexcept;
  V value(const ListView& list, std::uint64_t i) const noexcept;  // requires i < list.n
  // All values of the list, in order, into out[0 .. list.n).
  void decode(const ListView& list, V* out) const noexcept { decode_range(list, 0, list.n, out); }
  // Values [start, stop) of the list into out; requires start <= stop <= list.n.
  void decode_range(const ListView& list, std::uint64_t start, std::uint64_t stop, V* out) const noexcept;
  // The first index whose value is >= v (lower) or > v (upper), list.n when none.
  std::uint64_t lower_bound(const ListView& list, V v) const noexcept;
  std::uint64_t upper_bound(const ListView& list, V v) const noexcept {
    return v == kMaxValue ? list.n : lower_bound(list, static_cast<V>(v + 1));
  }
  bool contains(const ListView& list, V v) const noexcept {
    const std::uint64_t i = lower_bound(list, v);
    return i < list.n && value(list, i) == v;
  }

  // The sorted distinct values present in every listed list (intersection)
  // or in any of them (union), by set_ops; requires every id < m. No ids: empty.
  std::vector<V> intersect(std::span<const std::uint64_t> ids) const;
  std::vector<V> unite(std::span<const std::uint64_t> ids) const;
  // Their numbers of values, without the arrays.
  std::uint64_t intersect_count(std::span<const std::uint64_t> ids) const;
  std::uint64_t unite_count(std::span<const std::uint64_t> ids) const;

  std::size_t size_in_bytes() const noexcept;

  // The two streams as they are, for set_ops, which marks a list's values in
  // a bitmap while reading them (the layout above) instead of decoding first.
  const bitvec::BitVector& upper_bits() const noexcept { return upper_; }
  std::span<const std::uint64_t> lower_words() const noexcept { return {lower_.data(), lower_.size()}; }

 private:
  using LowerWords = memory::Array<std::uint64_t>;
  BasicEliasFanoLists(Directory upper_starts, Directory lower_starts, bitvec::BitVector upper, LowerWords lower,
                      std::uint64_t lower_bits, V base) noexcept
      : upper_starts_(std::move(upper_starts)),
        lower_starts_(std::move(lower_starts)),
        upper_(std::move(upper)),
        lower_(std::move(lower)),
        lower_bits_(lower_bits),
        base_(base) {}

  // A list's section of upper and its bits of lower, from the directories.
  struct Bounds {
    std::uint64_t upper_start, upper_end, lower_start, lower_end;
  };
  // Also starts loading the low parts of a list that fills a few cache lines,
  // so that their miss overlaps the reads of its section.
  Bounds bounds(std::uint64_t t) const noexcept;
  // A section of at most kShortWords words: its ones are counted from its
  // words (read for the scan anyway), not by two ranks.
  static constexpr std::uint64_t kShortWords = 4;
  static bool is_short(const Bounds& b) noexcept {
    return (b.upper_end + 63) / 64 - b.upper_start / 64 <= kShortWords;
  }
  // Loads the words of a short, non-empty section, bits outside it cleared,
  // into words[0 .. count) and returns count.
  std::uint64_t short_section(const Bounds& b, std::uint64_t (&words)[kShortWords]) const noexcept;
  ListView view(const Bounds& b) const noexcept;
  // The l-bit low part at stream bit s of lower.
  std::uint64_t low_part(std::uint64_t s, std::uint32_t l) const noexcept;
  std::uint64_t low(const ListView& list, std::uint64_t i) const noexcept {
    return low_part(list.lower_start + i * list.l, list.l);
  }
  // Position of the set bit of rank k (from 0) counted from the list's
  // section start; requires k < list.n.
  std::uint64_t select_in(const ListView& list, std::uint64_t k) const noexcept;
  error::Result<bool> check_lists() const;
  // What the reader builds (the upper stream as a BitVector with its rank
  // and select directories, the two directories' memory forms), recorded
  // for an archive's stored indexes, in the order from_bytes takes them.
  void record(bitvec::StoredIndexes& stored) const;

  Directory upper_starts_;  // m + 1 values
  Directory lower_starts_;  // m + 1 values
  bitvec::BitVector upper_;
  LowerWords lower_;  // owned, or a view of a mapped encoding
  std::uint64_t lower_bits_ = 0;
  V base_ = 0;  // always 0 unless kRelative
};

// One list as a sorted sequence, with the interface of EliasFano that
// set_ops works on. Every list counts as consistent, so get never fails
// and set_ops reads it in place: a list read without checks is bounded to
// its own section, and its values out of order give wrong answers only.
template <class V>
struct BasicList {
  using value_type = V;
  const BasicEliasFanoLists<V>* lists;
  ListView view;

  std::uint64_t len() const noexcept { return view.n; }
  static constexpr bool consistent() noexcept { return true; }
  error::Result<V> get(std::uint64_t i) const noexcept { return lists->value(view, i); }
  elias_fano::SuccessorOf<V> next_geq(V v) const noexcept {
    const std::uint64_t i = lists->lower_bound(view, v);
    return {i, i < view.n ? lists->value(view, i) : 0};
  }
  void decode_range(std::uint64_t start, std::uint64_t stop, V* dst) const noexcept {
    lists->decode_range(view, start, stop, dst);
  }
};


using EliasFanoLists = BasicEliasFanoLists<std::uint32_t>;
using EliasFanoLists64 = BasicEliasFanoLists<std::uint64_t>;
extern template class BasicEliasFanoLists<std::uint32_t>;
extern template class BasicEliasFanoLists<std::uint64_t>;
using List = BasicList<std::uint32_t>;
using List64 = BasicList<std::uint64_t>;

}  // namespace quarn::elias_fano_lists
