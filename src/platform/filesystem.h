// File checks and reads the host needs before the interpreter starts.
#pragma once

#include "platform/file_descriptor.h"
#include "support/error.h"

#include <algorithm>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace vivireve::platform {

// True when the file-system entry's metadata can be read (stat follows links),
// which is how the host decides that a file or folder exists.
bool metadata_readable(const std::filesystem::path& path);

// "<what> <path>: <system message>", the text of a failed system call.
std::string describe_errno(const char* what, const std::filesystem::path& path, int code);

// "<message> (os error <n>)", the text of an operating-system error number.
std::string os_error_text(int error_number);

// Reads an open file to its end into any contiguous byte container, or
// returns the errno of the failing call. A regular file's size is reserved
// at once, as CPython's own readall does: a size beyond the memory that can
// be had (a sparse file of a terabyte) fails here, before anything is read,
// with ENOMEM, an error of this one file rather than the end of the process.
// Only a file whose size is not known beforehand (a pipe, a file under /proc
// that reports 0) grows with the bytes that arrive.
template <class Bytes> std::expected<Bytes, int> read_to_end(int fd) {
  Bytes bytes;
  typename Bytes::value_type chunk[65536];
  try {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
      bytes.reserve(static_cast<std::size_t>(info.st_size));
    }
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got == 0) return bytes;
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  } catch (const std::length_error&) {
    return std::unexpected(ENOMEM);
  }
}

// Why open_regular_file failed: the step, the errno of its system call, and
// for a file that is not a regular file its type bits (S_IFMT of st_mode).
struct OpenFailure {
  enum class Step { Opening, Examining, NotRegular };
  Step step;
  int code = 0;
  mode_t type = 0;
};

// Opens an existing regular file for reading, the one opener for the files
// the host reads whole or maps. It opens non-blocking, so that a FIFO never
// waits for a writer, and refuses anything that is not a regular file (a
// FIFO, a device, a socket, a folder) before a byte is read; each caller
// words the failure its own way. A path longer than PATH_MAX (a scanned
// tree may be that deep) is opened in steps of whole components, each from
// the folder the step before opened, following links as one open would.
std::expected<FileDescriptor, OpenFailure> open_regular_file(const std::string& path);

// The same for `relative` inside `folder`, resolved by the kernel without
// ever leaving `folder` (no ".." above it, no absolute link, no /proc magic
// link): a link swapped in between a check and the open cannot lead out.
// Where the kernel refuses openat2 (ENOSYS before Linux 5.6, EPERM under
// some seccomp filters), the path is walked from `folder` one part at a time
// with O_NOFOLLOW, its links and ".." followed by the same rule, with the
// same answers; so is a path with ".." for which openat2 gives up (EAGAIN,
// while a rename runs anywhere in the system).
std::expected<FileDescriptor, OpenFailure> open_regular_file_beneath(const std::string& folder,
                                                                     const std::string& relative);

// The whole file as raw bytes.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

} // namespace vivireve::platform
