#include "audio/waveform.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <chrono>
#include <thread>
#include <utility>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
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
// Progress steps are handed to the writing thread in batches of this many (over eight
// minutes of audio, read in about a millisecond from the page cache: each wake-up of the
// thread costs the summing tens of microseconds), or sooner once this long has passed
// since the last batch, so that a slow read still shows its progress as it goes.
constexpr std::size_t kStepsPerPost = 512;
constexpr auto kPostInterval = std::chrono::milliseconds(50);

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

// The sum of s * s over signed 16-bit samples, exact. Per pair of samples the
// multiply-add gives at most 2 x 32768^2 = 2^31, exact as an unsigned 32-bit lane; the
// lanes are widened to 64 bits (even and odd lanes apart, into two sums, so that no add
// waits for the one before it).
std::uint64_t sum_of_squares(const std::int16_t* p, std::size_t n) {
  std::uint64_t total = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi64x(0xFFFFFFFF);
  __m128i even = _mm_setzero_si128(), odd = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i pairs = _mm_madd_epi16(v, v);
    even = _mm_add_epi64(even, _mm_and_si128(pairs, low));
    odd = _mm_add_epi64(odd, _mm_srli_epi64(pairs, 32));
  }
  alignas(16) std::uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(even, odd));
  total = lanes[0] + lanes[1];
#endif
  for (; i < n; ++i) total += static_cast<std::uint64_t>(std::int32_t{p[i]} * std::int32_t{p[i]});
  return total;
}

// The sums of `count` consecutive runs of `per` samples each.
void bucket_sums_plain(const std::int16_t* p, std::size_t count, std::size_t per, std::uint64_t* out) {
  for (std::size_t b = 0; b < count; ++b, p += per) out[b] = sum_of_squares(p, per);
}

#if defined(__x86_64__)
// The same sixteen samples at a time (a bucket holds a multiple of 16 samples).
__attribute__((target("avx2"))) void bucket_sums_avx2(const std::int16_t* p, std::size_t count, std::size_t per,
                                                      std::uint64_t* out) {
  const __m256i low = _mm256_set1_epi64x(0xFFFFFFFF);
  for (std::size_t b = 0; b < count; ++b, p += per) {
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 16 <= per; i += 16) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const __m256i pairs = _mm256_madd_epi16(v, v);
      even = _mm256_add_epi64(even, _mm256_and_si256(pairs, low));
      odd = _mm256_add_epi64(odd, _mm256_srli_epi64(pairs, 32));
    }
    const __m256i both = _mm256_add_epi64(even, odd);
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
    std::uint64_t total = static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) +
                          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
    for (; i < per; ++i) total += static_cast<std::uint64_t>(std::int32_t{p[i]} * std::int32_t{p[i]});
    out[b] = total;
  }
}
#endif

using BucketSums = void (*)(const std::int16_t*, std::size_t, std::size_t, std::uint64_t*);

BucketSums pick_bucket_sums() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return bucket_sums_avx2;
#endif
  return bucket_sums_plain;
}

const BucketSums bucket_sums = pick_bucket_sums();

// A bucket sum of stored samples as the float path has it: x = s / 32768, so each
// x * x = s * s / 2^30 is exact in a double, and so is every partial sum of a bucket
// (at most 3200 x 2^30 / 2^30 with 30 bits of fraction): the integer sum scaled is the
// float path's sum bit for bit.
double scaled(std::uint64_t int_sum) { return static_cast<double>(int_sum) * (1.0 / 1073741824.0); }

// bucket_byte of each integer sum of full buckets of `count` samples.
void bucket_bytes_plain(const std::uint64_t* sums, std::size_t n, std::uint32_t count, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = bucket_byte(scaled(sums[i]), count);
}

