#include "audio/audio_extraction.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <atomic>
#include <future>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "filesystem_layout.hpp"
#include "lib/ffmpeg_bin.hpp"
#include "util/file_io.hpp"
#include "util/process.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"
#include "audio/wav_io.hpp"

namespace tessaline::audio_extraction {

namespace {

constexpr std::array<std::string_view, 11> kLegacyCodecs = {
    "qdm2", "qdmc", "ralf", "sipr", "qcelp", "mace3", "mace6", "wmapro", "amr_nb", "amr_wb", "wmavoice"};

// A sidecar is a few dozen bytes; a larger file at its path is not one.
constexpr std::uint64_t kMaxSidecarBytes = 1 << 20;

using file_io::errno_text;

// A version-4 UUID in lower-case hyphenated form.
std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The CSPRNG is only unavailable on a broken system; a time-and-address mix still
    // gives distinct temporary names.
    auto seed = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(::time(nullptr)) ^
                reinterpret_cast<std::uintptr_t>(&b);
    for (auto& c : b) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<unsigned char>(seed >> 56);
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

// Runs a tool with the conventions' error texts; standard error enters them whole,
// decoded as UTF-8 with replacement.
Result<process::Output> run_tool(const std::string& tool, const std::string& program,
                                 const std::vector<std::string>& args) {
  auto r = process::run(program, args);
  if (!r) return err(tool + " not found: " + r.error());
  if (!r->success()) return err(tool + " exited with error: " + utf8::lossy(r->err));
  return r;
}

// Thrown from the parser callback to reject a key given twice.
struct DuplicateKey {
  std::string key;
};

// Parses one JSON document strictly: nothing but white space may follow the value, and
// no object may carry a key twice (nlohmann would silently keep the last one).
Result<Json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  auto cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
          throw DuplicateKey{parsed.get<std::string>()};
        break;
      default: break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb);
  } catch (const DuplicateKey& d) {
    return err("duplicate field `" + d.key + "`");
  } catch (const Json::exception& e) {
    return err(e.what());
  }
}

std::string describe(const Json& v) { return Args::describe(v); }

// An optional string entry: absent or null is nothing; anything but a string is an error.
Result<std::optional<std::string>> optional_string(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return err("invalid type: " + describe(*it) + ", expected a string");
  return std::optional<std::string>{it->get<std::string>()};
}

std::vector<std::string> probe_args(const std::string& entries, const std::string& source) {
  return {"-v", "error", "-select_streams", "a:0", "-show_entries", entries, "-of", "json", source};
}

Result<ProbeEntries> run_probe(const Host& host, const std::string& entries, std::string_view stream_key,
                               const std::string& source) {
  auto out = run_tool("ffprobe", resolve_ffprobe_bin(host), probe_args(entries, source));
  if (!out) return std::move(out).take_error();
  auto parsed = parse_probe_output(out->out, stream_key);
  if (!parsed) return err("Failed to parse ffprobe output: " + parsed.error());
  return parsed;
}

// stat() of a path; nullopt when its metadata cannot be read.
std::optional<struct stat> stat_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

std::uint64_t completeness_threshold_ms(std::uint64_t source_ms) {
  return static_cast<std::uint64_t>(static_cast<double>(source_ms) * kCompletenessRatio);
}

