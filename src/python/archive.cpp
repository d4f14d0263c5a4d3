// quarn.save and quarn.load: named structures in one archive file (the
// format is in core/archive.hpp), loaded by copying or by mapping the file.
#include "python/archive.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/storage/archive.hpp"
#include "core/bits/bitvec.hpp"
#include "core/sequences/elias_fano.hpp"
#include "core/sequences/elias_fano_lists.hpp"
#include "core/text/fm_index.hpp"
#include "core/storage/mapped_file.hpp"
#include "core/sequences/partitioned_elias_fano.hpp"
#include "core/wavelet/wavelet.hpp"
#include "python/classes.hpp"
#include "python/deferred.hpp"
#include "python/file_arg.hpp"
#include "python/value_width.hpp"

namespace quarn::py {
namespace {

using bitvec::BitVector;
using fm_index::FMIndex;
using wavelet::WaveletTree;

// The classes an archive holds, each stored under its encoding's magic (a
// class of either width under the magic of the width it holds).
template <class T>
constexpr std::string_view kStoredAs = {};
template <>
constexpr std::string_view kStoredAs<BitVector> = {bitvec::kMagic, 8};
template <>
constexpr std::string_view kStoredAs<WaveletTree> = {wavelet::kMagic, 8};
template <>
constexpr std::string_view kStoredAs<FMIndex> = {fm_index::kMagic, 8};

template <class T>
bool stores(std::string_view type) {
  if constexpr (requires { T::reads(type); })
    return T::reads(type);
  else
    return type == kStoredAs<T>;
}
template <class T>
std::string_view stored_as(const T& value) {
  if constexpr (requires { value.magic(); })
    return value.magic();
  else
    return kStoredAs<T>;
}

template <class... T>
struct ClassList {
  // f(std::type_identity<T>{}) for each class in turn, until one returns true.
  template <class F>
  static bool any(F&& f) {
    return (f(std::type_identity<T>{}) || ...);
  }
  using Decoded = std::variant<std::monostate, T...>;
};
using Stored = ClassList<BitVector, EliasFanoValue, PartitionedValue, WaveletTree, ListsValue, FMIndex>;
constexpr const char* kStoredNames = "BitVector, EliasFano, PartitionedEliasFano, WaveletTree, EliasFanoLists or FMIndex";

// ---- save -------------------------------------------------------------------

// One structure to save: its archive entry, how to encode it and the indexes
// its reader builds (stored beside the encoding).
struct Saved {
  archive::Item item;
  PyObject* structure;  // borrowed from the call's arguments
  std::vector<std::uint8_t> (*encode)(PyObject*);
  std::vector<std::uint8_t> (*index)(PyObject*);
  std::vector<std::uint8_t> indexes;
};

template <class T>
std::vector<std::uint8_t> encode(PyObject* structure) {
  return instance<T>(structure).value.to_bytes();
}

// What reading the structure's encoding builds, recorded by reading it once
// as load() will: every structure gets it through its own reader, in its
// reader's order, with nothing written per class.
template <class T>
std::vector<std::uint8_t> index(PyObject* structure) {
  const std::vector<std::uint8_t> encoded = encode<T>(structure);
  bitvec::StoredIndexes recorder;
  if (!T::from_bytes(encoded, bytes::Load{true, true, &recorder})) return {};  // never for a structure's own bytes
  return std::move(recorder).section();
}

// The entry of the structure passed as name (key its str), or false with
// TypeError set.
bool describe(PyObject* structure, PyObject* key, std::string_view name, std::vector<Saved>& out) {
  bool refused = false;
  const bool known = Stored::any([&]<class T>(std::type_identity<T>) {
    if (Py_TYPE(structure) != type_object<T>()) return false;
    const Instance<T>& inst = instance<T>(structure);
    if (!SharedBorrow(inst.borrow)) {
      refused = true;
      return true;
    }
    out.push_back({{name, stored_as(inst.value), inst.value.encoded_size(), inst.value.words_offset(), 0}, structure,
                   &encode<T>, &index<T>, {}});
    return true;
  });
  if (known) return !refused;
  Ref qualname(PyType_GetQualName(Py_TYPE(structure)));
  if (qualname)
    PyErr_Format(PyExc_TypeError, "save() argument '%U' must be %s, not %U", key, kStoredNames, qualname.get());
  return false;
}

PyObject* save(PyObject* file, PyObject* const* structures, PyObject* kwnames) {
  std::vector<Saved> saved;
  const Py_ssize_t count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(key, &size);
    if (!name) return nullptr;
    if (static_cast<std::uint64_t>(size) > archive::kMaxNameSize) {
      PyErr_Format(PyExc_ValueError, "save() name of %zd bytes is too long for an archive (at most %llu bytes)", size,
                   static_cast<unsigned long long>(archive::kMaxNameSize));
      return nullptr;
    }
    if (!describe(structures[k], key, {name, static_cast<std::size_t>(size)}, saved)) return nullptr;
  }
  // The indexes first (a few percent of each structure), so that the
  // encodings are made one at a time as they are written.
  std::vector<archive::Item> items;
  for (Saved& s : saved) {
    without_lock([&] { s.indexes = s.index(s.structure); });
    s.item.index_size = s.indexes.size();
    items.push_back(s.item);
  }
  const archive::Layout layout = archive::plan(items);