#if defined(__x86_64__)
// The same four at a time, with bucket_byte's own operations in the same order, each
// rounded as the scalar one is (IEEE division, square root and conversions; nothing is
// fused): the bytes are the same. A sum is below 2^42, so it becomes a double exactly
// by way of the bits of 2^52.
__attribute__((target("avx2"))) void bucket_bytes_avx2(const std::uint64_t* sums, std::size_t n, std::uint32_t count,
                                                       std::uint8_t* out) {
  const __m256i two52_bits = _mm256_set1_epi64x(0x4330000000000000);
  const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
  const __m256d scale = _mm256_set1_pd(1.0 / 1073741824.0);
  const __m256d divisor = _mm256_set1_pd(static_cast<double>(count));
  const __m128 four = _mm_set1_ps(4.0f), full = _mm_set1_ps(255.0f);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i));
    __m256d d = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(s, two52_bits)), two52);
    d = _mm256_sqrt_pd(_mm256_div_pd(_mm256_mul_pd(d, scale), divisor));
    __m128 v = _mm_mul_ps(_mm_mul_ps(_mm256_cvtpd_ps(d), four), full);
    v = _mm_min_ps(v, full);
    const __m128i b = _mm_cvttps_epi32(v);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(b, b), _mm_setzero_si128());
    const auto word = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
    std::memcpy(out + i, &word, 4);
  }
  for (; i < n; ++i) out[i] = bucket_byte(scaled(sums[i]), count);
}
#endif

using BucketBytes = void (*)(const std::uint64_t*, std::size_t, std::uint32_t, std::uint8_t*);

BucketBytes pick_bucket_bytes() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return bucket_bytes_avx2;
#endif
  return bucket_bytes_plain;
}

const BucketBytes bucket_bytes = pick_bucket_bytes();


// One progress step: the buckets written by then and the seconds of audio they cover.
struct Step {
  std::uint32_t buckets;
  double t;
};

// Where the progress steps are made: on a thread of its own, so that the file writes
// and events of one step overlap the summing of the next. In the order of the steps:
// the bucket bytes not yet written are appended, the header is rewritten with their
// count (a reader never sees a count beyond the bytes on disk), and the "generating"
// event is emitted. The first failure ends the steps; what it left on disk stays.
class StepWriter {
 public:
  StepWriter(Host* host, std::string_view media_id, int fd, std::uint16_t bucket_ms, const std::uint8_t* bytes)
      : host_(host), media_id_(media_id), fd_(fd), bucket_ms_(bucket_ms), bytes_(bytes) {}

  StepWriter(const StepWriter&) = delete;
  StepWriter& operator=(const StepWriter&) = delete;
  ~StepWriter() { join(); }

  // Hands over steps whose bucket bytes are in place (the buffer is never moved).
  void post(std::vector<Step>& steps) {
    if (steps.empty()) return;
    {
      std::lock_guard<std::mutex> l(mutex_);
      queue_.insert(queue_.end(), steps.begin(), steps.end());
    }
    steps.clear();
    if (thread_.joinable()) return wake_.notify_one();
    if (!in_line_) {
      try {
        thread_ = std::thread([this] { run(); });
        return;
      } catch (const std::system_error&) {
        in_line_ = true;  // no thread to be had: the steps are made here, as they come
      }
    }
    run();
  }

  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // Waits until every step posted is made (or one failed). Answers the first failure;
  // an exception of the event's host is thrown here.
  Status close() {
    join();
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    return error_ ? Status(err(*error_)) : ok();
  }

  // Bucket bytes written so far (valid once closed).
  std::uint32_t flushed() const { return flushed_; }