void remove_quietly(const fs::path& p) { ::unlink(p.c_str()); }

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Hashes the file that ffmpeg writes as soon as ffmpeg has closed it. ffmpeg patches
// the WAV header last, so nothing can be hashed before that, but after closing the file
// the process still takes tens of milliseconds to end; the digest then runs meanwhile.
// The file is read through a descriptor of our own (the same file after the rename).
// No digest is kept when the file changed while it was read, and none is handed out
// when it changed afterwards; any failure here just means no digest.
class DigestOnClose {
 public:
  DigestOnClose(int fd, const fs::path& path)
      : fd_(fd), inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!inotify_ || !wake_ || ::inotify_add_watch(inotify_.get(), path.c_str(), IN_CLOSE_WRITE) < 0) return;
    thread_ = std::thread([this] { watch(); });
  }
  // The watcher is joined before the descriptors close.
  ~DigestOnClose() { cancel(); }
  DigestOnClose(const DigestOnClose&) = delete;
  DigestOnClose& operator=(const DigestOnClose&) = delete;

  // The writer ended without a result worth hashing: stop at once.
  void cancel() {
    cancelled_ = true;
    finish();
  }
  // The writer ended: the digest, when one was taken of the file as it is now and
  // `path` still names that file.
  std::optional<WavDigest> result(const fs::path& path) {
    finish();
    struct stat now {}, named {};
    if (!digest_ || ::fstat(fd_, &now) != 0 || !same_file_state(now, hashed_)) return std::nullopt;
    if (::stat(path.c_str(), &named) != 0 || !same_file_state(named, hashed_)) return std::nullopt;
    return WavDigest{*digest_, static_cast<std::uint64_t>(now.st_size)};
  }

 private:
  void finish() {
    if (wake_) {
      std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
  }
  void watch() {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (file_io::retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0) return;
      if (fds[0].revents & POLLIN) {
        alignas(inotify_event) char buf[4096];
        ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
        bool closed = false;
        for (ssize_t at = 0; n > 0 && at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          closed |= (e->mask & IN_CLOSE_WRITE) != 0;
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        if (closed) return hash();
      }
      if (fds[1].revents & POLLIN) return;
    }
  }
  void hash() {
    struct stat before {}, after {};
    if (::fstat(fd_, &before) != 0) return;
    sha256::Hasher hasher;
    std::vector<unsigned char> buf(256 * 1024);  // large reads: the read calls cost little beside the hash
    std::uint64_t at = 0;
    while (!cancelled_) {
      auto n = file_io::read_at(fd_, at, buf.data(), buf.size());
      if (!n) return;
      if (n.value() == 0) break;
      hasher.update(buf.data(), n.value());
      at += n.value();
    }
    if (cancelled_ || ::fstat(fd_, &after) != 0 || !same_file_state(before, after) ||
        at != static_cast<std::uint64_t>(after.st_size))
      return;
    hashed_ = after;
    digest_ = hasher.finish_hex();
  }

  int fd_;
  file_io::UniqueFd inotify_, wake_;
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
  struct stat hashed_ {};
  std::optional<std::string> digest_;
};

// The legacy path: re-encode the source's audio to AAC in a temporary ".m4a", then
// extract from that. The temporary file is removed whatever happens after it exists.
Status legacy_reencode_and_extract(const Host& host, const std::string& source, const std::string& codec,
                                   const std::string& wav_out) {
  fs::path tmp = fs::temp_directory_path() / ("tessaline-legacy-audio-" + codec + "-" + uuid_v4() + ".m4a");
  auto tmp_text = utf8::path_text(tmp);
  if (!tmp_text) return err("Temp path is not valid UTF-8");
  auto r = process::run(resolve_ffmpeg_bin(host.executable_path()),
                        {"-y", "-err_detect", "ignore_err", "-fflags", "+genpts+igndts", "-i", source, "-vn", "-c:a",
                         "aac", "-b:a", "192k", *tmp_text});
  if (!r) return err("ffmpeg not found: " + r.error());
  if (!r->success()) {
    remove_quietly(tmp);
    return err("Legacy audio re-encode failed (codec " + codec + "): " + utf8::lossy(r->err));
  }
  struct stat st {};
  if (::stat(tmp.c_str(), &st) != 0)
    return err("Legacy audio re-encode output missing (codec " + codec + "): " + errno_text(errno));
  if (st.st_size == 0) {
    remove_quietly(tmp);
    return err("Legacy audio re-encode produced empty output (codec " + codec + ")");
  }
  Status extracted = run_canonical_pcm_extract(host, *tmp_text, wav_out);
  remove_quietly(tmp);
  return extracted;
}

// The WAV's header read as the canonical form, with the checks that every reader of its
// samples applies (format chunk: PCM, mono, 16 kHz, 16-bit; a data chunk after it,
// holding all the bytes its size gives). The samples are not read.
Status check_canonical_wav(const fs::path& wav) {
  static const std::string kHeaderRead = "header read";
  Status read = vad::wav_io::read_wav_blocks(
      wav, [](std::uint64_t) -> Status { return err(kHeaderRead); },
      [](std::span<const std::int16_t>) -> Status { return ok(); }, vad::wav_io::DataExtent::AsTheHeaderSays);
  if (!read && read.error() == kHeaderRead) return ok();
  return read;
}

