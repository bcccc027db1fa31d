#include "storage.hpp"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <variant>

#include <simdjson.h>

#include "filesystem_layout.hpp"
#include "lib/core.hpp"
#include "util/file_io.hpp"
#include "util/parsed_json.hpp"
#include "util/text_buffers.hpp"
#include "util/utf8.hpp"

namespace tessaline::storage {

PoisonableLock STORAGE_LOCK;

namespace fl = filesystem_layout;

namespace {

using file_io::errno_text;

// nlohmann's messages start with "[json.exception.<kind>.<id>] "; the rest names the
// problem (and, for parse errors, its line and column).
std::string reader_message(const std::exception& e) {
  std::string m = e.what();
  if (m.rfind("[json.exception.", 0) == 0) {
    auto close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  return m;
}

// Line and column (1-based, bytes) of the bracket that opens nesting level `limit + 1`.
std::pair<std::size_t, std::size_t> position_of_excess_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
      continue;
    }
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return {line, column};
    } else if (c == ']' || c == '}') {
      if (depth) --depth;
    }
  }
  return {line, column};
}

// The DOM builder of the JSON library with a nesting limit in front of it.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = reader_message(ex);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

// True when no array or object inside `v` lies deeper than `limit` levels.
bool depth_within(const Json& v, std::size_t limit) {
  if (!v.is_structured()) return true;
  if (limit == 0) return false;
  for (const auto& child : v) {
    if (!depth_within(child, limit - 1)) return false;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Reads a whole stored document: a regular file of at most kMaxDocumentBytes (never
// blocks on a FIFO, never runs on through a device). Errors are the cause only.
// `padding` bytes of spare capacity stay behind the content (for the fast validator).
// A large document is read into a kept buffer (util/text_buffers.hpp), which the
// reply path hands back once the answer is written out.
Result<std::string> read_whole_file(const fs::path& path, std::size_t padding = 0) {
  auto file = file_io::open_regular(path);
  if (!file) return std::move(file).take_error();
  const std::uint64_t size = file->size();
  std::string buffer;
  if (size < kMaxDocumentBytes) buffer = text_buffers::take(static_cast<std::size_t>(size) + 1 + padding);
  return file_io::read_whole(*file, kMaxDocumentBytes, padding, std::move(buffer));
}

// `path` in the quoted, escaped form of the move error.
std::string quoted_path(const fs::path& p) {
  const std::string& s = p.native();
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::string_view rest(s.data() + i, s.size() - i);
    if (c >= 0x80) {
      // Keep valid UTF-8 sequences, escape stray bytes.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (len <= rest.size() && utf8::is_valid(rest.substr(0, len))) {
        out.append(rest.substr(0, len));
        i += len;
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

bool status_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Whether the status of a document's path can be read (links followed). A failure
// means no document, except a name too long for the file system: nothing can have been
// stored under it, and answering "absent" would report a save that can never happen as
// a document not yet saved. That failure is the error text.
Result<bool> document_present(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENAMETOOLONG) return err(errno_text(errno));
  return false;
}

// True when `dir` is a directory (not a link to one) that can be listed and yields at
// least one entry; any failure is "no". A legacy entry that is a link is left alone, so
// that the migration never moves the files of whatever it points to.
bool has_content(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool any = false;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    any = true;
    break;
  }
  if (!any && errno != 0) any = true;  // an entry that can't be read counts
  ::closedir(d);
  return any;
}

// A command's answer: a value, or JSON text that was checked while it was read.
struct JsonText {
  std::string text;
  std::shared_ptr<const parsed_json::Document> parsed;  // its check's parse, when there was one
};
using Answer = std::variant<Json, JsonText>;

// Runs one storage command's file work under STORAGE_LOCK. The body answers with a
// value or an error text; an exception escaping it leaves the lock poisoned. The answer
// is serialised after the lock is released.
template <class F>
Reply run_locked(F&& body) {
  Result<Answer> r = [&]() -> Result<Answer> {
    auto guard = STORAGE_LOCK.lock();
    if (!guard) return err("Failed to acquire storage lock");
    return body();
  }();
  if (!r) return Reply::error(r.error());
  if (auto* text = std::get_if<JsonText>(&r.value())) return Reply::json_text(std::move(text->text), std::move(text->parsed));
  return Reply::json(std::get<Json>(r.value()));
}

Result<Answer> null_or(const Status& s) {
  if (!s) return err(s.error());
  return Answer(Json(nullptr));
}

constexpr std::string_view kJsonSpace = " \t\n\r";

// The document at `path` as checked JSON text, for answers that pass it on unchanged.
// Text that the fast validator accepts is answered as it stands (without surrounding
// white space); anything else goes through read_json_file, which gives the exact
// errors and also takes what the validator refuses but the reader accepts (integers
// beyond 64 bits).
// The text of the JSON document at `path`, checked; `document` (when given) receives
// the check's parse, for the reply path to use rather than parse the text again.
Result<std::optional<std::string>> read_json_text(const fs::path& path,
                                                   std::shared_ptr<const parsed_json::Document>* document = nullptr) {
  auto present = document_present(path);
  if (!present) return err("Failed to read file: " + present.error());
  if (!present.value()) return std::optional<std::string>();
  auto data = read_whole_file(path, simdjson::SIMDJSON_PADDING);
  if (!data) return err("Failed to read file: " + data.error());
  std::string& text = data.value();
  if (text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING && text.compare(0, 3, "\xEF\xBB\xBF") != 0) {
    auto parser = parsed_json::take_parser();
    // The validator counts a value inside the innermost container as one more level,
    // so it refuses some texts of kMaxJsonDepth levels: those go the exact way below.
    // Its buffers grow with a quarter to spare, so that a record that grows a little
    // with each save does not have them made anew (fresh memory is slow to touch).
    simdjson::dom::element root;
    if (((parser->capacity() >= text.size() && parser->max_depth() == kMaxJsonDepth) ||
         parser->allocate(text.size() + text.size() / 4, kMaxJsonDepth) == simdjson::SUCCESS) &&
        parser->parse(text.data(), text.size(), false).get(root) == simdjson::SUCCESS) {
      // Valid UTF-8 and one JSON value; blank text never passes. The document holds
      // its own copies of the strings, so trimming the text leaves it whole.
      std::size_t begin = text.find_first_not_of(kJsonSpace);
      std::size_t end = text.find_last_not_of(kJsonSpace);
      text.erase(end + 1);
      text.erase(0, begin);
      if (document) *document = std::make_shared<const parsed_json::Document>(std::move(parser), root, text);
      else parsed_json::give_back(std::move(parser));
      return std::optional<std::string>(std::move(text));
    }
    parsed_json::give_back(std::move(parser));
  }
  auto doc = read_json_file(path);
  if (!doc) return std::move(doc).take_error();
  if (!doc.value()) return std::optional<std::string>();
  auto out = serialize_json(*doc.value());
  if (!out) return err("Failed to read file: " + out.error());
  return std::optional<std::string>(std::move(out).value());
}

Result<Answer> load_document(const fs::path& path, std::string_view when_absent) {
  std::shared_ptr<const parsed_json::Document> document;
  auto text = read_json_text(path, &document);
  if (!text) return err(text.error());
  if (!text.value()) return Answer(JsonText{std::string(when_absent), nullptr});
  return Answer(JsonText{std::move(*text.value()), std::move(document)});
}

Status remove_if_present(const fs::path& path, std::string_view failure_prefix) {
  auto present = document_present(path);
  if (!present) return err(std::string(failure_prefix) + present.error());
  if (!present.value()) return ok();
  if (::unlink(path.c_str()) != 0) return err(std::string(failure_prefix) + errno_text(errno));
  return ok();
}

Status clear_dir(const fs::path& p, std::string_view clear_prefix, std::string_view recreate_prefix) {
  std::error_code ec;
  if (status_readable(p)) {
    fs::remove_all(p, ec);
    if (ec) return err(std::string(clear_prefix) + fl::os_error(ec));
  }
  fs::create_directories(p, ec);
  if (ec) return err(std::string(recreate_prefix) + fl::os_error(ec));
  return ok();
}

Result<Answer> migrate_legacy(const Host& host, const std::string& user) {
  auto base = fl::app_data_dir(host);
  if (!base) return err(base.error());
  const fs::path legacy_storage = base.value() / "storage";
  const fs::path legacy_artifacts = base.value() / "artifacts";
  const bool storage_has = has_content(legacy_storage);
  const bool artifacts_has = has_content(legacy_artifacts);
  if (!storage_has && !artifacts_has) return Answer(Json(false));

  auto user_storage = fl::storage_root_dir(host, user);
  if (!user_storage) return err(user_storage.error());
  auto user_artifacts = fl::artifacts_root_dir(host, user);
  if (!user_artifacts) return err(user_artifacts.error());

  const std::pair<const fs::path*, const fs::path*> moves[] = {
      {storage_has ? &legacy_storage : nullptr, &user_storage.value()},
      {artifacts_has ? &legacy_artifacts : nullptr, &user_artifacts.value()},
  };
  for (auto [from, to] : moves) {
    if (!from) continue;
    if (auto s = move_dir_contents(*from, *to); !s) return err(s.error());
    // Only an emptied directory goes: entries whose names were taken stay in place.
    ::rmdir(from->c_str());
  }
  return Answer(Json(true));
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  // The JSON library skips a leading byte-order mark; JSON text has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    return err("parse error at line 1, column 1: syntax error while parsing value - unexpected byte-order mark");
  Json root;
  DepthLimitedBuilder builder(root);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text, &builder, Json::input_format_t::json, true);
  } catch (const Json::exception& e) {
    return err(reader_message(e));
  }
  if (builder.too_deep()) {
    auto [line, column] = position_of_excess_depth(text, kMaxJsonDepth);
    return err("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
               ": nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  if (!parsed) return err(builder.error().empty() ? std::string("syntax error") : builder.error());
  return root;
}

Result<std::string> serialize_json(const Json& value) {
  if (!depth_within(value, kMaxJsonDepth))
    return err("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  std::string text;
  try {
    text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return err(reader_message(e));
  }
  // A document the reader would refuse is not stored: its save would be lost.
  if (text.size() > kMaxDocumentBytes)
    return err("the document is " + std::to_string(text.size()) + " bytes, above the limit of " +
               file_io::describe_limit(kMaxDocumentBytes));
  return text;
}

bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!is_unicode_space(c)) return false;
      ++i;
      continue;
    }
    if (!is_unicode_space(utf8::decode_next(s, i))) return false;
  }
  return true;
}

