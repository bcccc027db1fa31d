// Reference for the waveform comparison tests: the generator as it was before it
// handed its progress steps to a second thread, kept word for word (one thread, every
// bucket summed as it completes, the steps written and announced in line). The tests
// run it beside waveform::write_waveform_from_wav on the same inputs and compare the
// files, events and errors byte for byte. Not used by the application.
#pragma once
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/wav_io.hpp"
#include "audio/waveform.hpp"
#include "audio/waveform_format.hpp"
#include "util/file_io.hpp"

namespace tessaline::waveform_previous {

namespace fs = std::filesystem;
using waveform::GeneratedWaveform;

namespace detail {

constexpr double kSampleRateHz = 16000.0;
constexpr double kProgressIntervalSec = 1.0;

inline Status write_all(int fd, const std::uint8_t* p, std::size_t n, const char* what) {
  if (auto w = file_io::write_all(fd, p, n); !w) return err(what + w.error());
  return ok();
}

// A null host means nobody listens, so the step is dropped without an error and generation goes
// on.
inline void emit_progress(Host* host, std::string_view media_id, double ready_until_sec, const char* status) {
  if (!host) return;
  waveform::WaveformProgress p{std::string(media_id), ready_until_sec, status};
  host->emit("waveform_progress", waveform::to_json(p).dump());
}

// Maps a bucket's RMS to one byte at four times full scale, truncated: an RMS of 0.2 gives 0.2 * 4
// * 255 = 204, and 0.25 or more is held at 255. The cap must come before the cast, since a float
// outside the byte's range has no defined conversion. The count must not be zero.
inline std::uint8_t bucket_byte(double sum_of_squares, std::uint32_t count) {
  double rms = std::sqrt(sum_of_squares / static_cast<double>(count));
  float v = static_cast<float>(rms) * 4.0f * 255.0f;
  v = std::min(v, 255.0f);
  return static_cast<std::uint8_t>(v);
}

// Sums exactly in integers, so the result does not depend on how a bucket is split between calls.
// Each 32-bit lane holds two squares; two samples of -32768 give 2^31, which is negative as a
// signed value, so the lanes are widened with zeros rather than by sign. The scalar loop takes the
// last n % 8 samples, or all of them without SSE2.
inline std::uint64_t sum_of_squares(const std::int16_t* p, std::size_t n) {
  std::uint64_t total = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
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

// Carries a partly filled bucket from one add call to the next, so blocks may end anywhere. The
// order is attach, start, any number of adds, then finish. It keeps only a view of the media id
// and a bare descriptor, so the owners of both must outlive its use.
class BucketWriter {
 public:
  BucketWriter(Host* host, std::string_view media_id, std::uint16_t bucket_ms, std::uint32_t samples_per_bucket)
      : host_(host), media_id_(media_id), bucket_ms_(bucket_ms), per_bucket_(samples_per_bucket) {
    // Room for one progress step plus two buckets: 800 samples per bucket gives 20 + 2. The bucket
    // size must not be zero.
    pending_.reserve(static_cast<std::size_t>(kProgressIntervalSec * kSampleRateHz / per_bucket_) + 2);
  }

  void attach(int fd) { fd_ = fd; }

  // Duration and count stay zero until there is something to report. The zero duration also marks
  // the file as unfinished, so it is not reused as a valid waveform.
  Status start() { return waveform_format::write_header(fd_, 0, bucket_ms_, 0); }

  Status add(std::span<const float> samples) {
    return walk(samples.size(), [&](std::size_t from, std::size_t n) {
      for (std::size_t k = from; k < from + n; ++k) {
        const double x = samples[k];
        sum_ += x * x;
      }
    });
  }

  Status add(std::span<const std::int16_t> samples) {
    return walk(samples.size(),
                [&](std::size_t from, std::size_t n) { int_sum_ += sum_of_squares(samples.data() + from, n); });
  }

  // The pending whole buckets must go out before the partial one, or the bytes would be out of
  // order. The duration is truncated: 1000 samples are 62.5 ms and give 62, with two buckets of
  // 800 samples. Only this last header carries a non-zero duration.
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
  // The factor is 1 / 2^30, the square of 1 / 32768, which brings integer squares to the scale of
  // the float samples.
  double bucket_sum() const { return sum_ + static_cast<double>(int_sum_) * (1.0 / 1073741824.0); }

  Status flush() {
    auto w = write_all(fd_, pending_.data(), pending_.size(), "Failed to write bucket: ");
    pending_.clear();
    return w;
  }

  template <class Accumulate>
  Status walk(std::size_t count, Accumulate&& accumulate) {
    std::size_t at = 0;
    while (at < count) {
      // Takes what is left of the input or what the bucket still lacks, whichever is less, so no
      // run crosses a bucket boundary.
      const std::size_t n = std::min<std::size_t>(count - at, per_bucket_ - in_bucket_);
      accumulate(at, n);
      at += n;
      seen_ += n;
      in_bucket_ += static_cast<std::uint32_t>(n);
      // The input ran out inside a bucket; its sums stay in the members for the next add or for
      // finish.
      if (in_bucket_ < per_bucket_) break;
      pending_.push_back(bucket_byte(bucket_sum(), per_bucket_));
      ++written_;
      sum_ = 0.0;
      int_sum_ = 0;
      in_bucket_ = 0;
      const double t = static_cast<double>(seen_) / kSampleRateHz;
      // Checked only at bucket ends, so a step can run past one second: 30 ms buckets report at
      // 1.02, then 2.04.
      if (t - t_last_ >= kProgressIntervalSec) {
        // Bytes first, then the count in the header, then the event, so neither the header nor a
        // listener is told of buckets not yet written.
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

// The header is written before the rename, so the target path never shows a file without one. The
// descriptor still refers to the same file afterwards, and later buckets appear under the final
// name. The caller keeps the returned object while the writer uses its descriptor.
inline Result<file_io::Temporary> start_waveform_file(BucketWriter& writer, const fs::path& path) {
  auto tmp = file_io::Temporary::create(path);
  if (!tmp) return err("Failed to create waveform file: " + tmp.error());
  writer.attach(tmp->fd());
  if (auto h = writer.start(); !h) return std::move(h).take_error();
  if (auto r = tmp->rename_over_target(); !r) return err("Failed to create waveform file: " + r.error());
  return tmp;
}

}  // namespace detail

inline Result<GeneratedWaveform> write_waveform(Host* host, std::string_view media_id, std::span<const float> samples,
                                                const fs::path& path, std::uint16_t bucket_ms,
                                                std::uint32_t samples_per_bucket) {
  detail::BucketWriter writer(host, media_id, bucket_ms, samples_per_bucket);
  auto file = detail::start_waveform_file(writer, path);
  if (!file) return std::move(file).take_error();
  if (auto a = writer.add(samples); !a) return std::move(a).take_error();
  return writer.finish(path);
}

inline Result<GeneratedWaveform> write_waveform_from_wav(Host* host, std::string_view media_id, const fs::path& wav,
                                                         const fs::path& path, std::uint16_t bucket_ms,
                                                         std::uint32_t samples_per_bucket) {
  detail::BucketWriter writer(host, media_id, bucket_ms, samples_per_bucket);
  std::optional<file_io::Temporary> file;
  // The output is created in the first callback, so input the reader rejects before calling it
  // leaves no waveform file. The optional keeps the file object alive beyond that callback, for
  // the blocks and for finish.
  auto read = vad::wav_io::read_wav_blocks(
      wav,
      [&](std::uint64_t) -> Status {
        auto started = detail::start_waveform_file(writer, path);
        if (!started) return std::move(started).take_error();
        file.emplace(std::move(started).value());
        return ok();
      },
      [&](std::span<const std::int16_t> block) { return writer.add(block); });
  if (!read) return std::move(read).take_error();
  return writer.finish(path);
}

}  // namespace tessaline::waveform_previous