bool canonical_header_reads(const fs::path& wav) { return check_canonical_wav(wav).ok(); }

// ---- partial files -------------------------------------------------------------------
// ffmpeg writes an extraction to "<media>.wav.<uuid>.partial" beside the WAV. The
// extraction holds an exclusive advisory lock (flock) on that file for as long as it
// runs, also across processes; a partial file on which nobody holds the lock was left
// by an extraction that never finished (its process was killed) and can go.

constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::size_t kUuidLength = 36;

bool is_partial_of(std::string_view name, std::string_view wav_name) {
  if (name.size() != wav_name.size() + 1 + kUuidLength + kPartialSuffix.size()) return false;
  if (!name.starts_with(wav_name) || name[wav_name.size()] != '.' || !name.ends_with(kPartialSuffix)) return false;
  for (char c : name.substr(wav_name.size() + 1, kUuidLength))
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// True when `path` still names the file open at `fd`.
bool names_open_file(const fs::path& path, int fd) {
  struct stat named {}, open {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

// Removes the media item's partial files that no running extraction holds.
void remove_leftover_partials(const fs::path& wav) {
  const std::string wav_name = wav.filename().native();
  std::error_code ec;
  for (fs::directory_iterator it(wav.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_partial_of(path.filename().native(), wav_name)) continue;
    auto file = file_io::open_regular(path, file_io::Links::Refuse);
    if (!file) continue;
    if (::flock(file->fd.get(), LOCK_EX | LOCK_NB) == 0 && names_open_file(path, file->fd.get()))
      ::unlink(path.c_str());
  }
}

// A fresh partial file for an extraction, created and locked here before ffmpeg writes
// to it. `fd` is empty when it could not be made (ffmpeg then creates the file and
// reports what stops it).
struct ClaimedPartial {
  fs::path path;
  file_io::UniqueFd fd;
};
ClaimedPartial claim_partial(const fs::path& wav) {
  ClaimedPartial claimed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    claimed.path = wav;
    claimed.path += "." + uuid_v4() + std::string(kPartialSuffix);
    file_io::UniqueFd fd(file_io::retry_eintr(
        [&] { return ::open(claimed.path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); }));
    if (!fd) {
      if (errno == EEXIST) continue;
      return claimed;
    }
    const int locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    // A file system without such locks: the extraction runs without one. Another
    // extraction's clean-up may have taken the file between its creation and the lock;
    // then it is no longer under this name and a new one is made.
    if ((locked != 0 && errno != EWOULDBLOCK) || (locked == 0 && names_open_file(claimed.path, fd.get()))) {
      claimed.fd = std::move(fd);
      return claimed;
    }
  }
  return claimed;
}

// True when the sidecar exists and reads back as a record.
bool sidecar_readable(const fs::path& meta_path) {
  auto text = file_io::read_whole_file(meta_path, kMaxSidecarBytes);
  return text && parse_meta(*text).ok();
}

}  // namespace

bool is_legacy_codec(std::string_view codec) {
  for (auto c : kLegacyCodecs)
    if (c == codec) return true;
  return false;
}

// ---- record ------------------------------------------------------------------------

OrderedJson to_json(const CanonicalAudioMeta& m) {
  OrderedJson j;
  j["durationMs"] = m.duration_ms;
  j["syncOffsetMs"] = m.sync_offset_ms;
  j["sampleRate"] = m.sample_rate;
  j["channels"] = m.channels;
  return j;
}

std::string serialize_meta(const CanonicalAudioMeta& m) {
  // nlohmann writes a double as its shortest round-trip text and always with a
  // fraction or exponent (0.0, 500.0, 1e+21); integers plainly.
  return to_json(m).dump(2);
}

Result<CanonicalAudioMeta> parse_meta(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::move(parsed).take_error();
  const Json& j = parsed.value();

  static constexpr std::array<const char*, 4> kKeys = {"durationMs", "syncOffsetMs", "sampleRate", "channels"};
  std::array<const Json*, 4> values{};
  if (j.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = j.find(kKeys[i]);
      if (it == j.end()) return err(std::string("missing field `") + kKeys[i] + "`");
      values[i] = &*it;
    }
  } else if (j.is_array()) {
    if (j.size() != kKeys.size())
      return err("invalid length " + std::to_string(j.size()) + ", expected struct CanonicalAudioMeta with 4 elements");
    for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = &j[i];
  } else {
    return err("invalid type: " + describe(j) + ", expected struct CanonicalAudioMeta");
  }

  auto unsigned_value = [&](std::size_t i, std::uint64_t max, const char* expected) -> Result<std::uint64_t> {
    const Json& v = *values[i];
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
    return err("invalid value for `" + std::string(kKeys[i]) + "`: " + describe(v) + ", expected " + expected);
  };
  CanonicalAudioMeta m;
  auto d = unsigned_value(0, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!d) return std::move(d).take_error();
  m.duration_ms = d.value();
  const Json& s = *values[1];
  if (!s.is_number()) return err("invalid value for `syncOffsetMs`: " + describe(s) + ", expected f64");
  m.sync_offset_ms = s.get<double>();
  auto r = unsigned_value(2, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) return std::move(r).take_error();
  m.sample_rate = static_cast<std::uint32_t>(r.value());
  auto c = unsigned_value(3, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!c) return std::move(c).take_error();
  m.channels = static_cast<std::uint32_t>(c.value());
  return m;
}

