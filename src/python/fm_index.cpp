// quarn.FMIndex: count, locate and extract the patterns of a byte or token
// text.
#include "core/text/fm_index.hpp"

#include <algorithm>

#include "python/batch.hpp"
#include "python/classes.hpp"
#include "python/contents.hpp"

namespace quarn::py {
namespace {

using fm_index::FMIndex;
using fm_index::Kind;

constexpr std::int64_t kDefaultSampleRate = 32;
constexpr Signature kNew{"FMIndex.__new__()", {{"text"}, {"sample_rate", false}}};

// True means the OverflowError is already set, so callers return at once. A length of exactly
// kMaxLen is still accepted.
bool too_long(std::uint64_t n) {
  if (n <= fm_index::kMaxLen) return false;
  PyErr_Format(PyExc_OverflowError, "an FMIndex holds at most %llu symbols, got %llu",
               static_cast<unsigned long long>(fm_index::kMaxLen), static_cast<unsigned long long>(n));
  return true;
}

// text: a str (its UTF-8 bytes), a buffer of one-byte items, or token ids
// (an integer array or sequence). Built without the interpreter lock.
std::optional<FMIndex> create(PyObject* text, std::optional<std::int64_t> sample_rate) {
  const std::int64_t rate = sample_rate.value_or(kDefaultSampleRate);
  // Zero and negatives must go before the cast below: -1 would turn into 2^64 - 1 and pass as a
  // huge rate.
  if (rate < 1) {
    PyErr_Format(PyExc_ValueError, "sample_rate must be at least 1, got %lld", static_cast<long long>(rate));
    return std::nullopt;
  }
  const auto r = static_cast<std::uint64_t>(rate);
  std::optional<FMIndex> made;
  // The size counts UTF-8 bytes, not characters, so 'é' adds 2 symbols. The encoded bytes are
  // cached in the str itself, which the caller keeps alive, so the span stays valid while the lock
  // is released.
  if (PyUnicode_Check(text)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8 || too_long(static_cast<std::uint64_t>(size))) return std::nullopt;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(utf8), static_cast<std::size_t>(size));
    without_lock([&] { made.emplace(FMIndex::build(bytes, r)); });
    return made;
  }
  // A buffer whose items are wider than a byte, such as a numpy uint32 array, is not an error
  // here: it drops out of this block and is read as token ids below.
  if (PyObject_CheckBuffer(text)) {
    ByteBuffer buffer;
    if (!convert(text, "text", buffer)) return std::nullopt;
    if (buffer.of_bytes()) {
      if (too_long(buffer.bytes().size())) return std::nullopt;
      // buffer is declared outside the lambda, so the exporter's memory stays held until the build
      // has returned.
      without_lock([&] { made.emplace(FMIndex::build(buffer.bytes(), r)); });
      return made;
    }
  }
  // The length limit is handed to the extraction, so this path has no too_long call. The vector is
  // then moved into the build, which needs no Python object while the lock is released.
  auto tokens = extract_uint32_values(text, /*accept_int64_arrays=*/true,
                                      ItemLimit{"an FMIndex", "symbols", fm_index::kMaxLen});
  if (!tokens) return std::nullopt;
  without_lock([&] { made.emplace(FMIndex::build(std::move(*tokens), r)); });
  return made;
}

// The rows of a pattern: bytes-like or str on a byte text, integers (an
// array, a sequence or one integer) on a token text. Empty on error.
std::optional<FMIndex::Rows> rows_of(const FMIndex& fm, PyObject* pattern) {
  // The kind of the text decides how a pattern is read, not the type of the pattern: on a token
  // text even a bytes object goes to read_probes.
  if (fm.kind() == Kind::tokens) {
    auto probes = read_probes(pattern);
    if (!probes) return std::nullopt;
    return fm.find(std::span<const std::int64_t>(probes->values));
  }
  // The search reads the object's own memory without a copy and keeps the interpreter lock, unlike
  // the build in create.
  if (PyBytes_Check(pattern))
    return fm.find({reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(pattern)),
                    static_cast<std::size_t>(PyBytes_GET_SIZE(pattern))});
  if (PyUnicode_Check(pattern)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(pattern, &size);
    if (!utf8) return std::nullopt;
    return fm.find({reinterpret_cast<const std::uint8_t*>(utf8), static_cast<std::size_t>(size)});
  }
  if (PyObject_CheckBuffer(pattern)) {
    ByteBuffer buffer;
    if (!convert(pattern, "pattern", buffer)) return std::nullopt;
    return fm.find(buffer.bytes());
  }
  // If even the type's name cannot be fetched, that call's exception stays pending, so an empty
  // result still comes with an error set.
  Ref qualname(PyType_GetQualName(Py_TYPE(pattern)));
  if (qualname)
    PyErr_Format(PyExc_TypeError, "a pattern of a byte text must be bytes-like or str, not %U", qualname.get());
  return std::nullopt;
}