 private:
  void join() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> l(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // Makes the steps queued, then (on the thread) waits for more until closed.
  void run() {
    std::vector<Step> steps;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mutex_);
        if (!in_line_) wake_.wait(l, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty() || failed()) return;
        steps.swap(queue_);
      }
      if (!make(steps)) {
        failed_.store(true, std::memory_order_relaxed);
        return;
      }
      steps.clear();
    }
  }

  // The bytes of all the steps go out in one write; then each step's header and event
  // follow in order. Where the write stops short, the steps whose bytes all landed are
  // still made, then the write's failure ends them: what a write per step would leave.
  bool make(const std::vector<Step>& steps) {
    const std::uint32_t to = steps.back().buckets;
    std::optional<std::string> failure;
    std::uint32_t landed = flushed_;
    while (landed < to) {
      const ssize_t w = file_io::retry_eintr([&] { return ::write(fd_, bytes_ + landed, to - landed); });
      if (w < 0) {
        failure = "Failed to write bucket: " + errno_text(errno);
        break;
      }
      landed += static_cast<std::uint32_t>(w);
    }
    for (const Step& s : steps) {
      if (s.buckets > landed) {
        flushed_ = landed;
        error_ = std::move(failure);
        return false;
      }
      flushed_ = s.buckets;
      if (!announce(s)) return false;
    }
    flushed_ = landed;
    return true;
  }

  // The header that counts the step's buckets, then its event.
  bool announce(const Step& s) {
    if (auto h = waveform_format::rewrite_header(fd_, 0, bucket_ms_, s.buckets); !h) {
      error_ = h.error();
      return false;
    }
    if (!host_) return true;
    try {
      host_->emit("waveform_progress", payload(s.t));
    } catch (...) {
      thrown_ = std::current_exception();
      return false;
    }
    return true;
  }

  // The "generating" payload, as to_json(WaveformProgress) writes it: the media id's
  // text is made once, the number as the JSON writer gives it.
  std::string payload(double t) {
    if (prefix_.empty()) {
      prefix_ = "{\"mediaId\":" + OrderedJson(std::string(media_id_)).dump() + ",\"readyUntilSec\":";
    }
    std::array<char, 64> number{};
    char* end = nlohmann::detail::to_chars(number.data(), number.data() + number.size(), t);
    std::string out;
    out.reserve(prefix_.size() + 48);
    out.append(prefix_).append(number.data(), end).append(",\"status\":\"generating\"}");
    return out;
  }

  Host* host_;
  std::string_view media_id_;
  int fd_;
  std::uint16_t bucket_ms_;
  const std::uint8_t* bytes_;
  std::uint32_t flushed_ = 0;  // the writing thread's alone until it is joined
  std::string prefix_;
  std::optional<std::string> error_;
  std::exception_ptr thrown_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Step> queue_;
  bool closing_ = false;
  bool in_line_ = false;
  std::thread thread_;
};

// Samples in, bucket bytes out. The bytes of the whole recording are kept in one buffer
// sized for it; the steps made while a block of samples is summed go to the StepWriter
// at the block's end.
class BucketWriter {
 public:
  BucketWriter(Host* host, std::string_view media_id, std::uint16_t bucket_ms, std::uint32_t samples_per_bucket)
      : host_(host), media_id_(media_id), bucket_ms_(bucket_ms), per_bucket_(samples_per_bucket) {}

  // The file written (open for writing, at its start) and the number of samples to come.
  void attach(int fd, std::uint64_t samples) {
    fd_ = fd;
    bytes_.resize(static_cast<std::size_t>(samples / per_bucket_ + 1));
    steps_.emplace(host_, media_id_, fd_, bucket_ms_, bytes_.data());
  }

  Status start() { return waveform_format::write_header(fd_, 0, bucket_ms_, 0); }

  // Floats: x widened to double, then squared.
  Status add(std::span<const float> samples) {
    constexpr std::size_t kBlock = std::size_t(1) << 18;
    for (std::size_t at = 0; at < samples.size(); at += kBlock) {
      if (steps_->failed()) return stopped();
      const std::size_t n = std::min(kBlock, samples.size() - at);
      for (std::size_t k = at; k < at + n;) {
        const std::size_t take = std::min<std::size_t>(at + n - k, per_bucket_ - in_bucket_);
        for (std::size_t j = k; j < k + take; ++j) {
          const double x = samples[j];
          sum_ += x * x;
        }
        k += take;
        in_bucket_ += static_cast<std::uint32_t>(take);
        if (in_bucket_ == per_bucket_) {
          bytes_[written_] = bucket_byte(sum_, per_bucket_);
          advance(1);
        }
      }
      post_steps(n);
    }
    return ok();
  }

