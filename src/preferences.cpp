#include "preferences.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "filesystem_layout.hpp"
#include "lib/core.hpp"
#include "storage.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace tessaline::preferences {

PoisonableLock PREFERENCES_LOCK;

namespace fl = filesystem_layout;

namespace {

constexpr std::string_view kFileName = "preferences.json";

// SAX reader of one JSON object whose members are all strings; anything else stops it.
// A member given twice keeps its later value.
class StoreReader {
 public:
  explicit StoreReader(Store& out) : out_(out) {}

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(Json::number_integer_t) { return false; }
  bool number_unsigned(Json::number_unsigned_t) { return false; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return false; }
  bool binary(Json::binary_t&) { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool start_object(std::size_t) {
    if (depth_ != 0) return false;
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool string(Json::string_t& v) {
    if (depth_ != 1) return false;
    out_[key_] = std::move(v);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  Store& out_;
  int depth_ = 0;
  std::string key_;
};

// The store held by `text`: `strict` wants nothing but JSON white space after the
// object, otherwise whatever follows the leading object is ignored.
std::optional<Store> parse_store(std::string_view text, bool strict) {
  Store store;
  StoreReader reader(store);
  try {
    if (!Json::sax_parse(text, &reader, Json::input_format_t::json, strict)) return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return store;
}

// Runs one preference command under PREFERENCES_LOCK (see run_locked in storage.cpp).
template <class F>
Reply run_locked(const Host& host, F&& body) {
  Result<Json> r = [&]() -> Result<Json> {
    auto guard = PREFERENCES_LOCK.lock();
    if (!guard) return err("Failed to acquire preferences lock");
    auto path = get_preferences_file_path(host);
    if (!path) return err(path.error());
    // Other processes on the same data folder read, change and write the file too.
    auto folder = file_io::lock_directory(path.value().parent_path(), fl::kFolderLockWait);
    if (!folder) return err("Failed to lock preferences: " + folder.error());
    auto store = read_preferences(path.value());
    if (!store) return err(store.error());
    return body(path.value(), store.value());
  }();
  if (!r) return Reply::error(r.error());
  return Reply::json(r.value());
}

}  // namespace

Result<fs::path> get_preferences_file_path(const Host& host) {
  auto dir = fl::app_data_dir(host);
  if (!dir) return dir;
  std::error_code ec;
  fs::create_directories(dir.value(), ec);
  if (ec) return err("Failed to create app data dir: " + fl::os_error(ec));
  return dir.value() / kFileName;
}

Result<Store> read_preferences(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Store{};
  auto bytes = file_io::read_whole_file(path, kMaxPreferencesBytes);
  if (!bytes) return err("Failed to read preferences: " + bytes.error());
  const std::string& text = bytes.value();
  // Text that is not UTF-8 cannot be the strict object; it is repaired below like any
  // other damaged file (the reader refuses bad bytes in and outside strings).
  const bool utf8_text = utf8::is_valid(text);
  if (utf8_text && storage::is_blank(text)) return Store{};
  // A byte-order mark is no JSON: such a file is repaired like any damaged one.
  const bool bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  if (utf8_text && !bom) {
    if (auto store = parse_store(text, true)) return std::move(*store);
  }
  Store salvaged = parse_store(text, false).value_or(Store{});
  auto backup = backup_corrupted_preferences(path, text);
  if (!backup) return err(backup.error());
  if (auto s = write_preferences(path, salvaged); !s) return err(s.error());
  const std::string line = "Preferences file " + path.string() + " was damaged; kept it as " + backup->string() +
                           " and rewrote it with the " + std::to_string(salvaged.size()) +
                           " entries that could still be read\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return salvaged;
}

Result<fs::path> backup_corrupted_preferences(const fs::path& path, std::string_view bytes) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return err("Failed to get time for backup: the system clock is set before 1970");
  const std::string seconds =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  fs::path backup = path;
  backup.replace_extension("corrupt-" + seconds + ".json");
  // Each backup keeps its own name: a second repair within the same second writes
  // "<...>-2.json" and so on, never over an earlier backup. Written through a
  // temporary too, so a backup is never half a copy.
  const std::string stem = backup.stem().string();  // "preferences.corrupt-<seconds>"
  auto name_for = [&](unsigned n) {
    return n == 0 ? backup.filename().string() : stem + "-" + std::to_string(n + 1) + ".json";
  };
  auto written = file_io::write_new_file(path.parent_path(), name_for, bytes);
  if (!written)
    return err("Failed to back up corrupted preferences to " + backup.string() + ": " + written.error());
  return written;
}

Status write_preferences(const fs::path& path, const Store& store) {
  std::string text;
  try {
    Json object = Json::object();
    for (const auto& [k, v] : store) object[k] = v;
    text = object.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return err(std::string("Failed to serialize preferences: ") + e.what());
  }
  // A store the reader would refuse is not written: every later command would fail.
  if (text.size() > kMaxPreferencesBytes)
    return err("Failed to serialize preferences: the store is " + std::to_string(text.size()) +
               " bytes, above the limit of " + file_io::describe_limit(kMaxPreferencesBytes));
  return fl::replace_file_atomically(path, text, "Failed to write temporary preferences: ",
                                    "Failed to finalize preferences write: ");
}

void register_commands(CommandRegistry& r) {
  r.add("get_preference", [](CommandContext& ctx) {
    auto key = ctx.args().required<std::string>("key");
    return run_locked(ctx.host(), [&](const fs::path&, Store& store) -> Result<Json> {
      auto it = store.find(key);
      if (it == store.end()) return Json(nullptr);
      return Json(it->second);
    });
  });

  r.add("set_preference", [](CommandContext& ctx) {
    auto key = ctx.args().required<std::string>("key");
    auto value = ctx.args().required<std::string>("value");
    return run_locked(ctx.host(), [&](const fs::path& path, Store& store) -> Result<Json> {
      store[key] = std::move(value);
      if (auto s = write_preferences(path, store); !s) return err(s.error());
      return Json(nullptr);
    });
  });

  r.add("remove_preference", [](CommandContext& ctx) {
    auto key = ctx.args().required<std::string>("key");
    return run_locked(ctx.host(), [&](const fs::path& path, Store& store) -> Result<Json> {
      store.erase(key);
      if (auto s = write_preferences(path, store); !s) return err(s.error());
      return Json(nullptr);
    });
  });
}

}  // namespace tessaline::preferences
