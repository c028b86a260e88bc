#include "platform/filesystem.h"
#include "platform/file_descriptor.h"
#include "platform/os_str.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace vivireve::platform {

std::string describe_errno(const char* what, const std::filesystem::path& path, int code) {
  return std::string(what) + " " + path.native() + ": " + system_message(code);
}

std::string os_error_text(int error_number) {
  return system_message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

namespace {

// open(2) for paths of any length: a path too long for one system call is
// opened in steps of the longest runs of whole components that fit.
FileDescriptor open_long_path(const std::string& path, int flags) {
  FileDescriptor file(::open(path.c_str(), flags));
  if (file || errno != ENAMETOOLONG) return file;
  FileDescriptor folder;
  std::size_t start = 0;
  for (;;) {
    const int base = folder ? folder.get() : AT_FDCWD;
    const std::string rest = path.substr(start);
    if (rest.size() < PATH_MAX) return FileDescriptor(::openat(base, rest.c_str(), flags));
    // A single component longer than that fails as the system fails it.
    const std::size_t cut = path.rfind('/', start + PATH_MAX - 1);
    if (cut == std::string::npos || cut <= start) {
      errno = ENAMETOOLONG;
      return {};
    }
    const std::string step = path.substr(start, cut - start);
    FileDescriptor next(::openat(base, step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return next;
    folder = std::move(next);
    start = cut + 1;
  }
}

// The file just opened, when it is a regular file.
std::expected<FileDescriptor, OpenFailure> regular_file(FileDescriptor file) {
  if (!file) return std::unexpected(OpenFailure{OpenFailure::Step::Opening, errno});
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return std::unexpected(OpenFailure{OpenFailure::Step::Examining, errno});
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(OpenFailure{OpenFailure::Step::NotRegular, 0, info.st_mode & S_IFMT});
  }
  return file;
}

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Set once the kernel has refused openat2: ENOSYS from a kernel older than
// 5.6, EPERM from a seccomp filter of an older container runtime or a
// sandbox. Neither changes while the process runs, so the walk below is
// used from then on without asking again.
std::atomic<bool> openat2_refused{false};

// No descriptor, with errno set to `code`.
FileDescriptor fail_with(int code) {
  errno = code;
  return {};
}

// The parts of a path between its slashes, empty ones and "." left out,
// pushed in reverse onto `pending` (its back is the next part to walk). A
// path that ends in a slash, "." or ".." names a folder: "." stands last
// for that, so that the walk opens the folder it has reached.
void push_parts(std::vector<std::string>& pending, std::string_view path) {
  const bool names_folder = path.ends_with('/') || path == "." || path.ends_with("/.");
  if (names_folder) pending.emplace_back(".");
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") pending.emplace_back(part);
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// walk_link_in_place's answer for an entry that a rename swapped between
// the open that refused it and the read of its link: the part is to be
// opened again, as it is now.
constexpr int kSwappedMeanwhile = -1;

// Whether `name` in `folder`, refused by the open with `refused` and found
// no link by readlinkat, changed in between: a last part refused as a link
// (ELOOP) did; a part refused as no folder (ENOTDIR) did unless it is a
// file of another kind, for which the refusal is the answer. An entry gone
// meanwhile is opened again too, for the open to give its own answer.
bool swapped_meanwhile(int folder, const std::string& name, int refused) {
  if (refused == ELOOP) return true;
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
         S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode);
}

// Puts the text of the link `name` in `folder` in its place on `pending`,
// as the kernel follows a link below the folder it resolves under: 0, the
// errno of the walk, or kSwappedMeanwhile. `refused` is the errno with
// which opening `name` without following it failed, the answer when it is
// no link and was none.
int walk_link_in_place(std::vector<std::string>& pending, int folder, const std::string& name,
                       int refused, int& links) {
  constexpr int kMaxLinks = 40; // as many as the kernel follows in one path
  char text[PATH_MAX];
  const ssize_t length = ::readlinkat(folder, name.c_str(), text, sizeof text);
  if (length < 0 && errno == EINVAL) {
    return swapped_meanwhile(folder, name, refused) ? kSwappedMeanwhile : refused;
  }
  if (length < 0) return errno;
  if (static_cast<std::size_t>(length) == sizeof text) return ENAMETOOLONG;
  if (++links > kMaxLinks) return ELOOP;
  if (length == 0) return ENOENT;
  if (text[0] == '/') return EXDEV;
  push_parts(pending, std::string_view(text, static_cast<std::size_t>(length)));
  return 0;
}

// What openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS does, for a
// kernel that refuses it: `relative` resolved from `base` one part at a
// time, every part opened with O_NOFOLLOW, so that the kernel itself never
// follows a link or "..". A link is read and its text walked in its place;
// ".." goes back to the folder the walk came from, and fails with EXDEV at
// `base`, as does an absolute path or link. Each folder is held open while
// the walk goes on below it, so a link or folder swapped in meanwhile is
// walked as it is now, from inside: nothing outside `base` is reached. A
// part swapped between a link and a file or folder while it is looked at
// is opened again, as it is now; a walk disturbed over and over gives up
// with EAGAIN, as openat2 gives up on a lookup that renames disturb.
FileDescriptor open_beneath_by_walking(int base, const std::string& relative, int flags) {
  constexpr int kMaxSwaps = 100;
  if (relative.empty()) return fail_with(ENOENT);
  if (relative.front() == '/') return fail_with(EXDEV);
  std::vector<std::string> pending;
  push_parts(pending, relative);
  std::vector<FileDescriptor> folders; // below `base`, the deepest last
  int links = 0;
  int swaps = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    const int here = folders.empty() ? base : folders.back().get();
    const bool last = pending.empty();
    if (part == "..") {
      if (folders.empty()) return fail_with(EXDEV);
      folders.pop_back();
      continue;
    }
    if (part == "." && !last) continue; // a link's text that ends in a slash
    FileDescriptor opened(
        ::openat(here, part.c_str(),
                 last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened && last) return opened;
    if (opened) {
      folders.push_back(std::move(opened));
      continue;
    }
    // O_NOFOLLOW fails a link with ELOOP as the last part and ENOTDIR as a
    // folder; any other failure is the answer.
    const int refused = errno;
    if (refused != ELOOP && refused != ENOTDIR) return fail_with(refused);
    const int error = walk_link_in_place(pending, here, part, refused, links);
    if (error == kSwappedMeanwhile) {
      if (++swaps > kMaxSwaps) return fail_with(EAGAIN);
      pending.push_back(part);
      continue;
    }
    if (error != 0) return fail_with(error);
  }
  // The path ended in "..": the folder the walk is back in.
  return FileDescriptor(::openat(folders.empty() ? base : folders.back().get(), ".", flags));
}

// `relative` opened below `base` with `flags`, never leaving it: by the
// kernel's openat2 while it offers it, else by the walk above. The walk
// also answers when openat2 gives up with EAGAIN, as it does for a path
// with ".." while any rename runs anywhere in the system (the walk never
// asks the kernel for "..").
FileDescriptor open_beneath(int base, const std::string& relative, int flags) {
  if (!openat2_refused.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    FileDescriptor file(
        static_cast<int>(::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how)));
    if (file || (errno != ENOSYS && errno != EPERM && errno != EAGAIN)) return file;
    if (errno != EAGAIN) openat2_refused.store(true, std::memory_order_relaxed);
  }
  return open_beneath_by_walking(base, relative, flags);
}

} // namespace

std::expected<FileDescriptor, OpenFailure> open_regular_file(const std::string& path) {
  return regular_file(open_long_path(path, kReadFlags));
}

std::expected<FileDescriptor, OpenFailure> open_regular_file_beneath(const std::string& folder,
                                                                     const std::string& relative) {
  FileDescriptor base(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) return std::unexpected(OpenFailure{OpenFailure::Step::Opening, errno});
  return regular_file(open_beneath(base.get(), relative, kReadFlags));
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(describe_errno("opening", path, errno));
  auto bytes = read_to_end<std::string>(file.get());
  if (!bytes) return fail(describe_errno("reading", path, bytes.error()));
  return std::move(*bytes);
}

} // namespace vivireve::platform
