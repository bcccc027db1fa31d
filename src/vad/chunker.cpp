/*
 * Turns a recording into speech chunks on disk and a result that describes them. A first pass over
 * the WAV feeds the detector; its segments are merged, padded and split into an ordered list of
 * regions, and a second pass copies the samples of those regions into chunk files. The order of
 * these steps matters: padding relies on the gaps that merging leaves, and splitting relies on the
 * pause positions that merging records. All offsets are sample counts from the start of the
 * recording until they are converted to milliseconds for the result.
 */
#include "vad/chunker.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "filesystem_layout.hpp"
#include "audio/audio_preparation.hpp"
#include "util/utf8.hpp"
#include "audio/wav_io.hpp"

namespace tessaline::vad::chunker {

namespace fs = std::filesystem;

// The order of the assignments is the order of the keys in the output.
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

// Each call truncates on its own, so 4001 samples give 250 ms, and the summed durations of several
// chunks can be slightly below the duration of their samples taken together.
std::uint64_t samples_to_ms(std::size_t samples) {
  return static_cast<std::uint64_t>(static_cast<double>(samples) / 16000.0 * 1000.0);
}

// Expects segments ordered by start, since each one is compared with the last region only. For
// 0-16000, 40000-60000 and 108000-120000, the gap of 24000 merges the first two with a boundary at
// 16000, and the gap of exactly 48000 starts a new region.
std::vector<Region> merge_segments(const std::vector<silero::SpeechSegment>& segments) {
  std::vector<Region> regions;
  for (const auto& s : segments) {
    if (regions.empty()) {
      regions.push_back({{}, s.start, s.end});
      continue;
    }
    Region& current = regions.back();
    // Offsets are unsigned, so an overlapping segment must count as gap 0 rather than wrap to a
    // huge one.
    const std::size_t gap = s.start > current.end ? s.start - current.end : 0;
    if (gap >= kMergeGapSamples) {
      regions.push_back({{}, s.start, s.end});
    } else {
      // The old end is recorded before it is overwritten; it marks where the pause begins.
      current.boundaries.push_back(current.end);
      current.end = std::max(current.end, s.end);
    }
  }
  return regions;
}

// Regions from merge_segments lie at least 48000 samples apart and lose at most 9600 of that here,
// so they still do not overlap. The ends are clamped to the recording: a start at 3000 becomes 0.
std::vector<Region> pad_regions(std::vector<Region> regions, std::size_t total_samples) {
  for (auto& r : regions) {
    r.start = r.start > kPadSamples ? r.start - kPadSamples : 0;
    r.end = std::min(r.end + kPadSamples, total_samples);
  }
  return regions;
}

// Cuts at the boundary nearest the middle and repeats on both halves until every part is at most
// 180 s. For a region of 0-400 s with boundaries at 30, 150 and 260 s, 30 is too near the edge and
// 150 is nearer to 200 than 260 is; the right half, 150-400 s, is then cut at 260, giving three
// parts.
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
  // Without a usable boundary the cut falls at the maximum length, even in mid-speech: 181 s
  // becomes 180 s and 1 s. Either way the cut lies strictly inside the region, so both parts are
  // shorter and the recursion ends.
  const std::size_t at = cut.value_or(region.start + kMaxChunkSamples);

