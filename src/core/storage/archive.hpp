// The archive: several named structures in one byte string (one file).
//
// Layout (little-endian), version 2:
//   0   "QUARARC2"
//   8   u64 count
//   16  count entries, each
//         u64 offset        of the structure's encoding, from the archive's start
//         u64 size          of that encoding, in bytes
//         8 bytes           its type: the encoding's own magic ("QUARBV01", ...)
//         u64 index_offset  of its stored indexes (bitvec::StoredIndexes)
//         u64 index_size    their size in bytes (0: none stored)
//         u32 name_size     then the name's name_size bytes (UTF-8)
//         zero bytes up to the next multiple of 8
//   then, for each entry in order, its encoding at its offset and its stored
//   indexes at theirs, zero bytes between them; the archive ends with the
//   last of these.
// Version 1 ("QUARARC1") is the same without the two index fields (entries
// of 28 bytes before the name) and without stored indexes; it is still read.
// A writer places each encoding so that its main word array (words_offset()
// of the structure) starts on a 64-byte boundary of the archive, and each
// stored index section on one too: mapped from the start of a file, the
// arrays are then aligned in memory and can be read in place, each 10-word
// run of a bit vector on two cache lines as in memory of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace quarn::archive {

inline constexpr char kMagic[] = "QUARARC2";
inline constexpr char kMagicV1[] = "QUARARC1";
inline constexpr std::size_t kTypeSize = 8;
inline constexpr std::uint64_t kAlignment = 64;
// The longest name an entry records (its length is a u32).
inline constexpr std::uint64_t kMaxNameSize = 0xFFFFFFFF;

// One stored structure as read: the name's bytes, the type and the encoding,
// all views of the archive.
struct Entry {
  std::string_view name;
  std::string_view type;  // kTypeSize bytes
  std::span<const std::uint8_t> encoding;
  std::span<const std::uint8_t> indexes;  // empty when none are stored
};

// Reads the directory, checking every field, offset and size against the
// input before anything is taken from it, that names are UTF-8 and that no
// name repeats, and that the encodings follow the directory in entry order
// without overlapping (as plan lays them out). The encodings themselves are
// left to their readers.
error::Result<std::vector<Entry>> read(std::span<const std::uint8_t> data);

// What a writer states of each structure before encoding it.
struct Item {
  std::string_view name;  // at most kMaxNameSize bytes
  std::string_view type;  // kTypeSize bytes
  std::uint64_t size;          // of the encoding
  std::uint64_t words_offset;  // within the encoding
  std::uint64_t index_size;    // of its stored indexes (0: none)
};

// The bytes before the first encoding, and where each encoding goes. The
// writer then writes, for each item in order, zero bytes up to its offset, the
// encoding, zero bytes up to its index offset and the stored indexes.
struct Layout {
  std::vector<std::uint8_t> head;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> index_offsets;
};
Layout plan(std::span<const Item> items);

}  // namespace quarn::archive
