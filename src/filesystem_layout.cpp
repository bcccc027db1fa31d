#include "filesystem_layout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/core.hpp"
#include "util/utf8.hpp"

namespace tessaline::filesystem_layout {

std::string os_error(const std::error_code& ec) { return ec.message(); }

Result<std::string> sanitize_id(std::string_view value, std::string_view field) {
  if (value.empty()) return err(std::string(field) + " cannot be empty");
  for (char c : value) {
    bool okc = c == '_' || c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!okc) return err(std::string(field) + " contains unsupported characters");
  }
  return std::string(value);
}

Result<fs::path> canonicalize_source_path(std::string_view path) {
  fs::path p{std::string(path)};
  if (!p.is_absolute()) return err("Source path must be absolute");
  std::error_code ec;
  fs::path canonical = fs::canonical(p, ec);
  if (ec) return err("Failed to canonicalize source path: " + os_error(ec));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0)
    return err(std::string("Failed to read source file metadata: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return err("Source path must point to a file");
  return canonical;
}

std::uint64_t modified_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

namespace {

Result<fs::path> make_dir(fs::path p, std::string_view what) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return err("Failed to create " + std::string(what) + " dir: " + os_error(ec));
  return p;
}

}  // namespace

Result<fs::path> app_data_dir(const Host& host) {
  auto d = host.app_data_dir();
  if (!d) {
    const std::string& e = d.error();
    if (e.rfind("Failed to get app data dir: ", 0) == 0) return d;
    return err("Failed to get app data dir: " + e);
  }
  return d;
}

Result<fs::path> user_root_dir(const Host& host, const std::string& user_id) {
  auto base = app_data_dir(host);
  if (!base) return base;
  return make_dir(base.value() / "users" / user_id, "user");
}

Result<fs::path> storage_root_dir(const Host& host, const std::string& user_id) {
  auto root = user_root_dir(host, user_id);
  if (!root) return root;
  return make_dir(root.value() / "storage", "storage");
}

Result<fs::path> projects_dir(const Host& host, const std::string& user_id) {
  auto s = storage_root_dir(host, user_id);
  if (!s) return s;
  return make_dir(s.value() / "projects", "projects");
}

Result<fs::path> media_metadata_dir(const Host& host, const std::string& user_id) {
  auto s = storage_root_dir(host, user_id);
  if (!s) return s;
  return make_dir(s.value() / "media-metadata", "media metadata");
}

Result<fs::path> artifacts_root_dir(const Host& host, const std::string& user_id) {
  auto root = user_root_dir(host, user_id);
  if (!root) return root;
  return make_dir(root.value() / "artifacts", "artifacts");
}

Result<fs::path> project_artifacts_dir(const Host& host, const std::string& user_id, std::string_view project_id) {
  auto id = sanitize_id(project_id, "project_id");
  if (!id) return std::move(id).take_error();
  auto a = artifacts_root_dir(host, user_id);
  if (!a) return a;
  return a.value() / id.value();
}

Result<fs::path> project_waveforms_dir(const Host& host, const std::string& user_id, std::string_view project_id) {
  auto p = project_artifacts_dir(host, user_id, project_id);
  if (!p) return p;
  return make_dir(p.value() / "waveforms", "waveforms");
}

Result<fs::path> project_word_timings_dir(const Host& host, const std::string& user_id,
                                          std::string_view project_id) {
  auto p = project_artifacts_dir(host, user_id, project_id);
  if (!p) return p;
  return make_dir(p.value() / "word-timings", "word-timings");
}

