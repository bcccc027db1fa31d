#include "audio/waveform.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/audio_extraction.hpp"
#include "filesystem_layout.hpp"
#include "lib/core.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"
#include "audio/wav_io.hpp"
#include "audio/waveform_format.hpp"

namespace tessaline::waveform {

namespace {

constexpr double kSampleRateHz = 16000.0;
constexpr double kProgressIntervalSec = 1.0;  // header rewrite + event about once per second of audio

using file_io::errno_text;

Status write_all(int fd, const std::uint8_t* p, std::size_t n, const char* what) {
  if (auto w = file_io::write_all(fd, p, n); !w) return err(what + w.error());
  return ok();
}

void emit_progress(Host* host, std::string_view media_id, double ready_until_sec, const char* status) {
  if (!host) return;
  WaveformProgress p{std::string(media_id), ready_until_sec, status};
  host->emit("waveform_progress", to_json(p).dump());
}

// A double to u32 with saturation; NaN and negatives become 0.
std::uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

OrderedJson to_json(const WaveformProgress& p) {
  OrderedJson j;
  j["mediaId"] = p.media_id;
  j["readyUntilSec"] = p.ready_until_sec;
  j["status"] = p.status;
  return j;
}

std::uint16_t effective_bucket_ms(std::optional<std::uint16_t> requested) {
  if (!requested) return kDefaultBucketMs;
  return std::clamp(*requested, kMinBucketMs, kMaxBucketMs);
}

std::uint8_t bucket_byte(double sum_of_squares, std::uint32_t count) {
  double rms = std::sqrt(sum_of_squares / static_cast<double>(count));
  float v = static_cast<float>(rms) * 4.0f * 255.0f;
  v = std::min(v, 255.0f);
  return static_cast<std::uint8_t>(v);
}

Result<fs::path> waveform_path(const Host& host, const std::string& user_id, std::string_view project_id,
                               std::string_view media_id) {
  auto dir = filesystem_layout::project_waveforms_dir(host, user_id, project_id);
  if (!dir) return dir;
  auto media = filesystem_layout::sanitize_id(media_id, "media_id");
  if (!media) return std::move(media).take_error();
  return dir.value() / (media.value() + ".tlwv");
}

namespace {

// The sum of s * s over signed 16-bit samples, exact. Per pair of samples the SSE2
// multiply-add gives at most 2 x 32768^2 = 2^31, exact as an unsigned 32-bit lane.
std::uint64_t sum_of_squares(const std::int16_t* p, std::size_t n) {
  std::uint64_t total = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;  // two 64-bit lanes
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i pairs = _mm_madd_epi16(v, v);
    acc = _mm_add_epi64(acc, _mm_unpacklo_epi32(pairs, zero));
    acc = _mm_add_epi64(acc, _mm_unpackhi_epi32(pairs, zero));
  }
  alignas(16) std::uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  total = lanes[0] + lanes[1];
#endif
  for (; i < n; ++i) total += static_cast<std::uint64_t>(std::int32_t{p[i]} * std::int32_t{p[i]});
  return total;
}

// Samples in, bucket bytes out: the buckets of one progress step are appended before
// the header that counts them is rewritten, so a reader never sees a count beyond the
// bytes on disk.
class BucketWriter {
 public:
  BucketWriter(Host* host, std::string_view media_id, std::uint16_t bucket_ms, std::uint32_t samples_per_bucket)
      : host_(host), media_id_(media_id), bucket_ms_(bucket_ms), per_bucket_(samples_per_bucket) {
    pending_.reserve(static_cast<std::size_t>(kProgressIntervalSec * kSampleRateHz / per_bucket_) + 2);
  }

  // The file written (open for writing, at its start).
  void attach(int fd) { fd_ = fd; }

  Status start() { return waveform_format::write_header(fd_, 0, bucket_ms_, 0); }

