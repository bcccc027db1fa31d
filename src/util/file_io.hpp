// File I/O for the files the application keeps (documents, preferences, sidecars,
// waveforms, WAV files) and the files it is handed: one place for the system-call
// habits that every reader and writer needs.
//
// - Interrupted calls (EINTR) are retried here, once, not by every caller.
// - A reader never blocks and never grows without bound: a file is opened
//   non-blocking and checked with fstat before a byte is read; only a regular file is
//   read (a FIFO would wait for a writer for good, a link to /dev/zero would never
//   end), and a whole-file read refuses a file above the limit it is given.
// - A writer never writes through what lies at the target: the bytes go to an
//   exclusively created temporary beside it (no file or link at that name is ever
//   opened), which is renamed over the target, and the directory is flushed.
//
// Errors are the cause only (the system's text, or a sentence of ours); callers put
// their own prefix in front. Every function may be called from any thread.
#pragma once
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tessaline::file_io {

namespace fs = std::filesystem;

// Calls `call` again while it fails with EINTR; answers its last result.
template <class F>
auto retry_eintr(F&& call) {
  for (;;) {
    auto r = call();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int e);

// A file's modification time in ms since the Unix epoch; 0 when it is before it.
inline std::uint64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// "268435456 bytes (256 MiB)": a size limit as the error texts name it.
std::string describe_limit(std::uint64_t bytes);

// An owned file descriptor (closed on destruction). Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Whether the last component of a path may be a symbolic link.
enum class Links { Follow, Refuse };

// A regular file open for reading, with its status as fstat gave it after opening.
struct OpenFile {
  UniqueFd fd;
  struct stat status {};
  std::uint64_t size() const { return static_cast<std::uint64_t>(status.st_size); }
};

// Opens `path` for reading without blocking and answers it only when it is a regular
// file (blocking reads are switched back on then). Errors: the system's text; "Is a
// directory" for a directory; "Not a regular file" for a FIFO, socket or device;
// with Links::Refuse, the system's text for a link (ELOOP).
Result<OpenFile> open_regular(const fs::path& path, Links links = Links::Follow);

// Reads up to `n` bytes at `offset` into `out`, looping over short reads; fewer only
// at the end of the file. Error: the system's text.
Result<std::size_t> read_at(int fd, std::uint64_t offset, void* out, std::size_t n);

// Reads exactly `n` bytes at `offset`. Errors: the system's text; "unexpected end of
// file" when the file ends first.
Status read_exact_at(int fd, std::uint64_t offset, void* out, std::size_t n);

// Writes all `n` bytes at the current position / at `offset`. Error: the system's text.
Status write_all(int fd, const void* data, std::size_t n);
Status write_all_at(int fd, std::uint64_t offset, const void* data, std::size_t n);

// The whole content of an open regular file. A file above `max_bytes` (by its size,
// or by what a read finds when it grew meanwhile) is refused with "the file is <n>
// bytes, above the limit of <limit>". `padding` bytes of spare capacity are left
// behind the content (for parsers that read past the end). The text is read into
// `buffer`, whose memory is reused when its capacity suffices.
Result<std::string> read_whole(const OpenFile& file, std::uint64_t max_bytes, std::size_t padding = 0,
                               std::string buffer = {});
// read_whole into bytes (for raw answers), with the same limit and errors.
Result<std::vector<std::uint8_t>> read_whole_bytes(const OpenFile& file, std::uint64_t max_bytes);
// open_regular, then read_whole.
Result<std::string> read_whole_file(const fs::path& path, std::uint64_t max_bytes, Links links = Links::Follow,
                                    std::size_t padding = 0);

// Flushes a directory, so that a rename in it survives a power loss. File systems
// that cannot flush a directory (EINVAL) count as success.
Status sync_directory(int dir_fd);

// A temporary file beside a target, created exclusively (O_EXCL | O_NOFOLLOW, named
// "<target name>.<16 hex digits>.tmp") and locked (flock) for as long as this object
// holds it, so that a later write can tell a temporary left by a killed process (not
// locked, removed when the next temporary of that target is made) from one being
// written. Removed on destruction unless it has been renamed over its target.
class Temporary {
 public:
  // Error: the system's text (a target name too long for the file system included).
  static Result<Temporary> create(const fs::path& target);
  // A temporary for a target in a folder that is not the application's own (one the
  // user chose, the one the executable lives in): named ".<target name>.<16 hex
  // digits>.tmp", hidden from a folder's listing, and nothing else in the folder is
  // ever removed (a name like a temporary's may be a file of the user's). `dir` is the
  // open folder, `dir_path` its path. Error: the system's text.
  static Result<Temporary> create_hidden(UniqueFd dir, fs::path dir_path, std::string target_name);
  // create_hidden in the folder of `target`.
  static Result<Temporary> create_hidden(const fs::path& target);

  Temporary(Temporary&&) noexcept = default;
  Temporary& operator=(Temporary&&) = delete;
  ~Temporary();

  int fd() const { return fd_.get(); }
  int dir_fd() const { return dir_.get(); }
  const std::string& name() const { return name_; }
  fs::path path() const { return dir_path_ / name_; }

  // Renames the temporary over the target in one step (a link at the target is
  // replaced, never followed). The descriptor stays open for further writes; the lock
  // is kept until destruction. Error: the system's text.
  Status rename_over_target();
  // The end of a replacement: flushes the temporary, renames it over the target, then
  // flushes the directory (best effort: the new content is in place by then). Nothing
  // when it is done; else the step that failed ("sync" or "rename") and the system's
  // text.
  struct PlaceFailure {
    const char* step;
    std::string cause;
  };
  std::optional<PlaceFailure> sync_and_place();
  // Gives the temporary the name `new_name` in the same directory only if nothing has
  // that name yet: true when it did, false when the name is taken. Error: the system's
  // text.
  Result<bool> rename_if_free(const std::string& new_name);

 private:
  Temporary() = default;
  // Makes and locks the file in dir_ for target_name_; `hidden`: see create_hidden.
  Status make(bool hidden);
  UniqueFd dir_;
  UniqueFd fd_;
  fs::path dir_path_;
  std::string name_;
  std::string target_name_;
  bool placed_ = false;
};

// Renames `from` (a file, a directory or a link) to `to` only if nothing has that name
// yet: true when it did, false when the name is taken. Error: the system's text.
Result<bool> rename_if_free(const fs::path& from, const fs::path& to);

enum class Durability {
  Synced,    // the file and then its directory are flushed: survives a power loss
  Unsynced,  // no flush (derived files that are rebuilt when they do not read back)
};

// Replaces `target` with `bytes` in one step through a Temporary. A reader sees the
// old content or the new, never a part; the last of concurrent writers wins. A failed
// write removes its temporary and leaves the target as it was. Errors:
// `write_prefix` + the system's text while the temporary is made and written,
// `finalize_prefix` + the system's text for the rename and the directory flush.
Status replace_file(const fs::path& target, std::string_view bytes, std::string_view write_prefix,
                    std::string_view finalize_prefix, Durability durability = Durability::Synced);

// Writes `bytes` as a new file at the first free name that `name_for(n)` gives for
// n = 0, 1, 2, ... (a file that exists is never replaced), through a Temporary, flushed.
// Answers the path written. Error: the system's text.
template <class NameFor>
Result<fs::path> write_new_file(const fs::path& dir, NameFor&& name_for, std::string_view bytes);

// Called with the path of every file and directory that a synced write has flushed,
// in order (for tests; nothing by default). Not for concurrent use with writes.
using SyncObserver = void (*)(const fs::path& flushed);
void set_sync_observer(SyncObserver observer);
void note_flushed(const fs::path& p);

// An exclusive advisory lock (flock) on a directory, shared with every process that
// locks the same directory; released on destruction or when the process ends (a
// killed holder frees it). Threads of one process that each take it exclude one
// another too.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  DirectoryLock(DirectoryLock&&) noexcept = default;
  DirectoryLock& operator=(DirectoryLock&&) noexcept = default;

 private:
  friend Result<DirectoryLock> lock_directory(const fs::path&, std::chrono::milliseconds);
  UniqueFd fd_;
};

// Takes the lock on `dir`, waiting at most `max_wait` for another holder. Errors: the
// system's text; "another process has held it for more than <n> ms" after the wait.
Result<DirectoryLock> lock_directory(const fs::path& dir, std::chrono::milliseconds max_wait);

// ---- template --------------------------------------------------------------------------

// Writes and flushes the whole temporary (write_new_file's first step).
Status write_new_file_at(Temporary& tmp, std::string_view bytes);
inline constexpr unsigned kMaxNewFileAttempts = 10000;

template <class NameFor>
Result<fs::path> write_new_file(const fs::path& dir, NameFor&& name_for, std::string_view bytes) {
  const std::string first = name_for(0);
  auto tmp = Temporary::create(dir / first);
  if (!tmp) return std::move(tmp).take_error();
  if (auto w = write_new_file_at(*tmp, bytes); !w) return std::move(w).take_error();
  for (unsigned n = 0;; ++n) {
    const std::string name = n == 0 ? first : std::string(name_for(n));
    auto placed = tmp->rename_if_free(name);
    if (!placed) return std::move(placed).take_error();
    if (*placed) {
      if (auto s = sync_directory(tmp->dir_fd()); !s) return std::move(s).take_error();
      note_flushed(dir);
      return dir / name;
    }
    if (n >= kMaxNewFileAttempts) return err(errno_text(EEXIST));
  }
}

}  // namespace tessaline::file_io