// The rows form a half-open range, so their number is the number of matches: begin 3 and end 5
// give 2, and equal bounds give 0.
std::uint64_t occurrences(FMIndex::Rows rows) noexcept { return rows.end - rows.begin; }

constexpr Signature kCount{"FMIndex.count()", {{"pattern"}}};
constexpr Signature kContains{"FMIndex.contains()", {{"pattern"}}};
constexpr Signature kCountMany{"FMIndex.count_many()", {{"patterns"}}};
constexpr Signature kLocate{"FMIndex.locate()", {{"pattern"}, {"limit", false}}};
constexpr Signature kExtract{"FMIndex.extract()", {{"start"}, {"stop"}}};
constexpr Signature kFromBytes{"FMIndex.from_bytes()", {{"data"}}};

// Counting needs only the width of the row range and no text position, so it does none of the work
// of locate. nullptr passes on the exception set by rows_of.
PyObject* count(const FMIndex& fm, PyObject* pattern) {
  const auto rows = rows_of(fm, pattern);
  return rows ? py_int(occurrences(*rows)) : nullptr;
}

// The empty pattern has len + 1 rows, so it counts as contained, even in an empty text.
PyObject* contains(const FMIndex& fm, PyObject* pattern) {
  const auto rows = rows_of(fm, pattern);
  return rows ? py_bool(occurrences(*rows) > 0) : nullptr;
}

// A list or tuple is used directly and any other iterable is first collected into a list. A str is
// therefore taken as a sequence of one-character patterns: count_many('ab') counts 'a' and 'b'.
// One bad pattern fails the whole call and drops the counts made so far.
PyObject* count_many(const FMIndex& fm, PyObject* patterns) {
  Ref items(PySequence_Fast(patterns, "patterns must be a sequence of patterns"));
  if (!items) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::int64_t> counts(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    const auto rows = rows_of(fm, PySequence_Fast_GET_ITEM(items.get(), k));
    if (!rows) return nullptr;
    counts[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(occurrences(*rows));
  }
  return answers_array(std::move(counts));
}

PyObject* locate(const FMIndex& fm, PyObject* pattern, std::optional<std::int64_t> limit) {
  // Checked before the search, so a negative limit raises ValueError whatever the pattern is, and
  // the cast to unsigned below cannot wrap.
  if (limit && *limit < 0) {
    PyErr_Format(PyExc_ValueError, "limit must be non-negative, got %lld", static_cast<long long>(*limit));
    return nullptr;
  }
  const auto rows = rows_of(fm, pattern);
  if (!rows) return nullptr;
  // Without a limit the largest 64-bit value stands in, so the minimum below leaves the number of
  // occurrences as it is. A limit of 0 gives an empty array.
  const std::uint64_t most = limit ? static_cast<std::uint64_t>(*limit) : ~std::uint64_t{0};
  std::vector<std::int64_t> positions;
  // The minimum is taken before the multiplication, as the no-limit value times 16 would overflow.
  // With 5 occurrences and a limit of 3 the figure passed is 3 * 16 = 48.
  run_batch(std::min(occurrences(*rows), most) * 16, [&] { positions = fm.locate(*rows, most); });
  return answers_array(std::move(positions));
}

// Slice rules: negative bounds count from the end, both are clamped, and
// stop <= start gives nothing.
PyObject* extract(const FMIndex& fm, std::int64_t start, std::int64_t stop) {
  // On the 11 symbols of b'abracadabra', extract(-4, 100) adjusts to a = 7, b = 11 and size 4,
  // which reads b'abra'.
  Py_ssize_t a = static_cast<Py_ssize_t>(start), b = static_cast<Py_ssize_t>(stop);
  const Py_ssize_t size = PySlice_AdjustIndices(static_cast<Py_ssize_t>(fm.len()), &a, &b, 1);
  // The end comes from the size and not from b, which may lie before a: extract(5, 2) has size 0,
  // so from and to are both 5.
  const auto from = static_cast<std::uint64_t>(a), to = from + static_cast<std::uint64_t>(size);
  if (fm.kind() == Kind::bytes) {
    // The bytes object is created unfilled and written in place, which is allowed only while no
    // other code has a reference to it.
    Ref out(PyBytes_FromStringAndSize(nullptr, size));
    if (!out) return nullptr;
    auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.get()));
    run_batch(static_cast<std::size_t>(size), [&] { fm.extract(from, to, dst); });
    return out.release();
  }
  std::vector<std::uint32_t> symbols(static_cast<std::size_t>(size));
  run_batch(symbols.size(), [&] { fm.extract(from, to, symbols.data()); });
  return answers_array(std::move(symbols));
}