  // Floats: x widened to double, then squared.
  Status add(std::span<const float> samples) {
    return walk(samples.size(), [&](std::size_t from, std::size_t n) {
      for (std::size_t k = from; k < from + n; ++k) {
        const double x = samples[k];
        sum_ += x * x;
      }
    });
  }

  // Stored samples: x = s / 32768. Each x * x = s * s / 2^30 is exact in a double, and so
  // is every partial sum of a bucket (at most 3200 x 2^30 / 2^30 with 30 bits of
  // fraction), so the integer sum scaled at the end is the float path's sum bit for bit.
  Status add(std::span<const std::int16_t> samples) {
    return walk(samples.size(), [&](std::size_t from, std::size_t n) { int_sum_ += sum_of_squares(samples.data() + from, n); });
  }

  Result<GeneratedWaveform> finish(const fs::path& path) {
    if (auto w = flush(); !w) return std::move(w).take_error();
    if (in_bucket_ > 0) {
      const std::uint8_t last = bucket_byte(bucket_sum(), in_bucket_);
      if (auto w = write_all(fd_, &last, 1, "Failed to write final bucket: "); !w) return std::move(w).take_error();
      ++written_;
    }
    const auto duration_ms = static_cast<std::uint64_t>(static_cast<double>(seen_) / kSampleRateHz * 1000.0);
    if (auto h = waveform_format::rewrite_header(fd_, duration_ms, bucket_ms_, written_); !h)
      return std::move(h).take_error();
    return GeneratedWaveform{duration_ms, written_, path};
  }

 private:
  double bucket_sum() const { return sum_ + static_cast<double>(int_sum_) * (1.0 / 1073741824.0); }

  Status flush() {
    auto w = write_all(fd_, pending_.data(), pending_.size(), "Failed to write bucket: ");
    pending_.clear();
    return w;
  }

  // Feeds `count` samples through `accumulate(from, n)`, bucket by bucket.
  template <class Accumulate>
  Status walk(std::size_t count, Accumulate&& accumulate) {
    std::size_t at = 0;
    while (at < count) {
      const std::size_t n = std::min<std::size_t>(count - at, per_bucket_ - in_bucket_);
      accumulate(at, n);
      at += n;
      seen_ += n;
      in_bucket_ += static_cast<std::uint32_t>(n);
      if (in_bucket_ < per_bucket_) break;
      pending_.push_back(bucket_byte(bucket_sum(), per_bucket_));
      ++written_;
      sum_ = 0.0;
      int_sum_ = 0;
      in_bucket_ = 0;
      const double t = static_cast<double>(seen_) / kSampleRateHz;
      if (t - t_last_ >= kProgressIntervalSec) {
        if (auto w = flush(); !w) return w;
        if (auto h = waveform_format::rewrite_header(fd_, 0, bucket_ms_, written_); !h) return h;
        emit_progress(host_, media_id_, t, "generating");
        t_last_ = t;
      }
    }
    return ok();
  }

