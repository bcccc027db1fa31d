/*
 * Builds the per-user directory tree under the application data directory and offers commands to
 * prepare it, inspect a source file and delete a project's artifacts. Each directory function
 * calls the one for its parent, so asking for a deep path creates the levels above it, and the
 * first failure passes back up unchanged. Nothing is cached between calls; the disk is the only
 * shared state. Writing a file in the storage folder takes two steps: lock the folder, then
 * replace the file.
 */
#include "filesystem_layout.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "lib/core.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace tessaline::filesystem_layout {

std::string os_error(const std::error_code& ec) { return ec.message(); }

// Relative paths are refused because their meaning would depend on the process's working
// directory. Canonicalizing needs an existing path and resolves links, so the type check below
// applies to the final target; a link to a directory is rejected, one to a regular file yields the
// file's own path.
Result<fs::path> canonicalize_source_path(std::string_view path) {
  fs::path p{std::string(path)};
  if (!p.is_absolute()) return err("Source path must be absolute");
  std::error_code ec;
  fs::path canonical = fs::canonical(p, ec);
  if (ec) return err("Failed to canonicalize source path: " + os_error(ec));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0)
    return err(std::string("Failed to read source file metadata: ") + file_io::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return err("Source path must point to a file");
  return canonical;
}

// Answers 0 when the file cannot be read, so a caller cannot tell that from a real time of 0.
std::uint64_t modified_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return file_io::modified_ms(st);
}

namespace {

// An existing directory counts as success, which lets callers repeat this freely. Missing parents
// are created too.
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
    // Tests for the prefix at position 0, so an error that already carries it is passed on without
    // a second copy.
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

// For user "u1" this gives "users/u1/storage/projects" under the data directory, with every level
// created.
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
  // The id is checked before any directory is made, so a rejected id leaves the disk unchanged.
  if (!id) return std::move(id).take_error();
  auto a = artifacts_root_dir(host, user_id);
  if (!a) return a;
  // Unlike its siblings, this returns the project's path without creating it; deletion relies on
  // that to see whether anything is there.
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

Status write_atomic(const fs::path& target, std::string_view bytes) {
  return file_io::replace_file(target, bytes, "Failed to write temporary file: ", "Failed to finalize write: ");
}

// The returned lock belongs to the caller, who must keep it alive while changing files in the
// folder. write_atomic takes no lock itself.
Result<file_io::DirectoryLock> lock_storage_folder(const Host& host, const std::string& user_id) {
  auto storage = storage_root_dir(host, user_id);
  if (!storage) return std::move(storage).take_error();
  auto lock = file_io::lock_directory(storage.value(), kFolderLockWait);
  if (!lock) return err("Failed to lock storage folder: " + lock.error());
  return lock;
}

// Can be repeated: existing directories are kept and layout.json is written again each time.
// Directories made before a failure stay in place.
Status ensure_layout_internal(const Host& host, const std::string& user_id) {
  if (auto r = projects_dir(host, user_id); !r) return std::move(r).take_error();
  if (auto r = media_metadata_dir(host, user_id); !r) return std::move(r).take_error();
  if (auto r = artifacts_root_dir(host, user_id); !r) return std::move(r).take_error();
  auto storage = storage_root_dir(host, user_id);
  if (!storage) return std::move(storage).take_error();
  {
    // The inner block ends the lock's lifetime before the legacy cleanup, which lies outside the
    // storage folder and may take long.
    auto lock = lock_storage_folder(host, user_id);
    if (!lock) return std::move(lock).take_error();
    if (auto w = write_atomic(storage.value() / "layout.json", kLayoutJson); !w) return w;
  }

  auto base = app_data_dir(host);
  if (!base) return std::move(base).take_error();
  fs::path legacy_media = base.value() / "media";
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link is also found; remove_all then
  // deletes the link and not its target.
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
    // canonicalize_source_path returns only the path, so the file is read again here. Size and
    // time come from one stat call and describe the same moment.
    if (::stat(canonical.c_str(), &st) != 0)
      throw CommandError(std::string("Failed to read source file metadata: ") + file_io::errno_text(errno));
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t mtime = file_io::modified_ms(st);
    auto text = utf8::path_text(canonical);
    // JSON text must be UTF-8, while a file name may hold other bytes; such a path is reported as
    // an error.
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
    // Resolving the path may create the user and artifacts directories, even when the project has
    // none. A missing project directory is then skipped, so deleting twice succeeds.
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