Status write_json_atomic(const fs::path& path, const Json& value) {
  auto text = serialize_json(value);
  if (!text) return err("Failed to serialize JSON: " + text.error());
  return fl::write_atomic(path, text.value());
}

namespace {

// read_json_file; `damaged` tells a failure of the content (too large, not UTF-8, not
// JSON) from one of the file (missing rights, not a regular file, an I/O error).
Result<std::optional<Json>> read_json_document(const fs::path& path, bool& damaged) {
  damaged = false;
  auto present = document_present(path);
  if (!present) return err("Failed to read file: " + present.error());
  if (!present.value()) return std::optional<Json>();
  auto file = file_io::open_regular(path);
  if (!file) return err("Failed to read file: " + file.error());
  damaged = file->size() > kMaxDocumentBytes;
  auto data = file_io::read_whole(*file, kMaxDocumentBytes);
  if (!data) return err("Failed to read file: " + data.error());
  damaged = true;
  if (!utf8::is_valid(data.value())) return err("Failed to read file: stream did not contain valid UTF-8");
  if (is_blank(data.value())) {
    damaged = false;
    return std::optional<Json>();
  }
  auto value = parse_json(data.value());
  if (!value) return err("Failed to parse JSON: " + value.error());
  damaged = false;
  return std::optional<Json>(std::move(value).value());
}

// The name of a damaged document's backup beside it: "<id>.corrupt-<unix seconds>.json",
// then "...-2.json" and on when that name is taken.
std::string backup_name(const std::string& stem, const std::string& seconds, unsigned n) {
  return stem + ".corrupt-" + seconds + (n == 0 ? "" : "-" + std::to_string(n + 1)) + ".json";
}

}  // namespace