  Host* host_;
  std::string_view media_id_;
  int fd_ = -1;
  std::uint16_t bucket_ms_;
  std::uint32_t per_bucket_;
  std::vector<std::uint8_t> pending_;
  double sum_ = 0.0;
  std::uint64_t int_sum_ = 0;
  std::uint32_t in_bucket_ = 0;
  std::uint32_t written_ = 0;
  std::uint64_t seen_ = 0;
  double t_last_ = 0.0;
};

// The waveform file is written as the other stored files are: into an exclusively
// created temporary beside it (nothing at the path is opened, so a link there is never
// written through), which replaces whatever is at the path as soon as its first header
// is written. Readers then see the file grow, as before; a later generation starts a
// file of its own, and the one it replaces is unlinked, not overwritten.
Result<file_io::Temporary> start_waveform_file(BucketWriter& writer, const fs::path& path) {
  auto tmp = file_io::Temporary::create(path);
  if (!tmp) return err("Failed to create waveform file: " + tmp.error());
  writer.attach(tmp->fd());
  if (auto h = writer.start(); !h) return std::move(h).take_error();
  if (auto r = tmp->rename_over_target(); !r) return err("Failed to create waveform file: " + r.error());
  return tmp;
}

}  // namespace

Result<GeneratedWaveform> write_waveform(Host* host, std::string_view media_id, std::span<const float> samples,
                                         const fs::path& path, std::uint16_t bucket_ms,
                                         std::uint32_t samples_per_bucket) {
  BucketWriter writer(host, media_id, bucket_ms, samples_per_bucket);
  auto file = start_waveform_file(writer, path);
  if (!file) return std::move(file).take_error();
  if (auto a = writer.add(samples); !a) return std::move(a).take_error();
  return writer.finish(path);
}

Result<GeneratedWaveform> write_waveform_from_wav(Host* host, std::string_view media_id, const fs::path& wav,
                                                  const fs::path& path, std::uint16_t bucket_ms,
                                                  std::uint32_t samples_per_bucket) {
  // The samples go straight from the file into the buckets, a block at a time; the
  // waveform file is created once the WAV's header has passed its checks.
  BucketWriter writer(host, media_id, bucket_ms, samples_per_bucket);
  std::optional<file_io::Temporary> file;
  auto read = vad::wav_io::read_wav_blocks(
      wav,
      [&](std::uint64_t) -> Status {
        auto started = start_waveform_file(writer, path);
        if (!started) return std::move(started).take_error();
        file.emplace(std::move(started).value());
        return ok();
      },
      [&](std::span<const std::int16_t> block) { return writer.add(block); },
      vad::wav_io::DataExtent::AsTheHeaderSays);
  if (!read) return std::move(read).take_error();
  return writer.finish(path);
}

Result<GeneratedWaveform> generate_waveform_inner(Host& host, const std::string& user_id, std::string_view project_id,
                                                  std::string_view media_id, const std::string& source,
                                                  const fs::path& path, std::uint16_t bucket_ms,
                                                  std::uint32_t samples_per_bucket) {
  auto wav = audio_extraction::ensure_canonical_audio_wav(host, user_id, project_id, media_id, source);
  if (!wav) return std::move(wav).take_error();
  return write_waveform_from_wav(&host, media_id, wav.value(), path, bucket_ms, samples_per_bucket);
}

Result<std::vector<std::uint8_t>> read_window(const fs::path& path, double start_sec, double end_sec) {
  std::vector<std::uint8_t> none;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // No file yet is an empty window; a name no file can have is an error.
    if (errno == ENAMETOOLONG) return err("Failed to open waveform file: " + errno_text(errno));
    return none;
  }
  auto opened = file_io::open_regular(path);
  if (!opened) return err("Failed to open waveform file: " + opened.error());
  const int fd = opened->fd.get();
  auto h = waveform_format::read_header(fd);
  if (!h) return std::move(h).take_error();
  // The bucket bytes present: a header may claim more than the file holds (a damaged
  // file), and the window never reaches past them.
  struct stat now {};
  if (::fstat(fd, &now) != 0) return err("Failed to get file metadata: " + errno_text(errno));
  const auto len = static_cast<std::uint64_t>(now.st_size);
  const std::uint64_t body = len > waveform_format::kHeaderSize ? len - waveform_format::kHeaderSize : 0;
  const auto present = static_cast<std::uint32_t>(std::min<std::uint64_t>(body, std::numeric_limits<std::uint32_t>::max()));
  // Before the first progress step the header counts 0: every byte written so far.
  const std::uint32_t count = h->bucket_count == 0 ? present : std::min(h->bucket_count, present);
  // A bucket size of 0 is never written; such a file has no time axis to cut.
  if (count == 0 || h->bucket_ms == 0) return none;
  const double bucket_seconds = h->bucket_ms / 1000.0;
  const std::uint32_t first = saturate_u32(std::floor(start_sec / bucket_seconds));
  const std::uint32_t last = saturate_u32(std::ceil(end_sec / bucket_seconds));
  const std::uint32_t end = std::min(count, last);
  if (end <= first) return none;
  if (end - first > kMaxWindowBytes)
    return err("Failed to read waveform data: the window is " + std::to_string(end - first) +
               " bytes, above the limit of " + file_io::describe_limit(kMaxWindowBytes));
  // The whole window is read, over as many reads as it takes (one read stops at about
  // 2 GiB); fewer bytes only when the file has become shorter meanwhile.
  std::vector<std::uint8_t> out(end - first);
  auto got = file_io::read_at(fd, waveform_format::kHeaderSize + first, out.data(), out.size());
  if (!got) return err("Failed to read waveform data: " + got.error());
  out.resize(got.value());
  return out;
}

