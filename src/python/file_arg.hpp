// The file argument of save and load: a binary file object, used as it is,
// or a path, opened here.
//
// A path written to is written through a new file beside it (same directory,
// same permissions as the file it replaces) that is renamed over it once
// complete. So a failed save leaves the old file whole, and structures still
// mapped from the old file keep their pages: truncating a mapped file in
// place would make their next read fault (SIGBUS). A hard link to the old
// file keeps the old contents. Symbolic links are followed to the file they
// name, existing or not, and a file its user may not write is refused, as
// open(path, "wb") would do.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "python/py.hpp"

namespace quarn::py {

class FileArg {
 public:
  FileArg() = default;
  FileArg(const FileArg&) = delete;
  FileArg& operator=(const FileArg&) = delete;
  // A file opened here and not closed by close() (an error is pending) is
  // closed, and a new file removed, keeping the pending exception.
  ~FileArg();

  // file is taken as a file object when it has the attribute method ("read",
  // "write"), else as a path (str, bytes, os.PathLike); TypeError otherwise,
  // naming function. False with the exception set.
  bool open_for_reading(const char* function, PyObject* file);
  bool open_for_writing(const char* function, PyObject* file);

  PyObject* get() const noexcept { return file_.get(); }
  bool opened_here() const noexcept { return opened_here_; }
  // Closes a file opened here, reporting the errors of closing (a write that
  // failed late), and puts a new file in place of the path.
  bool close();

 private:
  // True when file has method (taken as it is); otherwise false, with path
  // set to os.fspath(file), or with TypeError set when it is no path either.
  bool as_file_object(const char* function, PyObject* file, const char* method, Ref& path);
  bool open_path(PyObject* path, const char* mode);
  bool open_replacement(PyObject* path);
  void discard() noexcept;

  Ref file_;
  bool opened_here_ = false;
  std::string replacement_;  // the new file, when writing through one
  std::string target_;       // the path it replaces
  std::string given_;        // the path as the caller gave it, for errors
};

// Writes all of data through file.write, in pieces of at most 64 MiB, each
// handed over as a bytes object of its own (the file may keep what it is
// given). A raw file may take less than it is offered; the rest follows.
// A raw file that takes nothing because it would block (write() returns
// None) raises BlockingIOError: a save is never complete with bytes missing.
bool write_all(PyObject* file, std::span<const std::uint8_t> data);

}  // namespace quarn::py
