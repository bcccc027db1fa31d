// Reading and writing the canonical WAV form: 16 kHz, mono, signed 16-bit PCM.
//
// The reader accepts exactly that form (chunks other than "fmt " and "data" are
// skipped) and names what is wrong with any other file. The writer produces the
// 44-byte-header form of the same format. read_wav_samples and the writer hold the
// whole file in memory; read_wav_blocks and WavFile hand the samples over a block at a
// time.
// Thread safety: both functions are pure file operations and may run concurrently.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "util/result.hpp"
#include "util/file_io.hpp"

namespace tessaline::vad::wav_io {

inline constexpr std::uint32_t kSampleRate = 16000;  // samples per second
inline constexpr std::size_t kHeaderBytes = 44;      // size of the header write_wav_chunk writes

// How a "data" chunk that runs past the end of the file is read.
enum class DataExtent {
  // Every whole sample the file holds: streaming encoders leave the size unknown.
  ToTheEndOfTheFile,
  // Exactly the samples the header gives, as the application writes its own WAVs; a file
  // that ends before them is damaged and refused. A size of 0xFFFFFFFF still means
  // "unknown" and reads to the end.
  AsTheHeaderSays,
};

// The error of a WAV whose data ends before its header says.
std::string damaged_wav_text(std::uint64_t data_bytes_held, std::uint64_t data_bytes_declared);

// The samples of a canonical WAV as floats in [-1, 1): each signed 16-bit value / 32768.
Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path);

// The samples of a canonical WAV as they are stored (signed 16-bit), with the checks and
// errors of read_wav_samples, handed over block by block instead of held whole:
// `begin` gets the sample count the header promises once the header has passed, then
// `block` gets consecutive samples (the last blocks may total fewer when the file is
// shorter). An error of either ends the read with that error.
Status read_wav_blocks(const std::filesystem::path& path, const std::function<Status(std::uint64_t)>& begin,
                       const std::function<Status(std::span<const std::int16_t>)>& block,
                       DataExtent extent = DataExtent::ToTheEndOfTheFile);

// read_wav_blocks with the blocks viewed in a read-only mapping of the file instead of
// copied out of it: a pass then costs what reading the memory costs. The file must not
// shrink while it is read (the system ends a process that touches a mapped page past
// the end of its file). That holds for a canonical WAV: it is only ever replaced whole,
// by a rename, and a mapping keeps the file it was made of. Where the file cannot be
// mapped it is read as read_wav_blocks reads it.
Status read_wav_mapped_blocks(const std::filesystem::path& path, const std::function<Status(std::uint64_t)>& begin,
                              const std::function<Status(std::span<const std::int16_t>)>& block,
                              DataExtent extent = DataExtent::ToTheEndOfTheFile);

// A canonical WAV opened once (a regular file only, else "Failed to read WAV file: "
// and the cause) and read block by block as often as needed: each pass reads the same
// file, even when its path names another one by then.
class WavFile {
 public:
  static Result<WavFile> open(const std::filesystem::path& path);
  // One pass of read_wav_blocks over this file.
  Status read_blocks(const std::function<Status(std::uint64_t)>& begin,
                     const std::function<Status(std::span<const std::int16_t>)>& block,
                     DataExtent extent = DataExtent::ToTheEndOfTheFile) const;
  // One pass of read_wav_mapped_blocks over this file.
  Status read_mapped_blocks(const std::function<Status(std::uint64_t)>& begin,
                            const std::function<Status(std::span<const std::int16_t>)>& block,
                            DataExtent extent = DataExtent::ToTheEndOfTheFile) const;

 private:
  Status read(const std::function<Status(std::uint64_t)>& begin,
              const std::function<Status(std::span<const std::int16_t>)>& block, DataExtent extent,
              bool mapped) const;

  file_io::OpenFile file_;
};

// Writes `samples` as a canonical WAV (44-byte header + 2 bytes per sample) through a
// temporary renamed over `path` (what was there is replaced, never written through).
// Each sample is clamped to [-1, 1] and scaled by 32767 (NaN becomes 0).
Status write_wav_chunk(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace tessaline::vad::wav_io