void register_commands(CommandRegistry& r) {
  r.add("generate_waveform", [](CommandContext& ctx) {
    auto project = ctx.args().required<std::string>("projectId");
    auto media = ctx.args().required<std::string>("mediaId");
    auto file = ctx.args().path("filePath");
    auto requested = ctx.args().optional<std::uint16_t>("bucketMs");
    std::string user = ctx.user_id();
    unwrap(filesystem_layout::sanitize_id(project, "project_id"));
    unwrap(filesystem_layout::sanitize_id(media, "media_id"));
    fs::path canonical = unwrap(filesystem_layout::canonicalize_source_path(file));
    auto source = utf8::path_text(canonical);
    if (!source) throw CommandError("File path is not valid UTF-8");
    const std::uint16_t bucket_ms = effective_bucket_ms(requested);
    Host& host = ctx.host();
    fs::path path = unwrap(waveform_path(host, user, project, media));
    // The answer is the path as text; refuse a path the front-end could not use.
    auto path_text = utf8::path_text(path);
    if (!path_text) throw CommandError("Waveform path is not valid UTF-8");

    std::uint64_t duration_ms = 0;
    if (waveform_format::is_existing_waveform_valid(path, bucket_ms)) {
      auto opened = file_io::open_regular(path);
      if (!opened) throw CommandError("Failed to open existing waveform: " + opened.error());
      duration_ms = unwrap(waveform_format::read_header(opened->fd.get())).duration_ms;
    } else {
      auto made = ctx.blocking("Waveform", [&] {
        return unwrap(generate_waveform_inner(host, user, project, media, *source, path, bucket_ms,
                                              kSamplesPerMs * bucket_ms));
      });
      duration_ms = made.duration_ms;
    }
    emit_progress(&host, media, static_cast<double>(duration_ms) / 1000.0, "ready");
    return Reply::json(OrderedJson(*path_text));
  });

  r.add("read_waveform_window", [](CommandContext& ctx) {
    auto project = ctx.args().required<std::string>("projectId");
    auto media = ctx.args().required<std::string>("mediaId");
    auto start = ctx.args().required<double>("startTime");
    auto end = ctx.args().required<double>("endTime");
    std::string user = ctx.user_id();
    unwrap(filesystem_layout::sanitize_id(project, "project_id"));
    unwrap(filesystem_layout::sanitize_id(media, "media_id"));
    fs::path path = unwrap(waveform_path(ctx.host(), user, project, media));
    return Reply::raw(unwrap(read_window(path, start, end)));
  });

  r.add("delete_waveform", [](CommandContext& ctx) {
    auto project = ctx.args().required<std::string>("projectId");
    auto media = ctx.args().required<std::string>("mediaId");
    std::string user = ctx.user_id();
    unwrap(filesystem_layout::sanitize_id(project, "project_id"));
    unwrap(filesystem_layout::sanitize_id(media, "media_id"));
    fs::path path = unwrap(waveform_path(ctx.host(), user, project, media));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENAMETOOLONG) throw CommandError("Failed to delete waveform file: " + errno_text(errno));
      return Reply::null();
    }
    if (::unlink(path.c_str()) != 0) throw CommandError("Failed to delete waveform file: " + errno_text(errno));
    return Reply::null();
  });
}

}  // namespace tessaline::waveform
