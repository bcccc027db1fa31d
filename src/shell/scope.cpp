#include "shell/scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

namespace tessaline::shell {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> real_path(const fs::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  fs::path out(r);
  std::free(r);
  return out;
}

// The base of an entry as it is now: links resolved as far as the path exists.
fs::path canonical_base(const fs::path& base) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(base, ec);
  return ec ? base.lexically_normal() : c;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string failure(const fs::path& path, const char* what, int e) {
  return "Failed to write " + path.string() + ": " + what + ": " + std::strerror(e);
}

}  // namespace

bool is_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

void PathScope::allow(fs::path base, Depth depth) {
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(base), depth});
}

void PathScope::add_pick(const fs::path& path) {
  auto canonical = canonical_target(path);
  if (!canonical) return;
  std::error_code ec;
  bool dir = fs::is_directory(*canonical, ec);
  allow(*canonical, dir ? Depth::All : Depth::Self);
}

bool PathScope::allows(const fs::path& canonical) const {
  if (!canonical.is_absolute()) return false;
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries = entries_;
  }
  for (const auto& e : entries) {
    fs::path base = canonical_base(e.base);
    switch (e.depth) {
      case Depth::Self:
        if (canonical == base) return true;
        break;
      case Depth::Children:
        if (canonical != base && canonical.parent_path() == base) return true;
        break;
      case Depth::All:
        if (is_within(canonical, base)) return true;
        break;
    }
  }
  return false;
}

Result<fs::path> canonical_target(const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return err("Path is not absolute: " + path.string());
  if (auto r = real_path(path)) return *r;
  int e = errno;
  if (e != ENOENT) return err("Failed to resolve " + path.string() + ": " + std::strerror(e));
  // A file that does not exist yet: its parent must, and its name must be plain.
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return err("Failed to resolve " + path.string() + ": " + std::strerror(e));
  auto parent = real_path(path.parent_path());
  if (!parent) return err("Failed to resolve " + path.string() + ": " + std::strerror(errno));
  return *parent / name;
}

Status write_file_atomically(const fs::path& target, std::string_view bytes) {
  if (!target.is_absolute() || target.filename().empty()) return err("Failed to write " + target.string() + ": not a file path");
  // Walk down from "/" without following any link on the way.
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return err(failure(target, "open /", errno));
  for (const auto& part : target.parent_path().relative_path()) {
    if (part.empty()) continue;
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return err(failure(target, "open folder", errno));
    dir = std::move(next);
  }
  std::string name = target.filename().string();

  // Keep the permissions of the file being replaced.
  mode_t mode = 0666;
  bool keep_mode = false;
  struct stat st{};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return err(failure(target, "replace", EISDIR));
    if (S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      keep_mode = true;
    }
  }

  std::random_device rd;
  std::string tmp;
  Fd file;
  for (int attempt = 0; attempt < 16 && file.get() < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    tmp = "." + name + suffix;
    file = Fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0 && errno != EEXIST) return err(failure(target, "create", errno));
  }
  if (file.get() < 0) return err(failure(target, "create", EEXIST));
  auto abandon = [&](const char* what, int e) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return err(failure(target, what, e));
  };
  if (keep_mode && ::fchmod(file.get(), mode) != 0) return abandon("set permissions", errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(file.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("write", n < 0 ? errno : EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) return abandon("sync", errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return abandon("rename", errno);
  ::fsync(dir.get());
  return ok();
}

}  // namespace tessaline::shell