  FileArg out;
  if (!out.open_for_writing("save", file) || !write_all(out.get(), layout.head)) return nullptr;
  std::uint64_t at = layout.head.size();
  static constexpr std::uint8_t kZeros[archive::kAlignment] = {};
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (!write_all(out.get(), {kZeros, layout.offsets[i] - at})) return nullptr;
    std::vector<std::uint8_t> encoded;
    without_lock([&] { encoded = saved[i].encode(saved[i].structure); });
    if (encoded.size() != saved[i].item.size) return raise_internal("an encoding changed size while saved");
    if (!write_all(out.get(), encoded)) return nullptr;
    at = layout.offsets[i] + encoded.size();
    if (!write_all(out.get(), {kZeros, layout.index_offsets[i] - at}) || !write_all(out.get(), saved[i].indexes))
      return nullptr;
    at = layout.index_offsets[i] + saved[i].indexes.size();
  }
  if (!out.close()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* save_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return barrier<PyObject*>(nullptr, [&]() -> PyObject* {
    if (nargs != 1) {
      if (nargs == 0) return raise_text(PyExc_TypeError, "save() missing required argument 'file' (pos 1)");
      PyErr_Format(PyExc_TypeError, "save() takes 1 positional argument but %zd were given", nargs);
      return nullptr;
    }
    return save(args[0], args + 1, kwnames);
  });
}

// ---- load -------------------------------------------------------------------

// The bytes of an archive: a mapped file (kept by structures that view it) or
// the bytes object a file's read() returned.
struct Source {
  std::shared_ptr<const memory::MappedFile> mapping;
  Ref read;
  std::span<const std::uint8_t> data;
};

// Maps the file from its position on (0 for a file opened here). False with
// nothing set when the file cannot be mapped and the caller may read it.
bool map_file(const FileArg& file, bool required, Source& out) {
  const int fd = PyObject_AsFileDescriptor(file.get());
  if (fd < 0) {
    if (!required) {
      PyErr_Clear();
      return false;
    }
    Ref cause = take_exception();
    PyErr_SetString(PyExc_ValueError, "load() with mmap_mode='r' needs a file with a file descriptor");
    Ref error = take_exception();
    PyException_SetCause(error.get(), cause.release());
    restore_exception(std::move(error));
    return false;
  }
  std::uint64_t start = 0;
  if (!file.opened_here()) {
    Ref position(PyObject_CallMethod(file.get(), "tell", nullptr));
    if (!position) return false;
    start = PyLong_AsUnsignedLongLong(position.get());
    if (PyErr_Occurred()) return false;
  }
  std::optional<error::Result<std::shared_ptr<const memory::MappedFile>>> mapped;
  without_lock([&] { mapped.emplace(memory::MappedFile::map(fd)); });
  if (!*mapped) {
    if (!required) return false;  // not a regular file: read it instead
    errno = mapped->error().io_code().value();
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
  out.mapping = std::move(*mapped).value();
  const std::span<const std::uint8_t> whole = out.mapping->bytes();
  out.data = whole.subspan(std::min<std::uint64_t>(start, whole.size()));
  return true;
}

bool read_file(const FileArg& file, Source& out) {
  out.read = Ref(PyObject_CallMethod(file.get(), "read", nullptr));
  if (!out.read) return false;
  if (!PyBytes_Check(out.read.get())) {
    Ref qualname(PyType_GetQualName(Py_TYPE(out.read.get())));
    if (qualname) PyErr_Format(PyExc_TypeError, "load() needs a binary file: read() returned %U", qualname.get());
    return false;
  }
  out.data = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(out.read.get())),
              static_cast<std::size_t>(PyBytes_GET_SIZE(out.read.get()))};
  return true;
}