  // Stored samples: the full buckets of a block are summed in one pass, then turned
  // into bytes.
  Status add(std::span<const std::int16_t> samples) {
    if (steps_->failed()) return stopped();
    const std::int16_t* p = samples.data();
    std::size_t n = samples.size();
    const std::size_t count = n;
    if (in_bucket_ > 0) {
      const std::size_t take = std::min<std::size_t>(n, per_bucket_ - in_bucket_);
      int_sum_ += sum_of_squares(p, take);
      in_bucket_ += static_cast<std::uint32_t>(take);
      p += take;
      n -= take;
      if (in_bucket_ == per_bucket_) {
        bytes_[written_] = bucket_byte(scaled(int_sum_), per_bucket_);
        advance(1);
      }
    }
    const std::size_t full = n / per_bucket_;
    if (full > 0) {
      sums_.resize(std::max(sums_.size(), full));
      bucket_sums(p, full, per_bucket_, sums_.data());
      bucket_bytes(sums_.data(), full, per_bucket_, bytes_.data() + written_);
      advance(static_cast<std::uint32_t>(full));
      p += full * per_bucket_;
      n -= full * per_bucket_;
    }
    if (n > 0) {
      int_sum_ += sum_of_squares(p, n);
      in_bucket_ += static_cast<std::uint32_t>(n);
    }
    post_steps(count);
    return ok();
  }

  Result<GeneratedWaveform> finish(const fs::path& path) {
    steps_->post(pending_steps_);
    if (auto s = steps_->close(); !s) return std::move(s).take_error();
    if (auto w = write_bytes(steps_->flushed(), written_, "Failed to write bucket: "); !w) return std::move(w).take_error();
    if (in_bucket_ > 0) {
      bytes_[written_] = bucket_byte(sum_ + scaled(int_sum_), in_bucket_);
      if (auto w = write_bytes(written_, written_ + 1, "Failed to write final bucket: "); !w)
        return std::move(w).take_error();
      ++written_;
    }
    const auto duration_ms = static_cast<std::uint64_t>(static_cast<double>(seen_) / kSampleRateHz * 1000.0);
    if (auto h = waveform_format::rewrite_header(fd_, duration_ms, bucket_ms_, written_); !h)
      return std::move(h).take_error();
    return GeneratedWaveform{duration_ms, written_, path};
  }

  // Ends the steps after add() or the WAV's reading failed: the steps of the samples
  // read before are still made, and a failure of theirs comes first (the samples after
  // it are not read).
  Status abandon(Status cause) {
    steps_->post(pending_steps_);
    if (auto s = steps_->close(); !s) return s;
    return cause;
  }

 private:
  static Status stopped() { return err("stopped after a failed progress step"); }

  // Counts `buckets` more complete buckets, whose bytes are in place, and notes the
  // progress steps among them.
  void advance(std::uint32_t buckets) {
    sum_ = 0.0;
    int_sum_ = 0;
    in_bucket_ = 0;
    const std::uint64_t end = std::uint64_t{written_} + buckets;
    while (next_step_ <= end) {
      t_last_ = time_at(next_step_);
      pending_steps_.push_back({static_cast<std::uint32_t>(next_step_), t_last_});
      next_step_ = step_after(next_step_);
    }
    written_ = static_cast<std::uint32_t>(end);
  }

  // Seconds of audio at the end of bucket `w`: every bucket before the last is full, so
  // the samples seen by then are w buckets' samples.
  double time_at(std::uint64_t w) const { return static_cast<double>(w * per_bucket_) / kSampleRateHz; }

  // The first bucket after `w` whose end is a progress step: where t - t_last reaches
  // the interval. That difference only grows with the bucket, so the bucket is found
  // from an estimate by a step or two either way.
  std::uint64_t step_after(std::uint64_t w) const {
    const auto due = [&](std::uint64_t v) { return time_at(v) - t_last_ >= kProgressIntervalSec; };
    std::uint64_t v = w + std::max<std::uint64_t>(1, static_cast<std::uint64_t>(kSampleRateHz) / per_bucket_);
    while (v > w + 1 && due(v - 1)) --v;
    while (!due(v)) ++v;
    return v;
  }

