/*
 * Decides whether a local path lies under an allowed base, and replaces files without leaving a
 * half-written one under the target name. A raw path first goes through canonical_target; its
 * result is what PathScope::allows and write_file_atomically expect, since neither resolves links
 * in the path it is given. The entry list is the only shared state here, and its mutex is held
 * just to append or copy.
 */
#include "shell/scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/file_io.hpp"

namespace tessaline::shell {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> real_path(const fs::path& p) {
  // With a null buffer realpath allocates the result, hence the free below. On failure errno is
  // left as set, because canonical_target reads it right after the call.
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

std::string failure(const fs::path& path, const char* what, const std::string& cause) {
  return "Failed to write " + path.string() + ": " + what + ": " + cause;
}
std::string failure(const fs::path& path, const char* what, int e) {
  return failure(path, what, file_io::errno_text(e));
}

}  // namespace

// Walks both paths in step, so base "/home/a" does not contain "/home/ab": the root and "home"
// match, then "ab" differs from "a".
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
  // A pick that cannot be resolved adds no entry and reports nothing. A file still to be created
  // does resolve, is no directory, and so gets Depth::Self.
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
    // Work on a copy: canonical_base touches the disk for each entry, and that must not happen
    // under the lock.
    entries = entries_;
  }
  for (const auto& e : entries) {
    // Resolved on each call, so a base folder created or relinked after allow() is matched by its
    // present location.
    fs::path base = canonical_base(e.base);
    switch (e.depth) {
      case Depth::Self:
        if (canonical == base) return true;
        break;
      case Depth::Children:
        // The first test matters for "/", whose parent_path() is "/" again: without it the root
        // would count as its own child.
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
  // Saved at once, as later calls may overwrite errno. Only ENOENT goes on to the parent; a denied
  // folder or a link loop is an error.
  int e = errno;
  if (e != ENOENT) return err("Failed to resolve " + path.string() + ": " + file_io::errno_text(e));
  // A file that does not exist yet: its parent must, and its name must be plain.
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return err("Failed to resolve " + path.string() + ": " + file_io::errno_text(e));
  auto parent = real_path(path.parent_path());
  if (!parent) return err("Failed to resolve " + path.string() + ": " + file_io::errno_text(errno));
  // With "/link" pointing to "/data", a missing "/link/new.txt" becomes "/data/new.txt".
  return *parent / name;
}

Status write_file_atomically(const fs::path& target, std::string_view bytes) {
  using file_io::retry_eintr;
  using file_io::UniqueFd;
  if (!target.is_absolute() || target.filename().empty()) return err("Failed to write " + target.string() + ": not a file path");
  // Walk down from "/" without following any link on the way.
  UniqueFd dir(retry_eintr([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir) return err(failure(target, "open /", errno));
  // Each folder is opened relative to the one before it. A link among them makes openat fail, so
  // the target must already be canonical.
  for (const auto& part : target.parent_path().relative_path()) {
    if (part.empty()) continue;
    UniqueFd next(
        retry_eintr([&] { return ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!next) return err(failure(target, "open folder", errno));
    dir = std::move(next);
  }
  std::string name = target.filename().string();

  // Keep the permissions of the file being replaced.
  mode_t mode = 0666;
  bool keep_mode = false;
  struct stat st{};
  // A failed lookup is not an error, since the target may be new. A link is examined itself, so
  // its destination's mode is not taken over.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return err(failure(target, "replace", EISDIR));
    if (S_ISREG(st.st_mode)) {
      // Drops the file type bits: 0100640 becomes 0640.
      mode = st.st_mode & 07777;
      keep_mode = true;
    }
  }

  // The folder is the user's: the temporary is hidden, and a failed write removes it.
  auto tmp = file_io::Temporary::create_hidden(std::move(dir), target.parent_path(), name);
  if (!tmp) return err(failure(target, "create", tmp.error()));
  // fchmod ignores the umask, so the old mode is restored exactly, and before any content is
  // written.
  if (keep_mode && ::fchmod(tmp->fd(), mode) != 0) return err(failure(target, "set permissions", errno));
  if (auto w = file_io::write_all(tmp->fd(), bytes.data(), bytes.size()); !w)
    return err(failure(target, "write", w.error()));
  // Unlike the calls above, a value here means failure, and it carries the step that failed.
  if (auto placed = tmp->sync_and_place()) return err(failure(target, placed->step, placed->cause));
  return ok();
}

}  // namespace tessaline::shell