// The type bytes of an entry as text, unprintable bytes escaped.
std::string shown(std::string_view type) {
  std::string text;
  for (const char c : type) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      text += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      text += {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return text;
}

std::string entry_name(const archive::Entry& entry) { return "archive entry '" + std::string(entry.name) + "'"; }

// The first entry of a type no class is stored as.
std::optional<error::Error> unknown_type(const std::vector<archive::Entry>& entries) {
  for (const archive::Entry& entry : entries)
    if (!Stored::any([&]<class T>(std::type_identity<T>) { return stores<T>(entry.type); }))
      return error::Error::invalid_encoding(entry_name(entry) + " has unknown type '" + shown(entry.type) + "'");
  return std::nullopt;
}

// Every entry read and copied, or the first error, which names its entry.
error::Result<std::vector<Stored::Decoded>> decode_all(const std::vector<archive::Entry>& entries, bool check) {
  std::vector<Stored::Decoded> decoded(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::optional<error::Error> failure;
    Stored::any([&]<class T>(std::type_identity<T>) {
      if (!stores<T>(entries[i].type)) return false;
      error::Result<T> one = read_stored<T>({entries[i].encoding, entries[i].indexes}, false, check);
      if (one)
        decoded[i].template emplace<T>(std::move(one).value());
      else
        failure.emplace(std::move(one).error());
      return true;
    });
    if (failure) return reading_error(entry_name(entries[i]), *failure);
  }
  return decoded;
}

// The structure of one entry: from its decoded value, or (decoded empty) an
// instance that reads the entry in place from the mapping at its first use.
PyObject* structure(const archive::Entry& entry, Stored::Decoded& decoded, bool check,
                    const std::shared_ptr<const memory::MappedFile>& mapping) {
  PyObject* made = nullptr;
  Stored::any([&]<class T>(std::type_identity<T>) {
    if (!stores<T>(entry.type)) return false;
    PyTypeObject* type = type_object<T>();
    if (!type) return true;
    if (T* value = std::get_if<T>(&decoded))
      made = make_instance(type, std::move(*value));
    else
      made = make_deferred<T>(type, {entry.encoding, entry.indexes}, check, entry_name(entry), mapping);
    return true;
  });
  return made;
}

PyObject* load(PyObject* file, PyObject* mmap_mode, PyObject* check_object) {
  bool check = true;
  if (check_object) {
    const int truth = PyObject_IsTrue(check_object);
    if (truth < 0) return nullptr;
    check = truth != 0;
  }
  bool mapped = false;
  if (mmap_mode && mmap_mode != Py_None) {
    const char* mode = PyUnicode_Check(mmap_mode) ? PyUnicode_AsUTF8(mmap_mode) : nullptr;
    if (!mode || std::string_view(mode) != "r") {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "mmap_mode must be None or 'r', not %R", mmap_mode);
      return nullptr;
    }
    mapped = true;
  }
  FileArg in;
  if (!in.open_for_reading("load", file)) return nullptr;
  // A path is always mapped, so a copying load copies each array once, from
  // the page cache; a file object is read, unless mapping was asked for.
  Source source;
  if (mapped || in.opened_here()) {
    if (!map_file(in, mapped, source) && PyErr_Occurred()) return nullptr;
  }
  if (!source.mapping && !read_file(in, source)) return nullptr;

  // The directory is checked here; each structure is read here when copied,
  // or in place at its first use when mapped (deferred.hpp), so that mapping
  // costs nothing per byte.
  std::optional<error::Result<std::vector<archive::Entry>>> entries;
  std::optional<error::Result<std::vector<Stored::Decoded>>> decoded;
  without_lock([&] {
    entries.emplace(archive::read(source.data));
    if (!*entries) return;
    if (auto unknown = unknown_type(entries->value())) {
      entries.emplace(std::move(*unknown));
      return;
    }
    decoded.emplace(mapped ? std::vector<Stored::Decoded>(entries->value().size()) : decode_all(entries->value(), check));
  });
  if (!*entries) return raise_core(PyExc_ValueError, entries->error());
  if (!*decoded) return raise_core(PyExc_ValueError, decoded->error());

  Ref result(PyDict_New());
  if (!result) return nullptr;
  for (std::size_t i = 0; i < entries->value().size(); ++i) {
    const archive::Entry& entry = entries->value()[i];
    Ref key(PyUnicode_DecodeUTF8(entry.name.data(), static_cast<Py_ssize_t>(entry.name.size()), "strict"));
    if (!key) return nullptr;  // the reader has checked the UTF-8
    Ref made(structure(entry, decoded->value()[i], check, source.mapping));
    if (!made || PyDict_SetItem(result.get(), key.get(), made.get()) < 0) return nullptr;
  }
  if (!in.close()) return nullptr;
  return result.release();
}

