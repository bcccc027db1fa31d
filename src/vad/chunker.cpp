#include "vad/chunker.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "filesystem_layout.hpp"
#include "subtitle_engine/audio_preparation.hpp"
#include "util/utf8.hpp"
#include "vad/wav_io.hpp"

namespace tessaline::vad::chunker {

namespace fs = std::filesystem;

OrderedJson to_json(const AudioChunkInfo& c) {
  OrderedJson j = OrderedJson::object();
  j["index"] = c.index;
  j["filePath"] = c.file_path;
  j["sha256"] = c.sha256;
  j["durationMs"] = c.duration_ms;
  j["startOffsetMs"] = c.start_offset_ms;
  j["sizeBytes"] = c.size_bytes;
  return j;
}

OrderedJson to_json(const VadChunkResult& r) {
  OrderedJson chunks = OrderedJson::array();
  for (const auto& c : r.chunks) chunks.push_back(to_json(c));
  OrderedJson j = OrderedJson::object();
  j["chunks"] = std::move(chunks);
  j["totalSpeechDurationMs"] = r.total_speech_duration_ms;
  j["totalSilenceRemovedMs"] = r.total_silence_removed_ms;
  j["originalDurationMs"] = r.original_duration_ms;
  return j;
}

std::uint64_t samples_to_ms(std::size_t samples) {
  return static_cast<std::uint64_t>(static_cast<double>(samples) / 16000.0 * 1000.0);
}

std::vector<Region> merge_segments(const std::vector<silero::SpeechSegment>& segments) {
  std::vector<Region> regions;
  for (const auto& s : segments) {
    if (regions.empty()) {
      regions.push_back({{}, s.start, s.end});
      continue;
    }
    Region& current = regions.back();
    const std::size_t gap = s.start > current.end ? s.start - current.end : 0;
    if (gap >= kMergeGapSamples) {
      regions.push_back({{}, s.start, s.end});
    } else {
      current.boundaries.push_back(current.end);
      current.end = std::max(current.end, s.end);
    }
  }
  return regions;
}

std::vector<Region> pad_regions(std::vector<Region> regions, std::size_t total_samples) {
  for (auto& r : regions) {
    r.start = r.start > kPadSamples ? r.start - kPadSamples : 0;
    r.end = std::min(r.end + kPadSamples, total_samples);
  }
  return regions;
}

std::vector<Region> split_region(const Region& region) {
  const std::size_t length = region.end - region.start;
  if (length <= kMaxChunkSamples) return {region};

  const std::size_t middle = region.start + length / 2;
  std::optional<std::size_t> cut;
  std::size_t best_distance = 0;
  for (std::size_t b : region.boundaries) {
    if (!(b > region.start + kSplitEdgeSamples && b + kSplitEdgeSamples < region.end)) continue;
    const std::size_t distance = b > middle ? b - middle : middle - b;
    if (!cut || distance < best_distance) {  // the first of equally near candidates wins
      cut = b;
      best_distance = distance;
    }
  }
  const std::size_t at = cut.value_or(region.start + kMaxChunkSamples);

  Region left{{}, region.start, at};
  Region right{{}, at, region.end};
  for (std::size_t b : region.boundaries) {
    if (b > region.start && b < at) left.boundaries.push_back(b);
    if (b > at && b < region.end) right.boundaries.push_back(b);
  }
  std::vector<Region> out = split_region(left);
  auto tail = split_region(right);
  out.insert(out.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  return out;
}

Result<VadChunkResult> vad_chunk_audio_inner(const Host& host, const std::string& user_id,
                                             std::string_view project_id, std::string_view media_id,
                                             const fs::path& audio_file_path) {
  auto samples_read = wav_io::read_wav_samples(audio_file_path);
  if (!samples_read) return std::move(samples_read).take_error();
  const std::vector<float>& samples = samples_read.value();
  const std::size_t total = samples.size();

  auto segments = silero::detect_speech_segments(samples, kMinSpeechSamples, kMinSilenceSamples, kSpeechThreshold);
  if (!segments) return std::move(segments).take_error();

  VadChunkResult result;
  result.original_duration_ms = samples_to_ms(total);
  if (segments->empty()) {
    result.total_silence_removed_ms = result.original_duration_ms;
    return result;
  }

  std::vector<Region> regions;
  for (const Region& padded : pad_regions(merge_segments(*segments), total)) {
    auto parts = split_region(padded);
    regions.insert(regions.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  }

  auto dir = subtitle_engine::subtitle_audio_dir(host, user_id, project_id, media_id);
  if (!dir) return std::move(dir).take_error();

  const std::span<const float> all(samples);
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    const fs::path path = dir.value() / ("chunk_" + std::to_string(i) + ".wav");
    if (auto w = wav_io::write_wav_chunk(path, all.subspan(r.start, r.end - r.start)); !w) {
      return std::move(w).take_error();
    }
    auto text = utf8::path_text(path);
    if (!text) return err("Chunk path not valid UTF-8");
    auto digest = subtitle_engine::sha256_file(path);
    if (!digest) return std::move(digest).take_error();
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return err("Failed to read chunk metadata: " + filesystem_layout::os_error(ec));

    AudioChunkInfo info;
    info.index = i;
    info.file_path = std::move(*text);
    info.sha256 = std::move(digest).value();
    info.duration_ms = samples_to_ms(r.end - r.start);
    info.start_offset_ms = samples_to_ms(r.start);
    info.size_bytes = size;
    result.total_speech_duration_ms += info.duration_ms;
    result.chunks.push_back(std::move(info));
  }
  result.total_silence_removed_ms = result.original_duration_ms > result.total_speech_duration_ms
                                        ? result.original_duration_ms - result.total_speech_duration_ms
                                        : 0;
  return result;
}

}  // namespace tessaline::vad::chunker
