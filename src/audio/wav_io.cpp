#include "audio/wav_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <bit>
#include <string>
#include <string_view>

#include "util/file_io.hpp"

namespace tessaline::vad::wav_io {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kChannels = 1;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::size_t kChunkHeaderBytes = 8;  // 4-byte id + 32-bit payload size
constexpr std::size_t kFmtMinBytes = 16;
constexpr std::size_t kFirstChunkOffset = 12;

std::uint16_t u16_at(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] | (b[1] << 8)); }

std::uint32_t u32_at(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The file's bytes by offset, read where needed (the chunk headers, then the samples
// straight into the float list), so an hour of audio never sits in memory twice.
class ByteSource {
 public:
  explicit ByteSource(const file_io::OpenFile& file) : file_(file) {}

  std::uint64_t size() const { return file_.size(); }

  // Reads up to `n` bytes at `offset`; fewer only at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, std::size_t n, std::uint8_t* out) const {
    auto got = file_io::read_at(file_.fd.get(), offset, out, n);
    if (!got) return err("Failed to read WAV file: " + got.error());
    return got;
  }

 private:
  const file_io::OpenFile& file_;
};

// A float list of `count` elements. A long recording's list is hundreds of
// megabytes: ask for transparent huge pages before its first touch, which cuts the
// page-fault cost of filling it (and of the next recording's list) many times over.
std::vector<float> sample_buffer(std::size_t count) {
  std::vector<float> v;
  v.reserve(count);
  constexpr std::uintptr_t kHugePage = 2u << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(v.data()) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(v.data() + count) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint only
  v.resize(count);
  return v;
}

}  // namespace

Result<WavFile> WavFile::open(const std::filesystem::path& path) {
  // Only a regular file is read: a FIFO or a terminal would block the reader for good
  // (opening a FIFO already waits for a writer, hence the non-blocking open).
  auto f = file_io::open_regular(path);
  if (!f) return err("Failed to read WAV file: " + f.error());
  WavFile w;
  w.file_ = std::move(f).value();
  return w;
}

std::string damaged_wav_text(std::uint64_t data_bytes_held, std::uint64_t data_bytes_declared) {
  return "Failed to read WAV file: the file is damaged (it holds " + std::to_string(data_bytes_held) + " of the " +
         std::to_string(data_bytes_declared) + " data bytes its header gives)";
}

Status read_wav_blocks(const std::filesystem::path& path, const std::function<Status(std::uint64_t)>& begin,
                       const std::function<Status(std::span<const std::int16_t>)>& block_sink, DataExtent extent) {
  auto wav = WavFile::open(path);
  if (!wav) return std::move(wav).take_error();
  return wav->read_blocks(begin, block_sink, extent);
}

Status read_wav_mapped_blocks(const std::filesystem::path& path, const std::function<Status(std::uint64_t)>& begin,
                              const std::function<Status(std::span<const std::int16_t>)>& block_sink,
                              DataExtent extent) {
  auto wav = WavFile::open(path);
  if (!wav) return std::move(wav).take_error();
  return wav->read_mapped_blocks(begin, block_sink, extent);
}

Status WavFile::read_blocks(const std::function<Status(std::uint64_t)>& begin,
                            const std::function<Status(std::span<const std::int16_t>)>& block_sink,
                            DataExtent extent) const {
  return read(begin, block_sink, extent, false);
}

Status WavFile::read_mapped_blocks(const std::function<Status(std::uint64_t)>& begin,
                                   const std::function<Status(std::span<const std::int16_t>)>& block_sink,
                                   DataExtent extent) const {
  return read(begin, block_sink, extent, true);
}

namespace {

// A read-only mapping of a whole file, unmapped on destruction.
class Mapping {
 public:
  Mapping(int fd, std::uint64_t size) : size_(static_cast<std::size_t>(size)) {
    if (size == 0 || size > SIZE_MAX) return;
    void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m != MAP_FAILED) data_ = static_cast<const std::uint8_t*>(m);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  const std::uint8_t* data() const { return data_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_;
};

}  // namespace

Status WavFile::read(const std::function<Status(std::uint64_t)>& begin,
                     const std::function<Status(std::span<const std::int16_t>)>& block_sink, DataExtent extent,
                     bool mapped) const {
  ByteSource file(file_);
  const std::uint64_t size = file.size();
  if (size < kHeaderBytes) return err("WAV file too small");

  std::uint8_t header[12];
  if (auto r = file.read_at(0, sizeof header, header); !r) return std::move(r).take_error();
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    return err("Not a valid WAV file (missing RIFF/WAVE header)");
  }

  bool have_fmt = false;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;