// ---- ffprobe -----------------------------------------------------------------------

std::string resolve_ffprobe_bin(const Host& host) {
  fs::path ffmpeg{resolve_ffmpeg_bin(host.executable_path())};
  std::string name = ffmpeg.has_filename() ? utf8::lossy(ffmpeg.filename().native()) : std::string("ffmpeg");
  if (auto at = name.find("ffmpeg"); at != std::string::npos) name.replace(at, 6, "ffprobe");
  fs::path parent = ffmpeg.parent_path();
  if (!parent.empty()) {
    fs::path candidate = parent / name;
    if (stat_of(candidate)) return utf8::lossy(candidate.native());
  }
  return "ffprobe";
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::uint64_t seconds_to_ms_rounded(double seconds) {
  double ms = std::round(seconds * 1000.0);
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

namespace {

// One probe's entries from ffprobe's parsed output: the first stream's value of
// `stream_key` and, `with_format`, the container's duration. Every stream's value of
// that key must be a string or absent; other keys are not looked at.
Result<ProbeEntries> read_probe_entries(const Json& root, std::string_view stream_key, bool with_format) {
  if (!root.is_object()) return err("invalid type: " + describe(root) + ", expected struct Probe");
  ProbeEntries out;
  if (auto it = root.find("streams"); it != root.end()) {
    if (!it->is_array()) return err("invalid type: " + describe(*it) + ", expected a sequence");
    for (std::size_t i = 0; i < it->size(); ++i) {
      const Json& s = (*it)[i];
      if (!s.is_object()) return err("invalid type: " + describe(s) + ", expected struct Stream");
      auto v = optional_string(s, stream_key);
      if (!v) return std::move(v).take_error();
      if (i == 0) {
        out.has_stream = true;
        out.stream_value = std::move(v).value();
      }
    }
  }
  if (!with_format) return out;
  if (auto it = root.find("format"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return err("invalid type: " + describe(*it) + ", expected struct Format");
    auto v = optional_string(*it, "duration");
    if (!v) return std::move(v).take_error();
    out.format_duration = std::move(v).value();
  }
  return out;
}

// What each probe makes of its entries.
Result<std::string> codec_from(Result<ProbeEntries> p) {
  if (!p) return std::move(p).take_error();
  return p->stream_value.value_or("");
}

Result<std::uint64_t> duration_from(Result<ProbeEntries> p) {
  if (!p) return std::move(p).take_error();
  for (const auto* text : {&p->stream_value, &p->format_duration}) {
    if (!*text) continue;
    auto v = parse_decimal(**text);
    if (v && std::isfinite(*v) && *v > 0) return seconds_to_ms_rounded(*v);
  }
  return err("ffprobe returned no positive audio duration for source");
}

double start_from(const Result<ProbeEntries>& p) {
  if (!p || !p->stream_value) return 0.0;
  double v = parse_decimal(*p->stream_value).value_or(0.0);
  // A negative, unknown or infinite start is no offset (the sidecar must stay readable).
  if (!std::isfinite(v) || v < 0) return 0.0;
  return v * 1000.0;
}

}  // namespace

Result<ProbeEntries> parse_probe_output(std::string_view json, std::string_view stream_key) {
  auto parsed = parse_strict(json);
  if (!parsed) return std::move(parsed).take_error();
  return read_probe_entries(parsed.value(), stream_key, true);
}

Result<std::string> probe_source_audio_codec(const Host& host, const std::string& source) {
  return codec_from(run_probe(host, "stream=codec_name", "codec_name", source));
}

Result<std::uint64_t> probe_source_audio_duration_ms(const Host& host, const std::string& source) {
  return duration_from(run_probe(host, "stream=duration:format=duration", "duration", source));
}

double probe_source_audio_start_ms(const Host& host, const std::string& source) {
  return start_from(run_probe(host, "stream=start_time", "start_time", source));
}

SourceAudioProbes probe_source_audio(const Host& host, const std::string& source) {
  auto out = run_tool("ffprobe", resolve_ffprobe_bin(host), probe_args(std::string(kAllProbeEntries), source));
  std::optional<Result<Json>> parsed;
  if (out) parsed = parse_strict(out->out);
  // Each probe reads only its own entries, as it would from an output of its own.
  auto entries = [&](std::string_view key, bool with_format) -> Result<ProbeEntries> {
    if (!out) return err(out.error());
    if (!*parsed) return err("Failed to parse ffprobe output: " + parsed->error());
    auto e = read_probe_entries(parsed->value(), key, with_format);
    if (!e) return err("Failed to parse ffprobe output: " + e.error());
    return e;
  };
  return SourceAudioProbes{codec_from(entries("codec_name", false)), duration_from(entries("duration", true)),
                           start_from(entries("start_time", false))};
}

// ---- canonical WAV -----------------------------------------------------------------

Result<fs::path> canonical_audio_path(const Host& host, const std::string& user_id, std::string_view project_id,
                                      std::string_view media_id) {
  auto media = filesystem_layout::sanitize_id(media_id, "media_id");
  if (!media) return std::move(media).take_error();
  auto project = filesystem_layout::project_artifacts_dir(host, user_id, project_id);
  if (!project) return project;
  fs::path dir = project.value() / "audio";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("Failed to create audio dir: " + filesystem_layout::os_error(ec));
  return dir / (media.value() + ".wav");
}

fs::path canonical_audio_meta_path(const fs::path& wav_path) {
  std::string name = wav_path.has_filename() ? utf8::lossy(wav_path.filename().native()) : std::string();
  return wav_path.parent_path() / (name + ".meta.json");
}

Status run_canonical_pcm_extract(const Host& host, const std::string& input, const std::string& output,
                                 process::Cancellation* cancellation) {
  auto r = run_tool("ffmpeg", resolve_ffmpeg_bin(host.executable_path()),
                    {"-y", "-i", input, "-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-f", "wav", output},
                    cancellation);
  if (!r) return std::move(r).take_error();
  return ok();
}

Result<std::uint64_t> canonical_wav_duration_ms(const fs::path& wav_path) {
  struct stat st {};
  if (::stat(wav_path.c_str(), &st) != 0) return err("Failed to stat canonical WAV: " + errno_text(errno));
  // Only a regular file is measured: opening a FIFO would wait for a writer for good.
  auto opened = file_io::open_regular(wav_path);
  if (!opened) return err("Failed to open canonical WAV: " + opened.error());
  const auto file_len = opened->size();
  const int fd = opened->fd.get();

  unsigned char riff[12];
  if (auto r = file_io::read_exact_at(fd, 0, riff, sizeof riff); !r)
    return err("Failed to read RIFF header: " + r.error());
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return err("Not a valid WAV file");

  // The chunks one after another; each header is read where the one before ends.
  for (std::uint64_t at = sizeof riff;;) {
    unsigned char hdr[8];
    if (auto r = file_io::read_exact_at(fd, at, hdr, sizeof hdr); !r)
      return err("Failed to read chunk header: " + r.error());
    at += sizeof hdr;
    const std::uint32_t size = static_cast<std::uint32_t>(hdr[4]) | (static_cast<std::uint32_t>(hdr[5]) << 8) |
                               (static_cast<std::uint32_t>(hdr[6]) << 16) | (static_cast<std::uint32_t>(hdr[7]) << 24);
    if (std::memcmp(hdr, "data", 4) == 0) {
      const std::uint64_t left = file_len > at ? file_len - at : 0;
      return std::min<std::uint64_t>(size, left) / kBytesPerMs;
    }
    at += static_cast<std::uint64_t>(size) + (size & 1u);
  }
}

namespace {

Status write_meta_with_offset(const fs::path& wav_path, const fs::path& meta_path, double sync_offset_ms) {
  auto duration = canonical_wav_duration_ms(wav_path);
  if (!duration) return std::move(duration).take_error();
  CanonicalAudioMeta meta;
  meta.duration_ms = duration.value();
  meta.sync_offset_ms = sync_offset_ms;
  std::string text;
  try {
    text = serialize_meta(meta);
  } catch (const Json::exception& e) {
    return err(std::string("Failed to serialize canonical audio sidecar: ") + e.what());
  }
  // Through a temporary renamed over the target, so that a reader sees the old sidecar
  // or the new one, never a part. No fsync: after a crash a sidecar that does not read
  // back is rewritten from the WAV on the next reuse, whereas a sync here waits for the
  // journal to commit the freshly written WAV as well (tens of milliseconds on every
  // extraction).
  if (auto w = file_io::replace_file(meta_path, text, "", "", file_io::Durability::Unsynced); !w)
    return err("Failed to write canonical audio sidecar: " + w.error());
  return ok();
}

}  // namespace

Status write_canonical_audio_meta(const Host& host, const fs::path& wav_path, const fs::path& meta_path,
                                  const std::string& source) {
  // The WAV is measured first: a WAV that cannot be measured gets no sidecar and
  // costs no probe.
  if (auto d = canonical_wav_duration_ms(wav_path); !d) return std::move(d).take_error();
  return write_meta_with_offset(wav_path, meta_path, probe_source_audio_start_ms(host, source));
}

Result<fs::path> ensure_canonical_audio_wav(const Host& host, const std::string& user_id,
                                            std::string_view project_id, std::string_view media_id,
                                            const std::string& source) {
  auto r = ensure_canonical_audio_wav_probed(host, user_id, project_id, media_id, source);
  if (!r) return std::move(r).take_error();
  return std::move(r.value().path);
}

Result<EnsuredWav> ensure_canonical_audio_wav_probed(const Host& host, const std::string& user_id,
                                                     std::string_view project_id, std::string_view media_id,
                                                     const std::string& source, bool want_digest) {
  auto wav_r = canonical_audio_path(host, user_id, project_id, media_id);
  if (!wav_r) return std::move(wav_r).take_error();
  const fs::path wav = std::move(wav_r).value();
  const fs::path meta = canonical_audio_meta_path(wav);
  std::optional<Result<std::uint64_t>> src_probe;

  // Reuse tests, in order; any failing test leads to a fresh extraction.
  auto reusable = [&]() -> bool {
    if (!stat_of(wav)) return false;
    auto src = stat_of(fs::path(source));
    auto cur = stat_of(wav);
    if (!cur || !src) return false;
    if (earlier(cur->st_mtim, src->st_mtim)) return false;
    auto wav_ms = canonical_wav_duration_ms(wav);
    if (!wav_ms) return false;
    // A damaged header that still measures would be handed on, and fail every reader.
    if (!canonical_header_reads(wav)) return false;
    src_probe = probe_source_audio_duration_ms(host, source);
    const auto& src_ms = *src_probe;
    if (src_ms && src_ms.value() > 0 && wav_ms.value() < completeness_threshold_ms(src_ms.value())) return false;
    return true;
  };
  if (reusable()) {
    // A missing sidecar, or one that no longer reads back, is written afresh; a failed
    // write leaves the WAV usable.
    if (!sidecar_readable(meta)) (void)write_canonical_audio_meta(host, wav, meta, source);
    return EnsuredWav{wav, std::move(src_probe), std::nullopt};
  }

  auto wav_text = utf8::path_text(wav);
  if (!wav_text) return err("Audio path is not valid UTF-8");

  // ffmpeg writes beside the WAV under a unique name; only a successful run replaces
  // the WAV, so an interrupted or failed extraction never leaves a truncated file
  // under the canonical name. What interrupted extractions left is cleared first.
  remove_leftover_partials(wav);
  ClaimedPartial claimed = claim_partial(wav);
  const file_io::UniqueFd own = std::move(claimed.fd);
  const fs::path partial = std::move(claimed.path);
  auto partial_text = utf8::path_text(partial);
  if (!partial_text) return err("Audio path is not valid UTF-8");

  // The extraction starts while the source is probed: nearly every source needs the
  // plain one, and the probe then hides behind it. For the few legacy codecs it is
  // killed, and the re-encode path writes the same file again.
  // Asked for the digest: the watch on the partial file is in place before ffmpeg opens
  // it (ffmpeg truncates it and writes on), and it is read through the descriptor that
  // holds its lock.
  std::optional<DigestOnClose> digest;
  if (want_digest && own) digest.emplace(own.get(), partial);

  process::Cancellation speculative;
  auto plain = std::async(std::launch::async,
                          [&] { return run_canonical_pcm_extract(host, source, *partial_text, &speculative); });
  // One ffprobe run answers the codec, duration and start-time probes (a run costs
  // about half a second of processor time, taken from ffmpeg on a busy machine).
  SourceAudioProbes probes = probe_source_audio(host, source);
  const auto& codec = probes.codec;
  Status extracted = ok();
  if (codec && is_legacy_codec(codec.value())) {
    speculative.cancel();
    (void)plain.get();
    digest.reset();  // the killed run's close says nothing about the file to come
    extracted = legacy_reencode_and_extract(host, source, codec.value(), *partial_text);
  } else {
    extracted = plain.get();
  }
  auto src_ms = std::move(probes.duration_ms);
  const double sync_offset_ms = probes.start_ms;
  if (!extracted) {
    remove_quietly(partial);
    return std::move(extracted).take_error();
  }
  if (::rename(partial.c_str(), wav.c_str()) != 0) {
    std::string e = errno_text(errno);
    remove_quietly(partial);
    return err("Failed to finalize canonical WAV: " + e);
  }

  auto wav_ms = canonical_wav_duration_ms(wav);
  if (!wav_ms) return std::move(wav_ms).take_error();
  if (src_ms && src_ms.value() > 0 && wav_ms.value() < completeness_threshold_ms(src_ms.value())) {
    std::string hint;
    if (auto c = probe_source_audio_codec(host, source); c && !c.value().empty())
      hint = " Source audio codec '" + c.value() + "' may not be fully supported.";
    const std::uint64_t got = wav_ms.value(), want = src_ms.value();
    return err("Audio extraction was incomplete: got " + std::to_string(got) + " of " + std::to_string(want) +
               " ms (" + std::to_string(got * 100 / want) + "% of expected)." + hint +
               " Try re-encoding the source file (e.g. to MP4/AAC) before generating subtitles.");
  }
  (void)write_meta_with_offset(wav, meta, sync_offset_ms);
  std::optional<WavDigest> wav_digest;
  if (digest) wav_digest = digest->result(wav);
  return EnsuredWav{wav, std::move(src_ms), std::move(wav_digest)};
}

Result<CanonicalAudioMeta> read_canonical_audio_meta(const Host& host, const std::string& user_id,
                                                     std::string_view project_id, std::string_view media_id) {
  auto wav = canonical_audio_path(host, user_id, project_id, media_id);
  if (!wav) return std::move(wav).take_error();
  const fs::path meta = canonical_audio_meta_path(wav.value());
  if (!stat_of(meta)) return err("Canonical audio sidecar not found");
  // The sidecar describes the WAV beside it: a damaged one is not answered for.
  if (stat_of(wav.value()))
    if (auto whole = check_canonical_wav(wav.value()); !whole) return std::move(whole).take_error();
  auto text = file_io::read_whole_file(meta, kMaxSidecarBytes);
  if (!text) return err("Failed to read canonical audio sidecar: " + text.error());
  auto parsed = parse_meta(*text);
  if (!parsed) return err("Failed to parse canonical audio sidecar: " + parsed.error());
  return parsed;
}

}  // namespace tessaline::audio_extraction