// Behind the in operator. The slot is a plain function that the interpreter calls directly, so it
// takes the shared borrow and sets up the barrier itself. It answers 1, 0 or -1 for an error.
int contains_slot(PyObject* self, PyObject* pattern) noexcept {
  return barrier(-1, [&] {
    SharedBorrow guard(instance<FMIndex>(self).borrow);
    if (!guard) return -1;
    const auto rows = rows_of(instance<FMIndex>(self).value, pattern);
    // The cast makes this return an int like the others, as the lambda's return type is deduced
    // and must agree across them.
    return rows ? static_cast<int>(occurrences(*rows) > 0) : -1;
  });
}

// CPython reads the first line, up to the "--", as the signature shown by help() and inspect, so
// that layout must stay. The 32 in it repeats kDefaultSampleRate by hand; change both together.
constexpr const char* kDoc =
    "FMIndex(text, sample_rate=32)\n--\n\n"
    "Compressed full-text index: count, locate and extract the patterns of a\n"
    "text in about its compressed size.\n\n"
    "text is bytes-like (any contiguous buffer of bytes), a str (indexed as its\n"
    "UTF-8 bytes; positions are byte offsets) or a 1-D integer array or\n"
    "sequence of token ids below 2**32. sample_rate trades locate and extract\n"
    "speed for space: one position in every sample_rate is kept.\n\n"
    "    fm = FMIndex(b'abracadabra')\n"
    "    fm.count(b'abra')      # 2\n"
    "    fm.locate(b'a')        # array([ 0,  3,  5,  7, 10])\n"
    "    fm.extract(1, 4)       # b'bra'";

}  // namespace

template <>
PyTypeObject* type_object<FMIndex>() noexcept {
  return class_once<FMIndex>([] {
    // The table is static because the type's method descriptors keep pointers into it for as long
    // as the class lives. The null entry ends it.
    static PyMethodDef methods[] = {
        method<kCount, count>("count",
                              "count($self, pattern)\n--\n\nOccurrences of pattern in the text, overlapping ones "
                              "included; len + 1 for the empty pattern."),
        method<kCountMany, count_many>(
            "count_many", "count_many($self, patterns)\n--\n\ncount(p) for every p in patterns, as a numpy int64 array."),
        method<kContains, contains>("contains",
                                    "contains($self, pattern)\n--\n\nWhether pattern occurs in the text."),
        method<kLocate, locate>("locate",
                                "locate($self, pattern, limit=None)\n--\n\nThe start positions of pattern, ascending, "
                                "as a numpy int64 array;\nonly the smallest limit of them when limit is given."),
        method<kExtract, extract>("extract",
                                  "extract($self, start, stop)\n--\n\nThe text[start:stop] (slice rules): bytes for a "
                                  "byte text,\na numpy uint32 array for a token text."),
        method<len_method<FMIndex>>("len", "len($self)\n--\n\nThe number of symbols of the text, as len(fm)."),
        method<to_bytes_method<FMIndex>>("to_bytes", kToBytesDoc),
        class_method<kFromBytes, from_bytes_method<FMIndex>>("from_bytes", kFromBytesDoc),
        method<sizeof_method<FMIndex>>("__sizeof__", kSizeofDoc),
        {nullptr, nullptr, 0, nullptr},
    };
    return create_class<FMIndex>("builtins.FMIndex", kDoc, methods,
                                 {{Py_tp_new, slot_fn(constructor<kNew, create>())},
                                  {Py_mp_length, slot_fn(&length_slot<FMIndex>)},
                                  {Py_sq_contains, slot_fn(&contains_slot)},
                                  {Py_tp_repr, slot_fn(&unary_slot<FMIndex, repr_len<FMIndex>>)}});
  });
}

}  // namespace quarn::py