constexpr Signature kLoad{"load()", {{"file"}, {"mmap_mode", false}, {"check", false}}};

PyObject* load_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return barrier<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[kMaxParams] = {};
    if (!bind(kLoad, args, nargs, kwnames, bound)) return nullptr;
    return load(bound[0], bound[1], bound[2]);
  });
}

PyMethodDef functions[] = {
    {"save", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&save_function)),
     METH_FASTCALL | METH_KEYWORDS,
     "save(file, /, **structures)\n--\n\nSave structures by name into one archive file, as numpy.savez saves\n"
     "arrays. file is a path or a binary file object. A path is written\n"
     "through a new file that replaces it once complete, so structures still\n"
     "mapped from the old file stay valid. Each structure's arrays are placed\n"
     "for reading in place by load(file, mmap_mode='r')."},
    {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&load_function)),
     METH_FASTCALL | METH_KEYWORDS,
     "load(file, mmap_mode=None, check=True)\n--\n\nLoad the structures saved by save(), as a dict from name to structure.\n"
     "file is a path or a binary file object. With mmap_mode='r' the file is\n"
     "mapped read-only and loading costs nothing per byte: each structure is\n"
     "read at its first use, with its arrays and stored indexes in place,\n"
     "shares the file's pages with every other process that maps it, and\n"
     "keeps the mapping alive as long as it lives. The file must not be\n"
     "truncated or rewritten in place meanwhile. check=True checks each\n"
     "structure in full (a damaged one raises ValueError); check=False only\n"
     "its fixed-size fields, for files written by save() on trusted storage:\n"
     "a damaged one then gives wrong answers or exceptions, never a crash."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* archive_functions() noexcept { return functions; }

}  // namespace quarn::py