  // The steps go over in batches: waking the writing thread costs more than a step.
  void post_steps(std::size_t samples) {
    seen_ += samples;
    if (pending_steps_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (pending_steps_.size() < kStepsPerPost && now - last_post_ < kPostInterval) return;
    steps_->post(pending_steps_);
    last_post_ = now;
  }

  Status write_bytes(std::uint32_t from, std::uint32_t to, const char* what) {
    return write_all(fd_, bytes_.data() + from, to - from, what);
  }

  Host* host_;
  std::string_view media_id_;
  int fd_ = -1;
  std::uint16_t bucket_ms_;
  std::uint32_t per_bucket_;
  std::vector<std::uint8_t> bytes_;
  std::vector<Step> pending_steps_;
  std::vector<std::uint64_t> sums_;  // of the full buckets of one block
  std::optional<StepWriter> steps_;
  double sum_ = 0.0;
  std::uint64_t int_sum_ = 0;
  std::uint32_t in_bucket_ = 0;
  std::uint32_t written_ = 0;
  std::uint64_t seen_ = 0;
  std::chrono::steady_clock::time_point last_post_ = std::chrono::steady_clock::now();
  double t_last_ = 0.0;
  std::uint64_t next_step_ = step_after(0);
};

// The waveform file is written as the other stored files are: into an exclusively
// created temporary beside it (nothing at the path is opened, so a link there is never
// written through), which replaces whatever is at the path as soon as its first header
// is written. Readers then see the file grow, as before; a later generation starts a
// file of its own, and the one it replaces is unlinked, not overwritten.
Result<file_io::Temporary> start_waveform_file(BucketWriter& writer, const fs::path& path, std::uint64_t samples) {
  auto tmp = file_io::Temporary::create(path);
  if (!tmp) return err("Failed to create waveform file: " + tmp.error());
  writer.attach(tmp->fd(), samples);
  if (auto h = writer.start(); !h) return std::move(h).take_error();
  if (auto r = tmp->rename_over_target(); !r) return err("Failed to create waveform file: " + r.error());
  return tmp;
}

}  // namespace

Result<GeneratedWaveform> write_waveform(Host* host, std::string_view media_id, std::span<const float> samples,
                                         const fs::path& path, std::uint16_t bucket_ms,
                                         std::uint32_t samples_per_bucket) {
  std::optional<file_io::Temporary> file;  // outlives the writer, whose steps write to it
  BucketWriter writer(host, media_id, bucket_ms, samples_per_bucket);
  auto started = start_waveform_file(writer, path, samples.size());
  if (!started) return std::move(started).take_error();
  file.emplace(std::move(started).value());
  if (auto a = writer.add(samples); !a) {
    if (auto s = writer.abandon(std::move(a)); !s) return std::move(s).take_error();
  }
  return writer.finish(path);
}

Result<GeneratedWaveform> write_waveform_from_wav(Host* host, std::string_view media_id, const fs::path& wav,
                                                  const fs::path& path, std::uint16_t bucket_ms,
                                                  std::uint32_t samples_per_bucket) {
  // The samples go straight from the file's pages into the buckets, a block at a time
  // (the canonical WAV is only replaced by a rename, so its mapping stays whole); the
  // waveform file is created once the WAV's header has passed its checks.
  std::optional<file_io::Temporary> file;  // outlives the writer, whose steps write to it
  BucketWriter writer(host, media_id, bucket_ms, samples_per_bucket);
  auto read = vad::wav_io::read_wav_mapped_blocks(
      wav,
      [&](std::uint64_t count) -> Status {
        auto started = start_waveform_file(writer, path, count);
        if (!started) return std::move(started).take_error();
        file.emplace(std::move(started).value());
        return ok();
      },
      [&](std::span<const std::int16_t> block) { return writer.add(block); },
      vad::wav_io::DataExtent::AsTheHeaderSays);
  if (!read) {
    if (!file) return std::move(read).take_error();
    if (auto s = writer.abandon(std::move(read)); !s) return std::move(s).take_error();
  }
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
