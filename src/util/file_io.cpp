#include "util/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <thread>

namespace tessaline::file_io {

namespace {

// One read or write call moves at most this much (the kernel moves at most about
// 2 GiB per call anyway; the loops go on from where a call stopped).
constexpr std::size_t kMaxIoChunk = std::size_t(1) << 30;

std::atomic<SyncObserver> sync_observer{nullptr};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// 16 hexadecimal digits that no other write is likely to pick.
std::string random_suffix() {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    static std::atomic<std::uint64_t> counter{0};
    v = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(::time(nullptr)) ^
        (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

constexpr std::string_view kTmp = ".tmp";
constexpr std::size_t kSuffixLength = 1 + 16 + kTmp.size();  // "." + random digits + ".tmp"

// The part of a temporary's name taken from its target's name: all of it, or as much as
// leaves room for the suffix within the longest file name (a target name that fits must
// not fail because its temporary's name would not).
std::string_view temporary_stem(std::string_view target_name, std::size_t name_max) {
  return target_name.substr(0, std::min(target_name.size(), name_max - kSuffixLength));
}

// True for temporaries of a target with that stem, and for the earlier fixed name
// "<target>.tmp". Targets whose long names share a stem share their dead temporaries
// too, which is harmless: only unheld ones are removed.
bool is_temporary_of(std::string_view name, std::string_view stem) {
  return name.size() >= stem.size() + kTmp.size() && name.substr(0, stem.size()) == stem &&
         name[stem.size()] == '.' && name.substr(name.size() - kTmp.size()) == kTmp;
}

// Removes the temporaries with that stem in the directory `dfd` that no writer holds:
// a writer keeps an exclusive lock on its temporary while it has it, so one that can
// be locked was left behind by a process that died during its write. A link at such a
// name is removed itself. Failures are ignored: this is tidying only.
void remove_stale_temporaries(int dfd, std::string_view stem) {
  int list_fd = retry_eintr([&] { return ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    ::close(list_fd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    if (!is_temporary_of(e->d_name, stem)) continue;
    UniqueFd f(retry_eintr([&] { return ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!f) {
      if (errno == ELOOP) ::unlinkat(dfd, e->d_name, 0);
      continue;
    }
    if (retry_eintr([&] { return ::flock(f.get(), LOCK_EX | LOCK_NB); }) != 0) continue;  // a write in progress
    struct stat held {}, named {};
    if (::fstat(f.get(), &held) == 0 && S_ISREG(held.st_mode) &&
        ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named))
      ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(dir);
}

// Creates a temporary named `prefix` + stem + "." + random digits + ".tmp" in `dfd` and
// locks it. Answers the open descriptor and its name, or -errno.
int create_locked_temporary(int dfd, std::string_view prefix, std::string_view stem, std::string& name) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    name = std::string(prefix) + std::string(stem) + "." + random_suffix() + std::string(kTmp);
    int fd = retry_eintr(
        [&] { return ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -errno;
    }
    // Another write's tidying may have taken the file between its creation and the
    // lock (it took it for a dead writer's): then it is gone, and a new name is needed.
    struct stat held {}, named {};
    if (retry_eintr([&] { return ::flock(fd, LOCK_EX); }) == 0 && ::fstat(fd, &held) == 0 &&
        ::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named))
      return fd;
    ::close(fd);
  }
  return -EEXIST;
}

}  // namespace

std::string errno_text(int e) { return std::strerror(e); }

std::string describe_limit(std::uint64_t bytes) {
  std::string out = std::to_string(bytes) + " bytes";
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes >= kGiB && bytes % kGiB == 0) return out + " (" + std::to_string(bytes / kGiB) + " GiB)";
  if (bytes >= kMiB && bytes % kMiB == 0) return out + " (" + std::to_string(bytes / kMiB) + " MiB)";
  if (bytes >= kKiB && bytes % kKiB == 0) return out + " (" + std::to_string(bytes / kKiB) + " KiB)";
  return out;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // not retried: on Linux the descriptor is gone even after EINTR
  fd_ = fd;
}

Result<OpenFile> open_regular(const fs::path& path, Links links) {
  // O_NOCTTY: a terminal opened by mistake does not become the process's own.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0);
  OpenFile f;
  f.fd.reset(retry_eintr([&] { return ::open(path.c_str(), flags); }));
  if (!f.fd) return err(errno_text(errno));
  if (::fstat(f.fd.get(), &f.status) != 0) return err(errno_text(errno));
  if (S_ISDIR(f.status.st_mode)) return err(errno_text(EISDIR));
  if (!S_ISREG(f.status.st_mode)) return err("Not a regular file");
  const int fl = ::fcntl(f.fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(f.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return err(errno_text(errno));
  return f;
}

Result<std::size_t> read_at(int fd, std::uint64_t offset, void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < n) {
    const std::size_t want = std::min(n - done, kMaxIoChunk);
    ssize_t got = retry_eintr([&] { return ::pread(fd, p + done, want, static_cast<off_t>(offset + done)); });
    if (got < 0) return err(errno_text(errno));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Status read_exact_at(int fd, std::uint64_t offset, void* out, std::size_t n) {
  auto got = read_at(fd, offset, out, n);
  if (!got) return std::move(got).take_error();
  if (got.value() < n) return err("unexpected end of file");
  return ok();
}

Status write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t w = retry_eintr([&] { return ::write(fd, p, std::min(n, kMaxIoChunk)); });
    if (w < 0) return err(errno_text(errno));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return ok();
}

Status write_all_at(int fd, std::uint64_t offset, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t w = retry_eintr([&] { return ::pwrite(fd, p, std::min(n, kMaxIoChunk), static_cast<off_t>(offset)); });
    if (w < 0) return err(errno_text(errno));
    p += w;
    offset += static_cast<std::uint64_t>(w);
    n -= static_cast<std::size_t>(w);
  }
  return ok();
}

namespace {

// The body of read_whole for a byte buffer of any kind (std::string, a vector of bytes).
template <class Buffer>
Result<Buffer> read_whole_into(const OpenFile& file, std::uint64_t max_bytes, std::size_t padding, Buffer data) {
  const std::uint64_t size = file.size();
  if (size > max_bytes)
    return err("the file is " + std::to_string(size) + " bytes, above the limit of " + describe_limit(max_bytes));
  // One byte more than the size, so that the end of the file is seen in the same pass;
  // a file that grew meanwhile is read on, up to one byte past the limit.
  data.assign(static_cast<std::size_t>(size) + 1 + padding, '\0');
  std::uint64_t used = 0;
  for (;;) {
    if (used + padding >= data.size()) {
      const std::uint64_t cap = max_bytes + 1 + padding;
      data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, data.size() * 2 + 65536)));
    }
    const std::size_t room = data.size() - padding - static_cast<std::size_t>(used);
    auto got = read_at(file.fd.get(), used, data.data() + used, room);
    if (!got) return std::move(got).take_error();
    used += got.value();
    if (used > max_bytes) return err("the file grew past the limit of " + describe_limit(max_bytes) + " while it was read");
    if (got.value() < room) break;
  }
  data.resize(static_cast<std::size_t>(used));
  if (padding) data.reserve(data.size() + padding);
  return data;
}

}  // namespace

Result<std::string> read_whole(const OpenFile& file, std::uint64_t max_bytes, std::size_t padding, std::string buffer) {
  return read_whole_into<std::string>(file, max_bytes, padding, std::move(buffer));
}

Result<std::vector<std::uint8_t>> read_whole_bytes(const OpenFile& file, std::uint64_t max_bytes) {
  return read_whole_into<std::vector<std::uint8_t>>(file, max_bytes, 0, {});
}

Result<std::string> read_whole_file(const fs::path& path, std::uint64_t max_bytes, Links links, std::size_t padding) {
  auto f = open_regular(path, links);
  if (!f) return std::move(f).take_error();
  return read_whole(*f, max_bytes, padding);
}

Status sync_directory(int dir_fd) {
  if (retry_eintr([&] { return ::fsync(dir_fd); }) != 0 && errno != EINVAL) return err(errno_text(errno));
  return ok();
}

void set_sync_observer(SyncObserver observer) { sync_observer.store(observer); }

void note_flushed(const fs::path& p) {
  if (SyncObserver o = sync_observer.load(std::memory_order_relaxed)) o(p);
}

// ---- temporaries ---------------------------------------------------------------------------

Result<Temporary> Temporary::create(const fs::path& target) {
  Temporary t;
  t.dir_path_ = target.parent_path();
  if (t.dir_path_.empty()) t.dir_path_ = ".";
  t.target_name_ = target.filename().native();
  t.dir_.reset(retry_eintr([&] { return ::open(t.dir_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!t.dir_) return err(errno_text(errno));
  if (auto made = t.make(false); !made) return std::move(made).take_error();
  return t;
}

Result<Temporary> Temporary::create_hidden(UniqueFd dir, fs::path dir_path, std::string target_name) {
  Temporary t;
  t.dir_ = std::move(dir);
  t.dir_path_ = std::move(dir_path);
  t.target_name_ = std::move(target_name);
  if (auto made = t.make(true); !made) return std::move(made).take_error();
  return t;
}

Result<Temporary> Temporary::create_hidden(const fs::path& target) {
  fs::path dir_path = target.parent_path();
  if (dir_path.empty()) dir_path = ".";
  UniqueFd dir(retry_eintr([&] { return ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir) return err(errno_text(errno));
  return create_hidden(std::move(dir), std::move(dir_path), target.filename().native());
}

Status Temporary::make(bool hidden) {
  // A target name the file system cannot hold fails here, before anything is made.
  const std::string_view prefix = hidden ? "." : "";
  const long fs_name_max = ::fpathconf(dir_.get(), _PC_NAME_MAX);
  const std::size_t name_max =
      fs_name_max > static_cast<long>(kSuffixLength + prefix.size()) ? fs_name_max : NAME_MAX;
  if (target_name_.size() > name_max) return err(errno_text(ENAMETOOLONG));
  const std::string_view stem = temporary_stem(target_name_, name_max - prefix.size());
  if (!hidden) remove_stale_temporaries(dir_.get(), stem);
  int fd = create_locked_temporary(dir_.get(), prefix, stem, name_);
  if (fd < 0) return err(errno_text(-fd));
  fd_.reset(fd);
  return ok();
}

Temporary::~Temporary() {
  if (dir_ && fd_ && !placed_) ::unlinkat(dir_.get(), name_.c_str(), 0);
}

Status Temporary::rename_over_target() {
  if (::renameat(dir_.get(), name_.c_str(), dir_.get(), target_name_.c_str()) != 0) return err(errno_text(errno));
  placed_ = true;
  name_ = target_name_;
  return ok();
}

std::optional<Temporary::PlaceFailure> Temporary::sync_and_place() {
  if (retry_eintr([&] { return ::fsync(fd_.get()); }) != 0) return PlaceFailure{"sync", errno_text(errno)};
  if (auto r = rename_over_target(); !r) return PlaceFailure{"rename", r.error()};
  (void)sync_directory(dir_.get());
  return std::nullopt;
}

Result<bool> Temporary::rename_if_free(const std::string& new_name) {
  if (::renameat2(dir_.get(), name_.c_str(), dir_.get(), new_name.c_str(), RENAME_NOREPLACE) == 0) {
    placed_ = true;
    name_ = new_name;
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return err(errno_text(errno));
  // A file system without the flag: a hard link is made only under a free name too.
  if (::linkat(dir_.get(), name_.c_str(), dir_.get(), new_name.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    return err(errno_text(errno));
  }
  ::unlinkat(dir_.get(), name_.c_str(), 0);
  placed_ = true;
  name_ = new_name;
  return true;
}

Result<bool> rename_if_free(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return err(errno_text(errno));
  // A file system without the flag: a hard link is made only under a free name too.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EPERM && errno != EMLINK) return err(errno_text(errno));
  // What cannot be linked (a directory; a file system without hard links) is renamed
  // once a check finds the name free.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return err(errno_text(errno));
  return true;
}

Status write_new_file_at(Temporary& tmp, std::string_view bytes) {
  if (auto w = write_all(tmp.fd(), bytes.data(), bytes.size()); !w) return w;
  if (retry_eintr([&] { return ::fsync(tmp.fd()); }) != 0) return err(errno_text(errno));
  note_flushed(tmp.path());
  return ok();
}

Status replace_file(const fs::path& target, std::string_view bytes, std::string_view write_prefix,
                    std::string_view finalize_prefix, Durability durability) {
  auto fail = [](std::string_view prefix, const std::string& cause) { return err(std::string(prefix) + cause); };
  auto tmp = Temporary::create(target);
  if (!tmp) return fail(write_prefix, tmp.error());
  if (auto w = write_all(tmp->fd(), bytes.data(), bytes.size()); !w) return fail(write_prefix, w.error());
  const bool synced = durability == Durability::Synced;
  if (synced) {
    if (retry_eintr([&] { return ::fsync(tmp->fd()); }) != 0) return fail(write_prefix, errno_text(errno));
    note_flushed(tmp->path());
  }
  if (auto r = tmp->rename_over_target(); !r) return fail(finalize_prefix, r.error());
  if (synced) {
    // Without this the rename itself may be lost in a power cut.
    if (auto s = sync_directory(tmp->dir_fd()); !s) return fail(finalize_prefix, s.error());
    note_flushed(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  }
  return ok();
}

// ---- directory locks --------------------------------------------------------------------------

Result<DirectoryLock> lock_directory(const fs::path& dir, std::chrono::milliseconds max_wait) {
  DirectoryLock lock;
  lock.fd_.reset(retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!lock.fd_) return err(errno_text(errno));
  // Polled rather than waited for: a holder that never lets go (another program that
  // locked the folder) must not stop the caller, which may hold locks of its own.
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (retry_eintr([&] { return ::flock(lock.fd_.get(), LOCK_EX | LOCK_NB); }) == 0) return lock;
    if (errno != EWOULDBLOCK) return err(errno_text(errno));
    if (std::chrono::steady_clock::now() >= deadline)
      return err("another process has held it for more than " + std::to_string(max_wait.count()) + " ms");
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
  }
}

}  // namespace tessaline::file_io
