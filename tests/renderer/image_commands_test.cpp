/*
 * Checks image decoding, the image commands built on it, and the opening of external URLs. The
 * ImageFormats tests hand files straight to the decoder, while the others send a command by name
 * with Json arguments through a TestCore and compare its result or its exact error text. Inputs
 * come from running convert and ffmpeg in a shell, so both tools must be installed, or from small
 * writers that build headers byte by byte. Thumbnails travel back as JSON byte arrays and are
 * decoded again with TurboJPEG, so that their size and colour can be measured.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "renderer/commands.hpp"
#include "media_fixtures.hpp"
#include "renderer/image_loader.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace fx = tessaline::testing::fixtures;

namespace {

// Pixels are packed row by row with three bytes each, so rgb[0], rgb[1] and rgb[2] are the red,
// green and blue of the top-left pixel.
struct JpegInfo {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// Turns a command's JSON array of byte values back into a JPEG and decodes it. The checks inside
// are EXPECT rather than ASSERT because ASSERT returns without a value, which does not compile in
// a function that returns JpegInfo.
JpegInfo decode_jpeg(const Json& bytes_json) {
  std::vector<std::uint8_t> bytes;
  for (const auto& b : bytes_json) bytes.push_back(b.get<std::uint8_t>());
  JpegInfo info;
  tjhandle tj = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, bytes.data(), bytes.size(), &info.width, &info.height, &subsamp, &colorspace),
            0);
  // The buffer must match the decode call below: TJPF_RGB takes three bytes per pixel, and the
  // pitch argument of 0 means rows without padding. A 30x30 image needs 2700 bytes.
  info.rgb.resize(std::size_t(info.width) * info.height * 3);
  EXPECT_EQ(tjDecompress2(tj, bytes.data(), bytes.size(), info.rgb.data(), info.width, 0, info.height, TJPF_RGB, 0),
            0);
  tjDestroy(tj);
  return info;
}

// Appends the most significant byte first, as farbfeld requires: 3 becomes 00 00 00 03.
void write_be32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// A farbfeld image of one colour (16-bit channels).
std::string farbfeld(std::uint32_t w, std::uint32_t h, bool with_pixels = true) {
  std::string s = "farbfeld";
  write_be32(s, w);
  write_be32(s, h);
  // Without pixels only the 16-byte header is written, so a huge size can be claimed by a tiny
  // file. The counter and product are 64-bit because 65536 x 65536 would wrap to 0 in 32 bits.
  // Each pixel is built with an explicit length of 8, since its zero bytes would otherwise end the
  // string early.
  if (with_pixels)
    for (std::uint64_t i = 0; i < std::uint64_t(w) * h; ++i) s += std::string("\xff\xff\x80\x00\x00\x00\xff\xff", 8);
  return s;
}

// A BMP file header claiming w x h at 24 bits per pixel, without pixel data.
std::string bmp_header(std::uint32_t w, std::uint32_t h) {
  // The 14-byte file header and the 40-byte info header end at offset 54; the remaining 16 bytes
  // stay zero.
  std::string s(70, '\0');
  // BMP fields are little-endian, so the lowest byte goes first, the reverse of write_be32.
  auto le = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  s[0] = 'B';
  s[1] = 'M';
  le(2, 54);
  le(10, 54);
  le(14, 40);
  le(18, w);
  le(22, h);
  // Planes and bits per pixel are 16-bit fields. Both values fit in the low byte, and the high
  // byte is already zero.
  s[26] = 1;
  s[28] = 24;
  return s;
}

}  // namespace

// All tests of this fixture share one directory and one 40x30 source PNG, created once before the
// first of them. File names must therefore not clash between tests: fs::copy_file, for one, fails
// if its target exists.
class ImageFormats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    base_ = (*dir_ / "base.png").string();
    ASSERT_EQ(sh("convert -size 40x30 gradient:red-blue '" + base_ + "'"), 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path path(const std::string& name) { return *dir_ / name; }
  static TempDir* dir_;
  static std::string base_;
};
TempDir* ImageFormats::dir_ = nullptr;
std::string ImageFormats::base_;

TEST_F(ImageFormats, EveryRecognisedExtensionDecodesToItsSize) {
  struct Case {
    std::string name;
    std::string make;  // shell command; {in} and {out} are replaced
  };
  // A prefix such as jpeg: or tiff: makes convert write that format whatever the output extension
  // says. The three .ico entries differ in how the icon is encoded, and plain.pgm stores its
  // samples as text instead of binary.
  const std::vector<Case> cases = {
      {"a.jpg", "convert {in} {out}"},
      {"a.JPEG", "convert {in} jpeg:{out}"},
      {"a.jfif", "convert {in} jpeg:{out}"},
      {"a.png", "cp {in} {out}"},
      {"a.PNG", "cp {in} {out}"},
      {"a.apng", "ffmpeg -loglevel error -y -i {in} -f apng {out}"},
      {"a.gif", "convert {in} {out}"},
      {"a.webp", "convert {in} {out}"},
      {"a.tif", "convert {in} tiff:{out}"},
      {"a.tiff", "convert {in} {out}"},
      {"a.tga", "convert {in} {out}"},
      {"a.dds", "convert {in} {out}"},
      {"a.bmp", "convert {in} {out}"},
      {"a.ico", "convert {in} {out}"},
      {"b.ico", "ffmpeg -loglevel error -y -i {in} -c:v png -pix_fmt rgba -f ico {out}"},
      {"c.ico", "ffmpeg -loglevel error -y -i {in} -pix_fmt bgra -f ico {out}"},
      {"a.hdr", "convert {in} {out}"},
      {"a.exr", "ffmpeg -loglevel error -y -i {in} -pix_fmt gbrpf32le -c:v exr -f image2 {out}"},
      {"a.pbm", "convert {in} {out}"},
      {"a.pgm", "convert {in} {out}"},
      {"a.ppm", "convert {in} {out}"},
      {"a.pam", "convert {in} {out}"},
      {"a.pnm", "convert {in} ppm:{out}"},
      {"plain.pgm", "convert {in} -compress none {out}"},
      {"a.qoi", "ffmpeg -loglevel error -y -i {in} -c:v qoi -f image2 {out}"},
  };
  for (const auto& c : cases) {
    std::string cmd = c.make;
    // The search resumes after the inserted text, so a replacement is never scanned again, and the
    // loop ends even if the new text contained the placeholder.
    auto replace = [&](const std::string& from, const std::string& to) {
      for (auto at = cmd.find(from); at != std::string::npos; at = cmd.find(from, at + to.size()))
        cmd.replace(at, from.size(), to);
    };
    replace("{in}", "'" + base_ + "'");
    replace("{out}", "'" + path(c.name).string() + "'");
    ASSERT_EQ(sh(cmd), 0) << cmd;
    auto image = renderer::image_loader::decode_image_file(path(c.name).string());
    // This has to be an ASSERT: the lines below dereference the image, which exists only on
    // success.
    ASSERT_TRUE(image.ok()) << c.name << ": " << image.error();
    EXPECT_EQ(image->width, 40u) << c.name;
    EXPECT_EQ(image->height, 30u) << c.name;
    // Decoded images hold four bytes per pixel whatever the source format, here 4800 bytes.
    EXPECT_EQ(image->pixels.size(), 40u * 30u * 4u) << c.name;
  }

  // The 16-bit channels ffff, 8000, 0000, ffff must come out as the 8-bit values 255, 128, 0, 255.
  write_file(path("a.ff"), farbfeld(3, 2));
  auto ff = renderer::image_loader::decode_image_file(path("a.ff").string());
  ASSERT_TRUE(ff.ok()) << ff.error();
  EXPECT_EQ(ff->width, 3u);
  EXPECT_EQ(ff->height, 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(ff->pixels.begin(), ff->pixels.begin() + 4),
            (std::vector<std::uint8_t>{255, 128, 0, 255}));
}

// All four files are byte-for-byte copies of the valid base PNG, so only the name can make them
// fail. No content sniffing may rescue a PNG called .jpg.
TEST_F(ImageFormats, FormatComesFromTheExtensionOnly) {
  fs::copy_file(base_, path("png-inside.jpg"));
  fs::copy_file(base_, path("picture.xyz"));
  fs::copy_file(base_, path("noextension"));
  fs::copy_file(base_, path("a.avif"));
  for (const char* name : {"png-inside.jpg", "picture.xyz", "noextension", "a.avif"}) {
    auto image = renderer::image_loader::decode_image_file(path(name).string());
    ASSERT_FALSE(image.ok()) << name;
    // rfind with position 0 can match only at the start, which makes it a prefix test; the rest of
    // the message is left open.
    EXPECT_EQ(image.error().rfind("Failed to decode image file: ", 0), 0u) << image.error();
  }
}

// At four bytes per pixel, 16384x16384 comes to 1 GiB and must be refused, while 8192x8192 comes
// to 256 MiB and must still decode.
TEST_F(ImageFormats, DecodedSizeIsLimited) {
  write_file(path("huge.bmp"), bmp_header(16384, 16384));
  write_file(path("huge.ff"), farbfeld(16384, 16384, false));
  for (const char* name : {"huge.bmp", "huge.ff"}) {
    auto image = renderer::image_loader::decode_image_file(path(name).string());
    ASSERT_FALSE(image.ok()) << name;
    EXPECT_EQ(image.error().rfind("Failed to decode image file: ", 0), 0u) << image.error();
  }
  fx::ffmpeg("-f lavfi -i color=blue:s=8192x8192 -frames:v 1 -compression_level 1 '" + path("big.png").string() + "'");
  auto big = renderer::image_loader::decode_image_file(path("big.png").string());
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->width, 8192u);
  EXPECT_EQ(big->height, 8192u);
}

TEST(ImageCommands, FileLargerThanAnyImageWithinTheLimitIsRefusedUnread) {
  TestCore t;
  TempDir d;
  // A 4 GB sparse file: reading it whole would take minutes; its size alone refuses it.
  const fs::path big = d / "big.png";
  { std::ofstream(big.string()) << "\x89PNG"; }
  // The stream above is already closed by its block, so its four bytes are on file before the size
  // grows. The ull suffix matters, because 4 << 30 does not fit in an int.
  fs::resize_file(big, 4ull << 30);
  // Bytes this process has read so far (/proc/self/io's "rchar").
  auto bytes_read = [] {
    std::ifstream io("/proc/self/io");
    // The text after the six characters of "rchar:" starts with a space, which stoull skips.
    for (std::string line; std::getline(io, line);)
      if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
    return 0ull;
  };
  const auto read_before = bytes_read();
  for (const char* command : {"get_image_info", "generate_image_thumbnail"}) {
    std::string e = t.error(command, {{"filePath", big.string()}, {"width", 8}, {"height", 8}});
    EXPECT_EQ(e, "Failed to decode image file: file of 4294967296 bytes is larger than any image within the decoding "
                 "memory limit (2147483648 bytes)")
        << command;
  }
  // The counter covers the whole process, so 16 MiB leaves room for unrelated reads while staying
  // far below the 4 GiB file.
  EXPECT_LT(bytes_read() - read_before, 16u << 20) << "the file was read";
}

TEST(ImageCommands, InfoThumbnailAndPathErrors) {
  TestCore t;
  TempDir d;
  std::string png = (d / "wide.png").string();
  ASSERT_EQ(sh("convert -size 100x50 xc:'rgb(0,200,0)' '" + png + "'"), 0);

  // The parsed result dumps its keys in alphabetical order, whereas the raw text checked next has
  // width first, so the two expected strings differ.
  EXPECT_EQ(t.ok("get_image_info", {{"filePath", png}}).dump(), R"({"height":50,"width":100})");
  EXPECT_EQ(t.call("get_image_info", {{"filePath", png}}).text, R"({"width":100,"height":50})");

  struct Size {
    std::uint32_t w, h;
    int want_w, want_h;
  };
  // The source is 100x50, so 30x30 shows that the requested size is met exactly without keeping
  // proportions. A request of 0x0 is raised to 1x1, which also guarantees a first pixel to sample
  // below.
  for (const auto& s : {Size{100, 50, 100, 50}, Size{30, 30, 30, 30}, Size{0, 0, 1, 1}}) {
    auto jpeg = decode_jpeg(t.ok("generate_image_thumbnail", {{"filePath", png}, {"width", s.w}, {"height", s.h}}));
    EXPECT_EQ(jpeg.width, s.want_w);
    EXPECT_EQ(jpeg.height, s.want_h);
    // JPEG is lossy, so the green of 200 is compared with a tolerance.
    EXPECT_NEAR(jpeg.rgb[1], 200, 8);
  }

  EXPECT_EQ(t.error("get_image_info", {{"filePath", "relative.png"}}), "Source path must be absolute");
  EXPECT_EQ(t.error("get_image_info", {{"filePath", d.path().string()}}), "Source path must point to a file");
  EXPECT_EQ(t.error("generate_image_thumbnail", {{"filePath", d.path().string()}, {"width", 1}, {"height", 1}}),
            "Source path must point to a file");
  EXPECT_EQ(t.error("generate_image_thumbnail", {{"filePath", png}, {"width", 100000}, {"height", 100000}})
                .rfind("Thumbnail size 100000x100000 exceeds the limit", 0),
            0u);

  std::string unreadable = (d / "locked.png").string();
  fs::copy_file(png, unreadable);
  fs::permissions(unreadable, fs::perms::none);
  // Root can read a file whatever its permission bits, so the error would not appear there.
  if (::geteuid() != 0)
    EXPECT_EQ(t.error("get_image_info", {{"filePath", unreadable}}), "Failed to open image file: Permission denied");
}

TEST(ImageCommands, ThumbnailDropsAlphaKeepingTheStoredColour) {
  TestCore t;
  TempDir d;
  std::string png = (d / "clear.png").string();
  // Fully transparent pixels whose stored colour is red.
  ASSERT_EQ(sh("convert -size 16x16 xc:'rgba(255,0,0,0)' PNG32:'" + png + "'"), 0);
  auto jpeg = decode_jpeg(t.ok("generate_image_thumbnail", {{"filePath", png}, {"width", 8}, {"height", 8}}));
  // Blending with the zero alpha would fail one of these limits: over black the red would drop to
  // 0, over white the green and blue would rise to 255.
  EXPECT_GT(jpeg.rgb[0], 230);
  EXPECT_LT(jpeg.rgb[1], 30);
  EXPECT_LT(jpeg.rgb[2], 30);
}

TEST(OpenExternalUrl, OnlyTheFourPrefixesReachTheOpener) {
  TestCore t;
  const std::vector<std::string> accepted = {"https://example.com/a?b=c", "http://127.0.0.1:8080/",
                                             "mailto:someone@example.com", "tel:+15551234567"};
  for (const auto& url : accepted) EXPECT_TRUE(t.ok("open_external_url", {{"url", url}}).is_null()) << url;
  // The host records what reaches the opener, so this compares both the exact text and the order
  // of the URLs.
  EXPECT_EQ(t.host.opened_urls(), accepted);

  // These are near misses: matching is case-sensitive, a leading space is not trimmed, and both
  // the second slash and the colon after tel are required. In the list after it, the NUL case
  // passes its length because the literal alone would end at the NUL, and it is split so that \0
  // does not absorb the digits 55 as an octal escape.
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://example.com", " https://x",
                                "ftp://example.com", "https:/", "tel", ""})
    EXPECT_EQ(t.error("open_external_url", {{"url", url}}), "Unsupported external URL scheme") << url;
  // A raw control character anywhere (a header smuggled after a line break, a bell, NUL,
  // DEL) is refused the same way; percent-encoded ones are plain text.
  for (const std::string& url : std::vector<std::string>{"https://example.com/\nSet-Cookie: a=b", "https://example.com/\r\nX: y",
                                "http://example.com/\a", "mailto:a@example.com\tb", std::string("tel:+1\0" "55", 8),
                                "https://example.com/\x1b[2J", "https://example.com/\x7f", "https://example.com\x01"})
    EXPECT_EQ(t.error("open_external_url", {{"url", url}}), "Unsupported external URL scheme") << Json(url).dump();
  // A refusal must come before the host is called, so the record still holds just the accepted
  // URLs.
  EXPECT_EQ(t.host.opened_urls().size(), accepted.size());
  EXPECT_TRUE(t.ok("open_external_url", {{"url", "https://example.com/a%0Ab%07"}}).is_null());
  EXPECT_EQ(t.host.opened_urls().size(), accepted.size() + 1);
}