  Region left{{}, region.start, at};
  Region right{{}, at, region.end};
  // The boundary used as the cut goes to neither side, as it is now an edge of both.
  for (std::size_t b : region.boundaries) {
    if (b > region.start && b < at) left.boundaries.push_back(b);
    if (b > at && b < region.end) right.boundaries.push_back(b);
  }
  // Left before right keeps the parts in time order, which the second pass over the recording
  // depends on.
  std::vector<Region> out = split_region(left);
  auto tail = split_region(right);
  out.insert(out.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  return out;
}

namespace {

// Stored samples as the detector and the chunk writer take them: s / 32768.
void to_floats(std::span<const std::int16_t> block, std::vector<float>& out) {
  out.resize(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) out[i] = static_cast<float>(block[i]) / 32768.0f;
}

}  // namespace

Result<VadChunkResult> vad_chunk_audio_inner(const Host& host, const std::string& user_id,
                                             std::string_view project_id, std::string_view media_id,
                                             const fs::path& audio_file_path) {
  // The ids are checked first, as every command does, also when nothing will be written.
  if (auto p = filesystem_layout::sanitize_id(project_id, "project_id"); !p) return std::move(p).take_error();
  if (auto m = filesystem_layout::sanitize_id(media_id, "media_id"); !m) return std::move(m).take_error();
  // The recording is read twice, a block at a time, from one open file: once for the
  // detection, once for the chunks. Only one chunk's samples are held at any time, so
  // memory does not grow with the length of the recording.
  auto wav = wav_io::WavFile::open(audio_file_path);
  if (!wav) return std::move(wav).take_error();
  silero::StreamingDetector detector(kMinSpeechSamples, kMinSilenceSamples, kSpeechThreshold);
  std::vector<float> floats;
  std::size_t total = 0;
  auto detected = wav->read_blocks([&](std::uint64_t) { return detector.start(); },
                                   [&](std::span<const std::int16_t> block) {
                                     to_floats(block, floats);
                                     // Counts the samples actually delivered; this total later
                                     // limits the padding and gives the original duration.
                                     total += block.size();
                                     return detector.feed(floats);
                                   },
                                   wav_io::DataExtent::AsTheHeaderSays);
  if (!detected) return std::move(detected).take_error();
  const std::vector<silero::SpeechSegment> segments = detector.finish();

  VadChunkResult result;
  result.original_duration_ms = samples_to_ms(total);
  // With no speech the whole recording counts as removed silence, and the chunk directory is not
  // even asked for.
  if (segments.empty()) {
    result.total_silence_removed_ms = result.original_duration_ms;
    return result;
  }

  std::vector<Region> regions;
  for (const Region& padded : pad_regions(merge_segments(segments), total)) {
    auto parts = split_region(padded);
    regions.insert(regions.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  }

  auto dir = subtitle_engine::subtitle_audio_dir(host, user_id, project_id, media_id);
  if (!dir) return std::move(dir).take_error();

  // Regions come in order and do not overlap: each block fills the chunk being
  // gathered, and a chunk is written as soon as its last sample has arrived.
  auto write_chunk = [&](std::size_t i, std::span<const float> samples) -> Status {
    // The position in `regions` is also the chunk's index and the number in its file name.
    const Region& r = regions[i];
    const fs::path path = dir.value() / ("chunk_" + std::to_string(i) + ".wav");
    if (auto w = wav_io::write_wav_chunk(path, samples); !w) return w;
    auto text = utf8::path_text(path);
    if (!text) return err("Chunk path not valid UTF-8");
    // Digest and size are taken from the finished file, so they cover the WAV header as well as
    // the samples.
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
    return ok();
  };
  std::size_t next = 0;  // the region being gathered
  std::size_t at = 0;    // sample offset of the block
  std::vector<float> chunk;
  auto written = wav->read_blocks([](std::uint64_t) { return ok(); },
                                  [&](std::span<const std::int16_t> block) -> Status {
                                    const std::size_t block_end = at + block.size();
                                    // One block can finish a region and begin the next, as split
                                    // parts meet at the same offset, hence a loop. A region of
                                    // 10000-40000 read in blocks of 16000 gathers 6000, 16000 and
                                    // 8000 samples before it is written.
                                    while (next < regions.size() && regions[next].start < block_end) {
                                      const Region& r = regions[next];
                                      const std::size_t from = std::max(r.start, at);
                                      const std::size_t to = std::min(r.end, block_end);
                                      // Reserves the full length once, at the region's first
                                      // samples, so that the buffer does not regrow while it
                                      // fills.
                                      if (chunk.empty()) chunk.reserve(r.end - r.start);
                                      // k counts from the start of the recording, so k - at is the
                                      // place within this block.
                                      for (std::size_t k = from; k < to; ++k)
                                        chunk.push_back(static_cast<float>(block[k - at]) / 32768.0f);
                                      // `next` and `chunk` stay as they are, so the following
                                      // block continues the same region.
                                      if (to < r.end) break;  // the rest comes with the next block
                                      if (auto w = write_chunk(next, chunk); !w) return w;
                                      chunk.clear();
                                      ++next;
                                    }
                                    // Must advance for every block, also those without speech, or
                                    // later regions would be cut from the wrong place.
                                    at = block_end;
                                    return ok();
                                  },
                                  wav_io::DataExtent::AsTheHeaderSays);
  if (!written) return std::move(written).take_error();
  // Regions end within the total counted in the first pass, so one still open here means that the
  // second pass delivered fewer samples.
  if (next < regions.size()) return err("Failed to read WAV file: the file became shorter while it was read");
  // Durations come from the padded regions, so padding counts as speech. The comparison keeps the
  // unsigned subtraction from wrapping.
  result.total_silence_removed_ms = result.original_duration_ms > result.total_speech_duration_ms
                                        ? result.original_duration_ms - result.total_speech_duration_ms
                                        : 0;
  return result;
}

}  // namespace tessaline::vad::chunker
