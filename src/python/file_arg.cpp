#include "python/file_arg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>
#include <string_view>

#include "python/errors.hpp"

namespace quarn::py {
namespace {

// The OSError of the last failed system call, naming path.
bool raise_os_error(const std::string& path) {
  const int failed = errno;
  Ref name(PyUnicode_DecodeFSDefault(path.c_str()));
  errno = failed;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
  return false;
}

// The file a write through path lands on: symbolic links followed as open()
// follows them, to the end of the chain even when it names no file yet (a
// dangling link is then written where it points). False with errno set for
// a chain too long to follow (ELOOP, as open() says).
bool follow_links(std::string& path) {
  constexpr int kMaxLinks = 40;  // Linux's own limit
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    char link[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    if (n < 0) return true;  // not a link (or no file at all): path is the file
    if (static_cast<std::size_t>(n) == sizeof link) {
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string_view to(link, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    // A relative link is relative to the directory that holds it.
    const bool absolute = !to.empty() && to.front() == '/';
    path = absolute || slash == std::string::npos ? std::string(to) : path.substr(0, slash + 1).append(to);
  }
  errno = ELOOP;
  return false;
}

}  // namespace

FileArg::~FileArg() {
  if (!opened_here_ || !file_) return;
  Ref pending = take_exception();
  discard();
  restore_exception(std::move(pending));
}

void FileArg::discard() noexcept {
  Ref file = std::move(file_);
  if (!Ref(PyObject_CallMethod(file.get(), "close", nullptr))) PyErr_Clear();
  if (!replacement_.empty()) ::unlink(replacement_.c_str());
}

bool FileArg::as_file_object(const char* function, PyObject* file, const char* method, Ref& path) {
  if (PyObject_HasAttrString(file, method)) {
    file_ = Ref::borrowed(file);
    return true;
  }
  path = Ref(PyOS_FSPath(file));
  if (path || !PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyErr_Clear();
  Ref qualname(PyType_GetQualName(Py_TYPE(file)));
  if (qualname)
    PyErr_Format(PyExc_TypeError, "%s() argument 'file' must be a path or a binary file object, not %U", function,
                 qualname.get());
  return false;
}

bool FileArg::open_path(PyObject* path, const char* mode) {
  Ref io(PyImport_ImportModule("io"));
  if (!io) return false;
  file_ = Ref(PyObject_CallMethod(io.get(), "open", "Os", path, mode));
  opened_here_ = static_cast<bool>(file_);
  return opened_here_;
}

bool FileArg::open_for_reading(const char* function, PyObject* file) {
  Ref path;
  if (as_file_object(function, file, "read", path)) return true;
  return path && open_path(path.get(), "rb");
}

bool FileArg::open_for_writing(const char* function, PyObject* file) {
  Ref path;
  if (as_file_object(function, file, "write", path)) return true;
  return path && open_replacement(path.get());
}

bool FileArg::open_replacement(PyObject* path) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path, &encoded)) return false;
  const Ref owned(encoded);
  given_ = PyBytes_AS_STRING(encoded);
  // A link is followed, so that the file it names is replaced, not the link.
  target_ = given_;
  if (!follow_links(target_)) return raise_os_error(given_);
  struct stat old {};
  const bool exists = ::stat(target_.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) return open_path(path, "wb");  // a device or pipe: written as it is
  // Renaming needs only the directory's permission: a file its user could
  // not open for writing is refused as open() would refuse it.
  if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) return raise_os_error(given_);
  std::random_device entropy;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(entropy()));
    replacement_ = target_ + suffix;
    fd = ::open(replacement_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);  // the umask applies
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    replacement_.clear();
    return raise_os_error(given_);
  }
  if (exists) (void)::fchmod(fd, old.st_mode & 07777);  // best effort, as a rewrite in place keeps them
  Ref io(PyImport_ImportModule("io"));
  if (io) file_ = Ref(PyObject_CallMethod(io.get(), "open", "is", fd, "wb"));
  if (!file_) {
    ::close(fd);
    ::unlink(replacement_.c_str());
    replacement_.clear();
    return false;
  }
  opened_here_ = true;
  return true;
}

bool FileArg::close() {
  if (!opened_here_ || !file_) return true;
  Ref file = std::move(file_);
  if (!Ref(PyObject_CallMethod(file.get(), "close", nullptr))) {
    if (!replacement_.empty()) ::unlink(replacement_.c_str());
    return false;
  }
  if (replacement_.empty()) return true;
  if (::rename(replacement_.c_str(), target_.c_str()) != 0) {
    const int saved = errno;
    ::unlink(replacement_.c_str());
    errno = saved;
    return raise_os_error(given_);
  }
  return true;
}

namespace {

// write() returned None: a raw file (io.RawIOBase) says so when it took
// nothing and would block; any other object, as print() and numpy.save take
// it, has taken everything. False with BlockingIOError set for the former.
bool none_is_all_taken(PyObject* file, std::size_t offered) {
  Ref io(PyImport_ImportModule("io"));
  if (!io) return false;
  Ref raw(PyObject_GetAttrString(io.get(), "RawIOBase"));
  if (!raw) return false;
  const int is_raw = PyObject_IsInstance(file, raw.get());
  if (is_raw < 0) return false;
  if (!is_raw) return true;
  Ref message(PyUnicode_FromFormat("write() would block: the file took none of %zu bytes", offered));
  if (!message) return false;
  Ref error(PyObject_CallFunction(PyExc_BlockingIOError, "iO", EAGAIN, message.get()));
  if (error) PyErr_SetObject(PyExc_BlockingIOError, error.get());
  return false;
}

}  // namespace

bool write_all(PyObject* file, std::span<const std::uint8_t> data) {
  constexpr std::size_t kPiece = std::size_t{64} << 20;
  while (!data.empty()) {
    const std::size_t n = std::min(kPiece, data.size());
    Ref piece(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(n)));
    if (!piece) return false;
    Ref written(PyObject_CallMethod(file, "write", "O", piece.get()));
    if (!written) return false;
    if (written.get() == Py_None && !none_is_all_taken(file, n)) return false;
    std::size_t taken = n;
    if (PyLong_Check(written.get())) {
      const Py_ssize_t w = PyLong_AsSsize_t(written.get());
      if (w < 0 && PyErr_Occurred()) return false;
      if (w <= 0 || static_cast<std::size_t>(w) > n) {
        PyErr_Format(PyExc_OSError, "write() took %zd of %zu bytes", w, n);
        return false;
      }
      taken = static_cast<std::size_t>(w);
    }
    data = data.subspan(taken);
  }
  return true;
}

}  // namespace quarn::py
