// Path scopes: which local paths the page may reach through the file-system
// commands and the asset server. A scope holds allow entries (a base folder with a
// depth) and grows at run time with the user's picks and drops.
//
// Matching works on canonical paths: ".." and every symbolic link are resolved
// (for a file that does not exist yet, its parent), the entries' base folders too,
// and paths are compared component by component, never by string prefix.
//
// Thread safety: every method may be called from any thread.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace tessaline::shell {

class PathScope {
 public:
  enum class Depth {
    Self,      // the base itself            ("$APPDATA")
    Children,  // entries directly inside it  ("$APPDATA/*")
    All,       // the base and all below it   ("$HOME/**")
  };

  void allow(std::filesystem::path base, Depth depth);
  // A picked or dropped path: a folder with all below it, anything else itself.
  void add_pick(const std::filesystem::path& path);
  // Whether a canonical path (see canonical_target) lies inside the scope.
  bool allows(const std::filesystem::path& canonical) const;

 private:
  struct Entry {
    std::filesystem::path base;
    Depth depth;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The canonical form of an absolute path: every link and ".." resolved. A path that
// does not exist resolves through its parent (which must exist); its last component
// must then be a plain name. Errors name the path.
Result<std::filesystem::path> canonical_target(const std::filesystem::path& path);

// Whether `path` equals `base` or lies below it, by components.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base);

// Replaces the file at the canonical path `target` with `bytes` atomically: a new
// file beside it, synced, renamed over the old name. The folders on the way are
// opened one by one without following links, so a link put in place after the
// scope check cannot redirect the write; the final name is replaced, never followed.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tessaline::shell
