/*
 * Decodes an archive's directory into views of the input, and computes the directory and offsets
 * for a new archive. Reading is one pass: each entry's fields are decoded, then its name and byte
 * ranges are checked against the input and the entries before it, and the first failure returns an
 * error instead of a partial list. Planning sizes the directory first, since each offset depends
 * on where it ends, then assigns the offsets, then writes the head. Both sides use the same
 * padding arithmetic, so they agree on where each entry starts.
 */
#include "core/storage/archive.hpp"

#include <optional>
#include <set>

#include "core/base/bytes.hpp"

namespace quarn::archive {
namespace {

using error::Error;

// Magic and count; an entry without its name and padding (version 2, and 1).
constexpr std::uint64_t kHeadSize = 16;
constexpr std::uint64_t kEntryFixed = 8 + 8 + kTypeSize + 8 + 8 + 4;
constexpr std::uint64_t kEntryFixedV1 = 8 + 8 + kTypeSize + 4;

// Rounds n up to a multiple of to: padded(44, 8) is 51 / 8 * 8 = 48. The sum n + to - 1 must fit
// in 64 bits.
constexpr std::uint64_t padded(std::uint64_t n, std::uint64_t to) noexcept { return (n + to - 1) / to * to; }

// Well-formed UTF-8 as a strict decoder takes it: no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const std::uint8_t b = text[i];
    // The lead byte's high bits give the sequence length. A stray continuation byte (0x80 to 0xBF)
    // or a byte from 0xF8 up gives 0 and is refused.
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    std::uint32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
      c = c << 6 | (text[i + k] & 0x3F);
    }
    // The least code point that needs n bytes. C0 80 decodes to 0, below 0x80, so it is refused as
    // overlong.
    static constexpr std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

error::Result<std::vector<Entry>> read(std::span<const std::uint8_t> data) {
  bytes::Reader in(data);
  const std::uint64_t size = in.size();
  if (size < 8) return bytes::end_of_input();
  const bool v2 = in.starts_with({kMagic, 8});
  if (!v2 && !in.starts_with({kMagicV1, 8})) return Error::invalid_encoding("bad magic for archive");
  const std::uint64_t entry_fixed = v2 ? kEntryFixed : kEntryFixedV1;
  std::span<const std::uint8_t> field;
  (void)in.take(8, field);
  std::uint64_t count = 0;
  if (!in.u64(count)) return bytes::end_of_input();
  // Each entry takes at least 32 bytes of the directory: this bounds the
  // reservation below by the input's own size.
  if (count > (size - kHeadSize) / padded(entry_fixed, 8))
    return Error::invalid_encoding("archive count (" + std::to_string(count) + ") too large for input (" +
                                   std::to_string(size) + " bytes)");
  std::vector<Entry> entries;
  entries.reserve(count);
  // Holds views of the input, not copies, so looking for repeated names costs no string storage.
  std::set<std::string_view> names;
  // Starts at 0, so the first entry passes the order check wherever it lies; its distance from the
  // directory is checked after the loop.
  std::uint64_t previous_end = 0;
  // Where entry i's bytes (what) lie, once checked against the input and the
  // entries before it.
  const auto place = [&](std::uint64_t i, std::uint64_t offset, std::uint64_t length,
                         const char* what) -> std::optional<Error> {
    // Written as a subtraction because offset + length could wrap past 2^64 and seem to fit. The
    // first test keeps size - offset from wrapping.
    if (offset > size || length > size - offset)
      return Error::invalid_encoding("archive entry " + std::to_string(i) + " (" + what + "offset " +
                                     std::to_string(offset) + ", size " + std::to_string(length) +
                                     ") lies outside the input (" + std::to_string(size) + " bytes)");
    // Encodings and indexes follow one another without sharing a byte, so
    // that what a load copies adds up to at most the input's size.
    if (offset < previous_end)
      return Error::invalid_encoding("archive entry " + std::to_string(i) + " (" + what + "offset " +
                                     std::to_string(offset) + ") starts before " +
                                     (*what ? "its encoding ends" : "entry " + std::to_string(i - 1) + " ends") +
                                     " (offset " + std::to_string(previous_end) + ")");
    previous_end = offset + length;
    return std::nullopt;
  };
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t offset = 0, length = 0, index_offset = 0, index_size = 0;
    std::uint32_t name_size = 0;
    std::span<const std::uint8_t> type, name, padding;
    // The order follows the directory's bytes, and name_size must be read before the name and
    // padding that depend on it. A version 2 name of 5 bytes makes 44 + 5 = 49, padded to 56, so 7
    // bytes of padding. Version 1 skips the index fields, which leaves index_size at 0.
    if (!in.u64(offset) || !in.u64(length) || !in.take(kTypeSize, type) ||
        (v2 && (!in.u64(index_offset) || !in.u64(index_size))) || !in.u32(name_size) ||
        !in.take(name_size, name) || !in.take(padded(entry_fixed + name_size, 8) - entry_fixed - name_size, padding))
      return bytes::end_of_input();
    for (std::uint8_t b : padding)
      if (b != 0) return Error::invalid_encoding("archive entry " + std::to_string(i) + " has nonzero padding");
    if (!valid_utf8(name)) return Error::invalid_encoding("archive entry " + std::to_string(i) + " has a name that is not UTF-8");
    const std::string_view name_text(reinterpret_cast<const char*>(name.data()), name.size());
    if (!names.insert(name_text).second)
      return Error::invalid_encoding("archive holds the name '" + std::string(name_text) + "' twice");
    // The encoding is placed before the index, since each call moves previous_end and the index
    // must start at or after its own encoding's end.
    if (auto wrong = place(i, offset, length, "")) return std::move(*wrong);
    if (index_size != 0)
      if (auto wrong = place(i, index_offset, index_size, "index ")) return std::move(*wrong);
    // The ranges have passed place, so both subspans stay within data. The entries point into
    // data, which must outlive them.
    entries.push_back({name_text, {reinterpret_cast<const char*>(type.data()), kTypeSize}, data.subspan(offset, length),
                       index_size != 0 ? data.subspan(index_offset, index_size) : std::span<const std::uint8_t>{}});
  }
  // Encodings start after the directory (whose end is known only now); in
  // order as they are, the first one tells.
  if (count > 0 && static_cast<std::uint64_t>(entries[0].encoding.data() - data.data()) < in.position())
    return Error::invalid_encoding("archive entry 0 overlaps the directory");
  return entries;
}