Result<std::optional<Json>> read_json_file(const fs::path& path) {
  bool damaged = false;
  return read_json_document(path, damaged);
}

Result<fs::path> get_project_file_path(const Host& host, const std::string& user_id, std::string_view project_id) {
  auto id = fl::sanitize_id(project_id, "project_id");
  if (!id) return std::move(id).take_error();
  auto dir = fl::projects_dir(host, user_id);
  if (!dir) return dir;
  return dir.value() / (id.value() + ".json");
}

Result<fs::path> get_media_metadata_file_path(const Host& host, const std::string& user_id,
                                              std::string_view project_id) {
  auto id = fl::sanitize_id(project_id, "project_id");
  if (!id) return std::move(id).take_error();
  auto dir = fl::media_metadata_dir(host, user_id);
  if (!dir) return dir;
  return dir.value() / (id.value() + ".json");
}

Result<fs::path> get_word_timing_file_path(const Host& host, const std::string& user_id, std::string_view project_id,
                                           std::string_view job_id) {
  auto job = fl::sanitize_id(job_id, "job_id");
  if (!job) return std::move(job).take_error();
  auto dir = fl::project_word_timings_dir(host, user_id, project_id);
  if (!dir) return dir;
  return dir.value() / (job.value() + ".json");
}

Result<MediaMetadataMap> read_or_repair_media_metadata_map(const fs::path& path) {
  bool damaged = false;
  auto doc = read_json_document(path, damaged);
  std::string reason;
  if (doc) {
    if (!doc.value()) return MediaMetadataMap{};
    if (doc.value()->is_object()) return std::move(doc.value()->get_ref<MediaMetadataMap&>());
    reason = "Media metadata file is corrupted";
  } else if (damaged) {
    reason = doc.error();
  } else {
    return std::move(doc).take_error();
  }
  // The damaged file moves aside whole under a name of its own (renamed, never copied or
  // replaced); without a document the map starts empty.
  const auto seconds = std::to_string(std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  const std::string stem = path.stem().string();
  fs::path backup;
  for (unsigned n = 0;; ++n) {
    backup = path.parent_path() / backup_name(stem, seconds, n);
    auto moved = file_io::rename_if_free(path, backup);
    if (!moved) return err(reason + " (and it could not be set aside: " + moved.error() + ")");
    if (*moved) break;
    if (n >= file_io::kMaxNewFileAttempts) return err(reason + " (and no free name was found to set it aside)");
  }
  const std::string line = "Media metadata " + path.string() + " was damaged (" + reason + "); kept it as " +
                           backup.string() + " and started from an empty map\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return MediaMetadataMap{};
}

Status move_dir_contents(const fs::path& source, const fs::path& destination) {
  if (!status_readable(source)) return ok();
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return err("Failed to create destination dir: " + fl::os_error(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return err("Failed to read source dir: " + fl::os_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err("Failed to read dir entry: " + fl::os_error(ec));
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    if (status_readable(to)) continue;
    auto moved = file_io::rename_if_free(from, to);
    if (!moved) return err("Failed to move " + quoted_path(from) + " to " + quoted_path(to) + ": " + moved.error());
  }
  if (ec) return err("Failed to read dir entry: " + fl::os_error(ec));
  return ok();
}

// ---- the commands ---------------------------------------------------------------------

namespace {

// What a storage call names, read from its arguments before the lock is taken: the ids
// (each a required string), the document it stores, then the signed-in user.
struct StorageCall {
  std::optional<std::string> project_id;  // "projectId"
  std::optional<std::string> media_id;    // "mediaId"
  std::optional<std::string> job_id;      // "jobId"
  Json document;                          // the value a save command stores
  std::string user;
};

// The id arguments of a command (bits of StorageCommand::ids).
enum IdArgument : unsigned { kProjectId = 1u << 0, kMediaId = 1u << 1, kJobId = 1u << 2 };

// The file or folder of the user's tree that a command works on.
enum class Target {
  None,
  ProjectRecord,        // projects/<projectId>.json
  ProjectsFolder,       // projects/
  MediaMetadata,        // media-metadata/<projectId>.json (mediaId checked first)
  MediaMetadataFolder,  // media-metadata/
  FolderList,           // folders.json
  WordTiming,           // artifacts/<projectId>/word-timings/<jobId>.json
};

// Whether the command also holds the storage-folder lock (read, change, write back).
enum class FolderLock { No, Yes };

using StorageBody = Result<Answer> (*)(const Host& host, const fs::path& target, StorageCall& call);

struct StorageCommand {
  std::string_view name;
  unsigned ids;               // IdArgument bits
  std::string_view document;  // the argument holding the value to store; empty for none
  Target target;
  FolderLock folder_lock;
  StorageBody body;
};

// Reads the arguments in a fixed order, so that a call with several faults is refused
// for the same one whichever command it names; the user comes last.
StorageCall read_call(CommandContext& ctx, const StorageCommand& command) {
  StorageCall call;
  const Args& args = ctx.args();
  if (command.ids & kProjectId) call.project_id = args.required<std::string>("projectId");
  if (command.ids & kMediaId) call.media_id = args.required<std::string>("mediaId");
  if (command.ids & kJobId) call.job_id = args.required<std::string>("jobId");
  if (!command.document.empty()) call.document = args.take(command.document);
  call.user = ctx.user_id();
  return call;
}

// The path of a command's target, its ids checked and its folders made on the way.
Result<fs::path> resolve(const Host& host, const StorageCall& c, Target target) {
  switch (target) {
    case Target::None:
      return fs::path();
    case Target::ProjectRecord:
      return get_project_file_path(host, c.user, *c.project_id);
    case Target::ProjectsFolder:
      return fl::projects_dir(host, c.user);
    case Target::MediaMetadata:
      if (c.media_id) {
        if (auto media = fl::sanitize_id(*c.media_id, "media_id"); !media) return std::move(media).take_error();
      }
      return get_media_metadata_file_path(host, c.user, *c.project_id);
    case Target::MediaMetadataFolder:
      return fl::media_metadata_dir(host, c.user);
    case Target::FolderList: {
      auto dir = fl::storage_root_dir(host, c.user);
      if (!dir) return dir;
      return *dir / "folders.json";
    }
    case Target::WordTiming:
      return get_word_timing_file_path(host, c.user, *c.project_id, *c.job_id);
  }
  return err("unknown storage target");
}

// Runs one command: its target resolved, the folder lock taken where it says so, then
// its body, all under STORAGE_LOCK.
Reply run_command(const StorageCommand& command, const Host& host, StorageCall& call) {
  return run_locked([&]() -> Result<Answer> {
    auto target = resolve(host, call, command.target);
    if (!target) return std::move(target).take_error();
    std::optional<file_io::DirectoryLock> folder;
    if (command.folder_lock == FolderLock::Yes) {
      auto lock = fl::lock_storage_folder(host, call.user);
      if (!lock) return std::move(lock).take_error();
      folder = std::move(lock).value();
    }
    return command.body(host, *target, call);
  });
}

// The bodies.

// Calls `visit(path, id)` for each of the user's project records in `dir` (the "*.json"
// files with a UTF-8 name; `id` is the name without the suffix), in directory order,
// until it fails. Errors: "Failed to read projects dir: ", "Failed to read project
// entry: ", each followed by the cause, or the visitor's.
template <class Visit>
Status for_each_project_record(const fs::path& dir, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return err("Failed to read projects dir: " + fl::os_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err("Failed to read project entry: " + fl::os_error(ec));
    const std::string name = it->path().filename().native();
    constexpr std::string_view kSuffix = ".json";
    if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    if (!utf8::is_valid(name)) continue;
    if (auto s = visit(it->path(), std::string_view(name).substr(0, name.size() - kSuffix.size())); !s) return s;
  }
  if (ec) return err("Failed to read project entry: " + fl::os_error(ec));
  return ok();
}

// Every project record in `dir`, as one JSON array of their texts.
Result<Answer> read_all_project_records(const Host&, const fs::path& dir, StorageCall&) {
  std::string out = "[";
  auto walked = for_each_project_record(dir, [&](const fs::path& path, std::string_view) -> Status {
    auto doc = read_json_text(path);
    if (!doc) return std::move(doc).take_error();
    if (!doc.value()) return ok();
    if (out.size() > 1) out.push_back(',');
    out += *doc.value();
    text_buffers::give_back(std::move(*doc.value()));
    return ok();
  });
  if (!walked) return std::move(walked).take_error();
  out.push_back(']');
  return Answer(JsonText{std::move(out), nullptr});
}

// The ids of the user's project records, unread, so a listing can go on when one record
// cannot be read.
Result<Answer> project_record_ids(const Host&, const fs::path& dir, StorageCall&) {
  std::vector<std::string> ids;
  auto walked = for_each_project_record(dir, [&](const fs::path&, std::string_view id) -> Status {
    ids.emplace_back(id);
    return ok();
  });
  if (!walked) return std::move(walked).take_error();
  std::sort(ids.begin(), ids.end());
  return Answer(Json(ids));
}

Result<Answer> save_document(const Host&, const fs::path& path, StorageCall& c) {
  return null_or(write_json_atomic(path, c.document));
}

Result<Answer> load_or_null(const Host&, const fs::path& path, StorageCall&) { return load_document(path, "null"); }

Result<Answer> load_or_empty_list(const Host&, const fs::path& path, StorageCall&) {
  return load_document(path, "[]");
}

Result<Answer> delete_project_record(const Host&, const fs::path& path, StorageCall&) {
  return null_or(remove_if_present(path, "Failed to delete project record: "));
}

Result<Answer> clear_project_records(const Host&, const fs::path& dir, StorageCall&) {
  return null_or(clear_dir(dir, "Failed to clear project records: ", "Failed to recreate projects dir: "));
}

Result<Answer> save_media_metadata(const Host&, const fs::path& path, StorageCall& c) {
  auto map = read_or_repair_media_metadata_map(path);
  if (!map) return std::move(map).take_error();
  (*map)[*c.media_id] = std::move(c.document);
  return null_or(write_json_atomic(path, Json(std::move(map).value())));
}

Result<Answer> load_media_metadata(const Host&, const fs::path& path, StorageCall& c) {
  auto map = read_or_repair_media_metadata_map(path);
  if (!map) return std::move(map).take_error();
  auto it = map->find(*c.media_id);
  if (it == map->end()) return Answer(Json(nullptr));
  return Answer(std::move(it->second));
}

Result<Answer> load_all_media_metadata(const Host&, const fs::path& path, StorageCall&) {
  auto map = read_or_repair_media_metadata_map(path);
  if (!map) return std::move(map).take_error();
  Json out = Json::array();
  for (auto& [id, value] : *map) out.push_back(std::move(value));
  return Answer(std::move(out));
}

Result<Answer> delete_media_metadata(const Host&, const fs::path& path, StorageCall& c) {
  auto map = read_or_repair_media_metadata_map(path);
  if (!map) return std::move(map).take_error();
  map->erase(*c.media_id);
  if (!map->empty()) return null_or(write_json_atomic(path, Json(std::move(map).value())));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return err("Failed to remove media metadata file: " + errno_text(errno));
  return Answer(Json(nullptr));
}

Result<Answer> clear_media_metadata(const Host&, const fs::path& path, StorageCall&) {
  return null_or(remove_if_present(path, "Failed to clear media metadata: "));
}

Result<Answer> clear_all_media_metadata(const Host&, const fs::path& dir, StorageCall&) {
  return null_or(clear_dir(dir, "Failed to clear media metadata dir: ", "Failed to recreate media metadata dir: "));
}

Result<Answer> migrate_legacy_storage_to_user(const Host& host, const fs::path&, StorageCall& c) {
  return migrate_legacy(host, c.user);
}

constexpr unsigned kProjectAndMedia = kProjectId | kMediaId;
constexpr unsigned kProjectAndJob = kProjectId | kJobId;
constexpr FolderLock kNo = FolderLock::No, kYes = FolderLock::Yes;

// Every storage command: its name, the ids and the document it reads, the file or folder
// it works on, whether it holds the storage-folder lock, and its body.
constexpr StorageCommand kStorageCommands[] = {
    {"migrate_legacy_storage_to_user", 0, "", Target::None, kNo, migrate_legacy_storage_to_user},
    // Project records.
    {"save_project_record", kProjectId, "project", Target::ProjectRecord, kNo, save_document},
    {"load_project_record", kProjectId, "", Target::ProjectRecord, kNo, load_or_null},
    {"load_all_project_records", 0, "", Target::ProjectsFolder, kNo, read_all_project_records},
    {"list_project_record_ids", 0, "", Target::ProjectsFolder, kNo, project_record_ids},
    {"delete_project_record", kProjectId, "", Target::ProjectRecord, kNo, delete_project_record},
    {"clear_project_records", 0, "", Target::ProjectsFolder, kNo, clear_project_records},
    // Media metadata: one object per project, keyed by media id.
    {"save_media_metadata", kProjectAndMedia, "metadata", Target::MediaMetadata, kYes, save_media_metadata},
    {"load_media_metadata", kProjectAndMedia, "", Target::MediaMetadata, kYes, load_media_metadata},
    {"load_all_media_metadata", kProjectId, "", Target::MediaMetadata, kYes, load_all_media_metadata},
    {"delete_media_metadata", kProjectAndMedia, "", Target::MediaMetadata, kYes, delete_media_metadata},
    {"clear_media_metadata", kProjectId, "", Target::MediaMetadata, kYes, clear_media_metadata},
    {"clear_all_media_metadata", 0, "", Target::MediaMetadataFolder, kYes, clear_all_media_metadata},
    // The folder list.
    {"load_folders", 0, "", Target::FolderList, kNo, load_or_empty_list},
    {"save_folders", 0, "folders", Target::FolderList, kYes, save_document},
    // Word-timing artifacts, one per transcription job.
    {"save_word_timing_artifact", kProjectAndJob, "artifact", Target::WordTiming, kNo, save_document},
    {"load_word_timing_artifact", kProjectAndJob, "", Target::WordTiming, kNo, load_or_null},
};

}  // namespace

void register_commands(CommandRegistry& r) {
  for (const StorageCommand& command : kStorageCommands) {
    r.add(command.name, [&command](CommandContext& ctx) {
      StorageCall call = read_call(ctx, command);
      return run_command(command, ctx.host(), call);
    });
  }
}

}  // namespace tessaline::storage