  // Offsets are 64-bit: a payload size near 4 GiB must not wrap around. Every chunk
  // visited has its 8 header bytes inside the file.
  std::uint64_t c = kFirstChunkOffset;
  for (;;) {
    std::uint8_t chunk[kChunkHeaderBytes];
    if (auto r = file.read_at(c, sizeof chunk, chunk); !r) return std::move(r).take_error();
    const std::uint64_t z = u32_at(chunk + 4);
    const std::uint64_t payload = c + kChunkHeaderBytes;
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) return err("WAV file missing fmt chunk");
      if (channels != kChannels) return err("Expected mono audio, got " + std::to_string(channels) + " channels");
      if (sample_rate != kSampleRate) return err("Expected 16kHz sample rate, got " + std::to_string(sample_rate));
      if (bits != kBitsPerSample) return err("Expected 16-bit samples, got " + std::to_string(bits) + "-bit");
      // A streaming encoder may leave the size at 0xFFFFFFFF: decode what the file holds.
      const std::uint64_t held = size - payload;
      const bool exact = extent == DataExtent::AsTheHeaderSays && z != 0xFFFFFFFFu;
      if (exact && held < z) return err(damaged_wav_text(held, z));
      const std::uint64_t count = std::min<std::uint64_t>(z / 2, held / 2);
      if (auto b = begin(count); !b) return b;
      constexpr std::size_t kBlockSamples = 1 << 18;
      // Mapped: the samples are viewed where the file's pages lie, in place, when they
      // are stored as this machine keeps its numbers, aligned, and the file still
      // holds them all (a file that has shrunk meanwhile is read as below).
      if (mapped && std::endian::native == std::endian::little && payload % 2 == 0 && count > 0) {
        Mapping map(file_.fd.get(), size);
        struct stat now {};
        if (map.data() && ::fstat(file_.fd.get(), &now) == 0 && static_cast<std::uint64_t>(now.st_size) >= size) {
          const auto* samples = reinterpret_cast<const std::int16_t*>(map.data() + payload);
          for (std::uint64_t at = 0; at < count; at += kBlockSamples) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count - at, kBlockSamples));
            if (auto b = block_sink(std::span<const std::int16_t>(samples + at, n)); !b) return b;
          }
          return ok();
        }
      }
      std::vector<std::int16_t> samples(std::min<std::uint64_t>(count, kBlockSamples));
      auto* bytes = reinterpret_cast<std::uint8_t*>(samples.data());
      std::uint64_t decoded = 0;
      while (decoded < count) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - decoded, kBlockSamples));
        auto got = file.read_at(payload + 2 * decoded, 2 * want, bytes);
        if (!got) return std::move(got).take_error();
        const std::size_t n = got.value() / 2;  // the file may have shrunk since it was measured
        if constexpr (std::endian::native != std::endian::little) {
          for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<std::int16_t>(u16_at(bytes + 2 * i));
        }
        if (n > 0) {
          if (auto b = block_sink(std::span<const std::int16_t>(samples.data(), n)); !b) return b;
        }
        decoded += n;
        if (n < want) {
          if (exact) return err(damaged_wav_text(2 * decoded, z));  // shrunk while it was read
          break;
        }
      }
      return ok();
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (z < kFmtMinBytes) return err("Invalid fmt chunk size");
      std::uint8_t fmt[kFmtMinBytes];
      auto got = file.read_at(payload, sizeof fmt, fmt);
      if (!got) return std::move(got).take_error();
      if (got.value() < kFmtMinBytes) return err("Truncated fmt chunk");
      const std::uint16_t tag = u16_at(fmt);
      if (tag != kFormatPcm) return err("Unsupported WAV format: " + std::to_string(tag) + " (expected PCM=1)");
      channels = u16_at(fmt + 2);
      sample_rate = u32_at(fmt + 4);
      bits = u16_at(fmt + 14);
      have_fmt = true;
    }
    const std::uint64_t next = payload + z + (z % 2);
    if (next > size || size - next < kChunkHeaderBytes) {
      return err(have_fmt ? "WAV file missing data chunk" : "WAV file missing fmt chunk");
    }
    c = next;
  }
}

Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path) {
  std::vector<float> samples;
  std::size_t decoded = 0;
  auto read = read_wav_blocks(
      path,
      [&](std::uint64_t count) {
        samples = sample_buffer(static_cast<std::size_t>(count));
        return ok();
      },
      [&](std::span<const std::int16_t> block) {
        float* out = samples.data() + decoded;
        for (std::size_t i = 0; i < block.size(); ++i) out[i] = static_cast<float>(block[i]) / 32768.0f;
        decoded += block.size();
        return ok();
      });
  if (!read) return std::move(read).take_error();
  samples.resize(decoded);
  return samples;
}

Status write_wav_chunk(const std::filesystem::path& path, std::span<const float> samples) {
  const std::uint64_t data_bytes = 2 * static_cast<std::uint64_t>(samples.size());
  if (36 + data_bytes > UINT32_MAX) return err("Failed to write WAV chunk: too many samples for one WAV file");

  std::vector<std::uint8_t> buf(kHeaderBytes + data_bytes);
  std::uint8_t* h = buf.data();
  std::memcpy(h + 0, "RIFF", 4);
  put_u32(h + 4, static_cast<std::uint32_t>(36 + data_bytes));
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, kFormatPcm);
  put_u16(h + 22, kChannels);
  put_u32(h + 24, kSampleRate);
  put_u32(h + 28, kSampleRate * 2);  // byte rate
  put_u16(h + 32, 2);                // block align
  put_u16(h + 34, kBitsPerSample);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, static_cast<std::uint32_t>(data_bytes));

  std::uint8_t* out = buf.data() + kHeaderBytes;
  for (float s : samples) {
    std::int16_t v = 0;
    if (!std::isnan(s)) {
      const float clamped = s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s);
      v = static_cast<std::int16_t>(clamped * 32767.0f);  // truncates toward zero
    }
    put_u16(out, static_cast<std::uint16_t>(v));
    out += 2;
  }

  // Through a temporary renamed over the target: a file or link already at the path is
  // replaced, never written through. Not flushed: a chunk is hashed and uploaded at once
  // and made again by the next run.
  constexpr std::string_view kPrefix = "Failed to write WAV chunk: ";
  return file_io::replace_file(path, std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()), kPrefix,
                               kPrefix, file_io::Durability::Unsynced);
}

}  // namespace tessaline::vad::wav_io