namespace {

std::atomic<SyncObserver> sync_observer{nullptr};

void note_flushed(const fs::path& p) {
  if (SyncObserver o = sync_observer.load(std::memory_order_relaxed)) o(p);
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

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

// True for this scheme's temporaries of a target with that stem, and for the earlier
// fixed name "<target>.tmp". Targets whose long names share a stem share their dead
// temporaries too, which is harmless: only unheld ones are removed.
bool is_temporary_of(std::string_view name, std::string_view stem) {
  return name.size() >= stem.size() + kTmp.size() && name.substr(0, stem.size()) == stem &&
         name[stem.size()] == '.' && name.substr(name.size() - kTmp.size()) == kTmp;
}

// Removes the temporaries with that stem in the directory `dfd` that no writer holds:
// a writer keeps an exclusive lock on its temporary until it has been renamed, so one
// that can be locked was left behind by a process that died during its write. A link
// at such a name is removed itself. Failures are ignored: this is tidying only.
void remove_stale_temporaries(int dfd, std::string_view stem) {
  int list_fd = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    ::close(list_fd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    if (!is_temporary_of(e->d_name, stem)) continue;
    Fd f(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) {
      if (errno == ELOOP) ::unlinkat(dfd, e->d_name, 0);
      continue;
    }
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a write in progress
    struct stat held {}, named {};
    if (::fstat(f.fd, &held) == 0 && S_ISREG(held.st_mode) &&
        ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named))
      ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(dir);
}

// Creates this write's temporary in `dfd` and locks it. Returns the open descriptor and
// its name, or the errno of the failure.
int create_temporary(int dfd, std::string_view stem, std::string& name) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    name = std::string(stem) + "." + random_suffix() + std::string(kTmp);
    int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -errno;
    }
    // Another write's tidying may have taken the file between its creation and the
    // lock (it took it for a dead writer's): then it is gone, and a new name is needed.
    struct stat held {}, named {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 &&
        ::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named))
      return fd;
    ::close(fd);
  }
  return -EEXIST;
}

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::strerror(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace

void set_sync_observer(SyncObserver observer) { sync_observer.store(observer); }

Status replace_file_atomically(const fs::path& target, std::string_view bytes, std::string_view write_prefix,
                               std::string_view finalize_prefix) {
  auto write_error = [&](const std::string& cause) { return err(std::string(write_prefix) + cause); };
  auto finalize_error = [&](int e) { return err(std::string(finalize_prefix) + std::strerror(e)); };
  fs::path dir_path = target.parent_path();
  if (dir_path.empty()) dir_path = ".";
  const std::string target_name = target.filename().native();
  Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return write_error(std::strerror(errno));

  // A target name the file system cannot hold fails here, before anything is made.
  const long fs_name_max = ::fpathconf(dir.fd, _PC_NAME_MAX);
  const std::size_t name_max = fs_name_max > static_cast<long>(kSuffixLength) ? fs_name_max : NAME_MAX;
  if (target_name.size() > name_max) return write_error(std::strerror(ENAMETOOLONG));
  const std::string_view stem = temporary_stem(target_name, name_max);
  remove_stale_temporaries(dir.fd, stem);
  std::string tmp_name;
  Fd tmp(create_temporary(dir.fd, stem, tmp_name));
  if (tmp.fd < 0) return write_error(std::strerror(-tmp.fd));
  auto discard = [&] { ::unlinkat(dir.fd, tmp_name.c_str(), 0); };

  Status written = write_all(tmp.fd, bytes);
  if (written && ::fsync(tmp.fd) != 0) written = err(std::strerror(errno));
  if (!written) {
    discard();
    return write_error(written.error());
  }
  note_flushed(dir_path / tmp_name);
  if (::renameat(dir.fd, tmp_name.c_str(), dir.fd, target_name.c_str()) != 0) {
    int e = errno;
    discard();
    return finalize_error(e);
  }
  // The lock goes with the descriptor; the temporary's name is the target's now.
  tmp.reset();
  // Without this the rename itself may be lost in a power cut. File systems that cannot
  // flush a directory say EINVAL: their rename is as durable as it gets.
  if (::fsync(dir.fd) != 0 && errno != EINVAL) return finalize_error(errno);
  note_flushed(dir_path);
  return ok();
}

Status write_atomic(const fs::path& target, std::string_view bytes) {
  return replace_file_atomically(target, bytes, "Failed to write temporary file: ", "Failed to finalize write: ");
}

Status ensure_layout_internal(const Host& host, const std::string& user_id) {
  if (auto r = projects_dir(host, user_id); !r) return std::move(r).take_error();
  if (auto r = media_metadata_dir(host, user_id); !r) return std::move(r).take_error();
  if (auto r = artifacts_root_dir(host, user_id); !r) return std::move(r).take_error();
  auto storage = storage_root_dir(host, user_id);
  if (!storage) return std::move(storage).take_error();
  if (auto w = write_atomic(storage.value() / "layout.json", kLayoutJson); !w) return w;

  auto base = app_data_dir(host);
  if (!base) return std::move(base).take_error();
  fs::path legacy_media = base.value() / "media";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(legacy_media, ec))) {
    fs::remove_all(legacy_media, ec);
    if (ec) return err("Failed to remove legacy media dir: " + os_error(ec));
  }
  return ok();
}

void register_commands(CommandRegistry& r) {
  r.add("ensure_filesystem_layout", [](CommandContext& ctx) {
    std::string user = ctx.user_id();
    unwrap(ensure_layout_internal(ctx.host(), user));
    return Reply::null();
  });

  r.add("resolve_source_media", [](CommandContext& ctx) {
    auto path = ctx.args().path("path");
    fs::path canonical = unwrap(canonicalize_source_path(path));
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0)
      throw CommandError(std::string("Failed to read source file metadata: ") + std::strerror(errno));
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t mtime = st.st_mtim.tv_sec < 0 ? 0
                                                : static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    auto text = utf8::path_text(canonical);
    if (!text) throw CommandError("Source path is not valid UTF-8");
    OrderedJson out;
    out["sourcePath"] = *text;
    out["size"] = size;
    out["lastModified"] = mtime;
    return Reply::json(out);
  });

  r.add("delete_project_artifacts", [](CommandContext& ctx) {
    auto project = ctx.args().required<std::string>("projectId");
    std::string user = ctx.user_id();
    fs::path dir = unwrap(project_artifacts_dir(ctx.host(), user, project));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir, ec))) {
      fs::remove_all(dir, ec);
      if (ec) throw CommandError("Failed to delete project artifacts: " + os_error(ec));
    }
    return Reply::null();
  });
}

}  // namespace tessaline::filesystem_layout
