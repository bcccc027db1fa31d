/*
 * Reads mono 16-bit PCM WAV files into floats and writes floats back in that form. The reader
 * loads the whole file, walks its chunks from offset 12 and decodes the first data chunk, which
 * must follow a fmt chunk with the expected values. The writer puts header and samples into one
 * buffer before it opens the file. The byte helpers spell out little-endian order, so the result
 * does not depend on the host.
 */
#include "vad/wav_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace tessaline::vad::wav_io {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kChannels = 1;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::size_t kChunkHeaderBytes = 8;  // 4-byte id + 32-bit payload size
constexpr std::size_t kFmtMinBytes = 16;
constexpr std::size_t kFirstChunkOffset = 12;

// Like u32_at and id_at, this does not check bounds; the caller makes sure that the bytes exist.
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool id_at(const std::vector<std::uint8_t>& b, std::size_t at, std::string_view id) {
  return std::memcmp(b.data() + at, id.data(), 4) == 0;
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The whole file, read with one buffer sized from fstat (grown if the file grows).
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  auto fail = [](int e) { return err(std::string("Failed to read WAV file: ") + std::strerror(e)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first, because close may change it.
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  // Opening a directory for reading succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(EISDIR);
  }
  std::vector<std::uint8_t> bytes;
  // One byte more than the reported size lets the last read return 0 without growing the buffer:
  // 1000 bytes are read into a buffer of 1001. A reported size of 0 starts with 64 KiB, as special
  // files can report 0 and still hold data.
  bytes.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(used);
  return bytes;
}

}  // namespace

Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path) {
  auto file = read_whole_file(path);
  if (!file) return std::move(file).take_error();
  const std::vector<std::uint8_t>& b = file.value();
  const std::size_t size = b.size();

  if (size < kHeaderBytes) return err("WAV file too small");
  if (!id_at(b, 0, "RIFF") || !id_at(b, 8, "WAVE")) return err("Not a valid WAV file (missing RIFF/WAVE header)");

  bool have_fmt = false;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;

  // Offsets are 64-bit: a payload size near 4 GiB must not wrap around.
  std::uint64_t c = kFirstChunkOffset;
  for (;;) {
    const std::uint64_t z = u32_at(b, c + 4);
    const std::uint64_t payload = c + kChunkHeaderBytes;
    if (id_at(b, c, "data")) {
      if (!have_fmt) return err("WAV file missing fmt chunk");
      if (channels != kChannels) return err("Expected mono audio, got " + std::to_string(channels) + " channels");
      if (sample_rate != kSampleRate) return err("Expected 16kHz sample rate, got " + std::to_string(sample_rate));
      if (bits != kBitsPerSample) return err("Expected 16-bit samples, got " + std::to_string(bits) + "-bit");
      // A streaming encoder may leave the size at 0xFFFFFFFF: decode what the file holds.
      const std::uint64_t available = (size - payload) / 2;
      // Halving drops an odd last byte: with 3225 bytes present and a size of 0xFFFFFFFF, 1612
      // samples are decoded.
      const std::uint64_t count = std::min<std::uint64_t>(z / 2, available);
      std::vector<float> samples(count);
      const std::uint8_t* p = b.data() + payload;
      for (std::uint64_t i = 0; i < count; ++i) {
        // The cast to a signed type restores the sign: the bytes 00 80 form 0x8000, which is
        // -32768 and becomes -1.0.
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
        samples[i] = static_cast<float>(v) / 32768.0f;
      }
      return samples;
    }
    if (id_at(b, c, "fmt ")) {
      if (z < kFmtMinBytes) return err("Invalid fmt chunk size");
      if (payload + kFmtMinBytes > size) return err("Truncated fmt chunk");
      const std::uint16_t tag = u16_at(b, payload);
      if (tag != kFormatPcm) return err("Unsupported WAV format: " + std::to_string(tag) + " (expected PCM=1)");
      channels = u16_at(b, payload + 2);
      sample_rate = u32_at(b, payload + 4);
      bits = u16_at(b, payload + 14);
      have_fmt = true;
    }
    // An odd payload is followed by a pad byte that its size does not count: a payload of 3 bytes
    // at 20 puts the next chunk at 24.
    const std::uint64_t next = payload + z + (z % 2);
    // The second test runs only when next <= size, so its subtraction cannot wrap. It also
    // guarantees the 8 header bytes that the next round reads.
    if (next > size || size - next < kChunkHeaderBytes) {
      return err(have_fmt ? "WAV file missing data chunk" : "WAV file missing fmt chunk");
    }
    c = next;
  }
}

Status write_wav_chunk(const std::filesystem::path& path, std::span<const float> samples) {
  const std::uint64_t data_bytes = 2 * static_cast<std::uint64_t>(samples.size());
  // The RIFF size field has 32 bits and counts what follows it: 36 header bytes plus the data.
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
    // NaN is written as 0, since converting it to an integer is undefined.
    if (!std::isnan(s)) {
      // Clamping keeps the product in range: 1.0 gives 32767 and -1.0 gives -32767. The reader
      // divides by 32768, so 1.0 comes back slightly smaller.
      const float clamped = s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s);
      v = static_cast<std::int16_t>(clamped * 32767.0f);  // truncates toward zero
    }
    put_u16(out, static_cast<std::uint16_t>(v));
    out += 2;
  }

  auto fail = [](int e) { return err(std::string("Failed to write WAV chunk: ") + std::strerror(e)); };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a delayed write error, so its result counts as well.
  if (::close(fd) != 0) return fail(errno);
  return ok();
}

}  // namespace tessaline::vad::wav_io