Layout plan(std::span<const Item> items) {
  bytes::Writer head;
  std::uint64_t directory_size = kHeadSize;
  for (const Item& item : items) directory_size += padded(kEntryFixed + item.name.size(), 8);
  Layout layout;
  layout.offsets.reserve(items.size());
  layout.index_offsets.reserve(items.size());
  std::uint64_t end = directory_size;
  for (const Item& item : items) {
    // The smallest offset >= end with offset + words_offset on a boundary.
    const std::uint64_t phase = (kAlignment - item.words_offset % kAlignment) % kAlignment;
    // With words_offset 40 the phase is 24. From end 100 (36 past a boundary) the gap is (24 + 64
    // - 36) % 64 = 52, so offset is 152 and the words start at 192, a multiple of 64.
    const std::uint64_t offset = end + (phase + kAlignment - end % kAlignment) % kAlignment;
    layout.offsets.push_back(offset);
    end = offset + item.size;
    // An item without indexes records the end of its encoding and adds no padding, so the next
    // item starts from there.
    const std::uint64_t index_offset = item.index_size != 0 ? padded(end, kAlignment) : end;
    layout.index_offsets.push_back(index_offset);
    end = index_offset + item.index_size;
  }
  head.reserve(directory_size);
  head.magic({kMagic, 8});
  head.u64(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    head.u64(layout.offsets[i]);
    head.u64(item.size);
    head.magic(item.type);
    head.u64(layout.index_offsets[i]);
    head.u64(item.index_size);
    head.u32(static_cast<std::uint32_t>(item.name.size()));
    head.magic(item.name);
    // The same sum as in the sizing loop, so the head comes out at directory_size bytes. It is 0
    // to 7, within the zeros of the literal below.
    const std::uint64_t pad = padded(kEntryFixed + item.name.size(), 8) - kEntryFixed - item.name.size();
    head.raw("\0\0\0\0\0\0\0", pad);
  }
  layout.head = std::move(head).finish();
  return layout;
}

}  // namespace quarn::archive
