/*
 * Builds the RGBA picture of a scene at one moment on the CPU. compose_frame fills the background,
 * then draws the visible layers in list order, so later ones cover earlier ones, and the first
 * visible layer that fails ends the call. Decoded video frames and their resized copies are kept
 * for one call and shared by the blurred background and the layer pass; the resized copies are
 * keyed by frame address, so the frame memo must keep the frames alive. Drawing is clipped to the
 * canvas, and resizing and blurring split their rows over threads.
 */
#include "renderer/compositor.hpp"

#include <immintrin.h>
#include <stb/stb_image_resize.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "renderer/hex.hpp"
#include "renderer/text_renderer.hpp"

namespace tessaline::renderer::compositor {

namespace {

using types::RgbaImage;
using types::Rgba8;

// Largest standard deviation the blur uses: its kernel then spans 601 pixels, far
// beyond any visible difference, and the work per pixel stays bounded.
constexpr float kMaxBlurSigma = 100.0f;

// The contents are not to be relied on: a caller writes every byte itself or takes zeroed()
// instead.
types::PixelBuffer pixels(std::size_t bytes) { return types::PixelBuffer(bytes); }

// A buffer of zero bytes (filled in one pass: element-wise construction is far slower).
types::PixelBuffer zeroed(std::size_t bytes) {
  types::PixelBuffer b = pixels(bytes);
  if (bytes) std::memset(b.data(), 0, bytes);
  return b;
}

// Float to integer the way a saturating cast does: NaN is 0, out of range clamps.
std::int32_t to_i32(double v) {
  // Casting NaN or an out-of-range value is undefined behaviour, so these cases leave first. In
  // range the fraction is cut toward zero: -2.7 gives -2.
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}
std::uint32_t to_u32(double v) {
  // The negated test sends NaN to 0 along with zero and the negatives; 99.9 gives 99.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(v);
}

using types::frame_size_limit_error;

// Runs fn(begin, end) over [0, n) on up to four threads (the calling one included).
template <class F>
void parallel_rows(std::size_t n, std::size_t min_rows_per_thread, F&& fn) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. The next
  // line keeps small jobs on few threads: 200 rows with a minimum of 64 give 200 / 64 = 3 threads
  // at most.
  std::size_t threads = std::min<std::size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
  threads = std::min(threads, std::max<std::size_t>(1, n / std::max<std::size_t>(1, min_rows_per_thread)));
  if (threads <= 1) {
    fn(std::size_t{0}, n);
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  // Rounding up leaves no row over: 200 rows on 3 threads give a step of 67 and the ranges [0,
  // 67), [67, 134) and [134, 200).
  std::size_t step = (n + threads - 1) / threads;
  for (std::size_t t = 1; t < threads; ++t) {
    std::size_t begin = std::min(n, t * step), end = std::min(n, begin + step);
    // fn is captured by reference, which holds because the workers are joined before this function
    // returns. It runs on several ranges at once, so it must write only to its own rows.
    if (begin < end) workers.emplace_back([&fn, begin, end] { fn(begin, end); });
  }
  fn(std::size_t{0}, std::min(n, step));
  for (auto& w : workers) w.join();
}

// ---------------------------------------------------------------------------------
// Blending

// Source-over of one pixel with effective alpha `a` (image alpha x opacity). Values
// are truncated; the small bias keeps an exact result (255 * a / a) from landing just
// below its integer.
inline void blend_pixel(std::uint8_t* t, const std::uint8_t* s, float a) {
  constexpr float kBias = 1e-3f;
  // Colours are stored without premultiplied alpha, so the weighted sum is divided by the
  // resulting alpha. White at a = 0.5 over opaque black gives d = 1, out = 1, keep = 0.5 and v =
  // 127.501, stored as 127 with alpha 255.
  float d = t[3] / 255.0f;
  float out = a + (1.0f - a) * d;
  // A result this transparent would mean dividing by almost zero, so the target stays as it was.
  if (out < 0.001f) return;
  float keep = d * (1.0f - a);
  for (int c = 0; c < 3; ++c) {
    float v = (s[c] * a + t[c] * keep) / out + kBias;
    t[c] = static_cast<std::uint8_t>(std::min(v, 255.0f));
  }
  t[3] = static_cast<std::uint8_t>(std::min(out * 255.0f + kBias, 255.0f));
}

// The part of a w x h picture at (x, y) that lies on the canvas.
struct Overlap {
  // Columns i0 to i1 and rows j0 to j1 count in the picture's own coordinates, ends excluded;
  // adding x and y gives the place on the canvas.
  std::int64_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
  bool empty() const { return i0 >= i1 || j0 >= j1; }
};
Overlap overlap(const RgbaImage& canvas, std::int64_t w, std::int64_t h, std::int64_t x, std::int64_t y) {
  Overlap o;
  // A picture 50 wide at x = -10 on a canvas 100 wide gives i0 = 10 and i1 = min(50, 110) = 50.
  // One that lies wholly outside gives a start at or past its end, which empty() reports.
  o.i0 = std::max<std::int64_t>(0, -x);
  o.i1 = std::min<std::int64_t>(w, std::int64_t(canvas.width) - x);
  o.j0 = std::max<std::int64_t>(0, -y);
  o.j1 = std::min<std::int64_t>(h, std::int64_t(canvas.height) - y);
  return o;
}

float clamp_opacity(double opacity) {
  // std::clamp would let NaN through, so NaN is made invisible first.
  if (std::isnan(opacity)) return 0.0f;
  return static_cast<float>(std::clamp(opacity, 0.0, 1.0));
}

// ---------------------------------------------------------------------------------
// Colours

// Length of the Unicode white-space character at the start / end of s (0: none).
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  // Bytes are compared as unsigned, because a plain char above 0x7F may be negative.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // The two-byte forms are U+0085 and U+00A0.
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    unsigned c1 = b(1), c2 = b(2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                                      // U+1680
    if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
      return 3;                                                                              // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                                      // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                                      // U+3000
  }
  return 0;
}
std::size_t space_at_end(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    // A suffix counts only when the space found at its start fills it completely. For " a" the
    // two-byte suffix starts with a space of length 1, so nothing is cut.
    std::string_view tail = s.substr(s.size() - len);
    if (space_at_start(tail) == len) return len;
  }
  return 0;
}
std::string_view trim_space(std::string_view s) {
  while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
  return s;
}

// A decimal number in the usual float syntax (sign, digits, fraction, exponent, inf,
// nan); nothing else, no surrounding text.
std::optional<float> parse_float(std::string_view s) {
  // std::from_chars takes a minus sign but no plus sign, so one leading plus is removed here and a
  // second one is refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "12px" is not a number.
  if (ec != std::errc() || end != s.data() + s.size()) {
    if (ec == std::errc::result_out_of_range && end == s.data() + s.size())
      return s[0] == '-' ? -INFINITY : INFINITY;
    return std::nullopt;
  }
  return v;
}

std::uint8_t channel_from(std::string_view part) {
  // Text that is not a number counts as 0. Fractions are cut after clamping: 127.9 gives 127 and
  // 300 gives 255.
  float v = parse_float(part).value_or(0.0f);
  if (std::isnan(v)) return 0;
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

std::uint8_t alpha_from(std::string_view part) {
  // Alpha is written on a scale of 0 to 1, and text that is not a number means opaque. Unlike the
  // colour channels it is rounded: 0.5 gives 127.5, stored as 128.
  float v = parse_float(part).value_or(1.0f);
  if (std::isnan(v)) return 0;
  return static_cast<std::uint8_t>(std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// ---------------------------------------------------------------------------------
// Blur

// The blur's two passes over one row, for a symmetric kernel w[0..r] (w[0] the
// centre). Vertical: out[i] = sum over k of w[|k|] * rows[r + k][i], u8 in, float out.
// Horizontal: out[i] = sum over k of w[|k|] * centre[i + 4k] (RGBA floats, the row
// extended by r pixels on both sides), rounded to u8. AVX2 versions where the CPU has
// it; the plain loops are the reference.
void vertical_plain(float* out, const std::uint8_t* const* rows, const float* w, int r, std::size_t begin,
                    std::size_t n) {
  // rows holds 2r + 1 pointers with the centre row at index r. begin lets the AVX2 version hand
  // over the values left after its blocks of 32.
  for (std::size_t i = begin; i < n; ++i) {
    float acc = w[0] * float(rows[r][i]);
    for (int k = 1; k <= r; ++k) acc += w[k] * (float(rows[r - k][i]) + float(rows[r + k][i]));
    out[i] = acc;
  }
}

// Nearest integer (halves to even, as the vector path rounds) in 0..255.
inline std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::nearbyint(std::clamp(v, 0.0f, 255.0f))); }

void horizontal_plain(std::uint8_t* out, const float* centre, const float* w, int r, std::size_t begin,
                      std::size_t n) {
  // centre must be readable for 4r floats before index 0 and 4r floats past n, which the extended
  // row in gaussian_blur_window provides. Steps of 4 stay within one colour channel.
  for (std::size_t i = begin; i < n; ++i) {
    float acc = w[0] * centre[i];
    for (int k = 1; k <= r; ++k) acc += w[k] * (centre[i - 4 * std::size_t(k)] + centre[i + 4 * std::size_t(k)]);
    out[i] = to_byte(acc);
  }
}

// Reads exactly 8 bytes and widens them to eight 32-bit integers, ready for conversion to float.
__attribute__((target("avx2,fma"))) inline __m256i widen8(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// The target attribute allows AVX2 and FMA instructions in this function even if the rest is built
// without them, so it may be called only after have_avx2() has returned true.
__attribute__((target("avx2,fma"))) void vertical_avx2(float* out, const std::uint8_t* const* rows, const float* w,
                                                       int r, std::size_t n) {
  std::size_t i = 0;
  // Four sums of 8 floats each cover 32 bytes, or 8 RGBA pixels, per turn.
  for (; i + 32 <= n; i += 32) {
    __m256 w0 = _mm256_set1_ps(w[0]);
    const std::uint8_t* c = rows[r] + i;
    __m256 a0 = _mm256_mul_ps(w0, _mm256_cvtepi32_ps(widen8(c)));
    __m256 a1 = _mm256_mul_ps(w0, _mm256_cvtepi32_ps(widen8(c + 8)));
    __m256 a2 = _mm256_mul_ps(w0, _mm256_cvtepi32_ps(widen8(c + 16)));
    __m256 a3 = _mm256_mul_ps(w0, _mm256_cvtepi32_ps(widen8(c + 24)));
    for (int k = 1; k <= r; ++k) {
      __m256 wk = _mm256_set1_ps(w[k]);
      const std::uint8_t* u = rows[r - k] + i;
      const std::uint8_t* d = rows[r + k] + i;
      // Both rows at distance k share one weight, so their bytes are added as integers, which is
      // exact, and multiplied once.
      a0 = _mm256_fmadd_ps(wk, _mm256_cvtepi32_ps(_mm256_add_epi32(widen8(u), widen8(d))), a0);
      a1 = _mm256_fmadd_ps(wk, _mm256_cvtepi32_ps(_mm256_add_epi32(widen8(u + 8), widen8(d + 8))), a1);
      a2 = _mm256_fmadd_ps(wk, _mm256_cvtepi32_ps(_mm256_add_epi32(widen8(u + 16), widen8(d + 16))), a2);
      a3 = _mm256_fmadd_ps(wk, _mm256_cvtepi32_ps(_mm256_add_epi32(widen8(u + 24), widen8(d + 24))), a3);
    }
    _mm256_storeu_ps(out + i, a0);
    _mm256_storeu_ps(out + i + 8, a1);
    _mm256_storeu_ps(out + i + 16, a2);
    _mm256_storeu_ps(out + i + 24, a3);
  }
  // Fewer than 32 values remain from i on, and the plain loop finishes them without reading past
  // the row.
  vertical_plain(out, rows, w, r, i, n);
}

__attribute__((target("avx2,fma"))) void horizontal_avx2(std::uint8_t* out, const float* centre, const float* w,
                                                         int r, std::size_t n) {
  const __m256 lo = _mm256_setzero_ps(), hi = _mm256_set1_ps(255.0f);
  // The pack instructions work within each 128-bit half, which leaves the low halves of i0, i1, i2
  // and i3 followed by their high halves. This permutation puts each low half back beside its high
  // half.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256 w0 = _mm256_set1_ps(w[0]);
    const float* c = centre + i;
    __m256 a0 = _mm256_mul_ps(w0, _mm256_loadu_ps(c));
    __m256 a1 = _mm256_mul_ps(w0, _mm256_loadu_ps(c + 8));
    __m256 a2 = _mm256_mul_ps(w0, _mm256_loadu_ps(c + 16));
    __m256 a3 = _mm256_mul_ps(w0, _mm256_loadu_ps(c + 24));
    for (int k = 1; k <= r; ++k) {
      __m256 wk = _mm256_set1_ps(w[k]);
      const float* l = c - 4 * std::size_t(k);
      const float* g = c + 4 * std::size_t(k);
      a0 = _mm256_fmadd_ps(wk, _mm256_add_ps(_mm256_loadu_ps(l), _mm256_loadu_ps(g)), a0);
      a1 = _mm256_fmadd_ps(wk, _mm256_add_ps(_mm256_loadu_ps(l + 8), _mm256_loadu_ps(g + 8)), a1);
      a2 = _mm256_fmadd_ps(wk, _mm256_add_ps(_mm256_loadu_ps(l + 16), _mm256_loadu_ps(g + 16)), a2);
      a3 = _mm256_fmadd_ps(wk, _mm256_add_ps(_mm256_loadu_ps(l + 24), _mm256_loadu_ps(g + 24)), a3);
    }
    // Round to the nearest integer in 0..255 and pack 32 values into bytes in order.
    __m256i i0 = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(a0, lo), hi));
    __m256i i1 = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(a1, lo), hi));
    __m256i i2 = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(a2, lo), hi));
    __m256i i3 = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(a3, lo), hi));
    __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(i0, i1), _mm256_packus_epi32(i2, i3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permutevar8x32_epi32(bytes, order));
  }
  // The remaining values go through the plain loop, whose rounding of halves to even matches the
  // conversion above under the default rounding mode.
  horizontal_plain(out, centre, w, r, i, n);
}

bool have_avx2() {
  // The CPU is asked once per process, and the static's initialisation is thread-safe. FMA is
  // tested too, since the vector versions use both.
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

// Half of a normalised Gaussian kernel: w[0] the centre, w[k] at distance k.
std::vector<float> gaussian_kernel(float sigma) {
  // The kernel reaches three standard deviations to each side: sigma 1 gives radius 3. Zero,
  // negative or NaN gives the single weight 1, with which the blur only copies.
  int radius = sigma > 0 ? static_cast<int>(std::ceil(3.0f * sigma)) : 0;
  if (radius == 0) return {1.0f};
  std::vector<double> w(radius + 1);
  double sum = 0;
  for (int k = 0; k <= radius; ++k) {
    w[k] = std::exp(-(double(k) * k) / (2.0 * double(sigma) * sigma));
    // An off-centre weight is used on both sides and so counts twice. Dividing by the sum makes
    // the full kernel add up to 1, which keeps the brightness: for sigma 1 the sum is about 2.506
    // and the centre weight becomes about 0.399.
    sum += k == 0 ? w[k] : 2 * w[k];
  }
  std::vector<float> out(radius + 1);
  for (int k = 0; k <= radius; ++k) out[k] = static_cast<float>(w[k] / sum);
  return out;
}

// Repeats the edge for positions outside: with size 10, -2 gives 0 and 12 gives 9. The size must
// be at least 1.
std::int64_t clamp_index(std::int64_t v, std::int64_t size) { return std::min(std::max<std::int64_t>(v, 0), size - 1); }

}  // namespace

// ---------------------------------------------------------------------------------

std::uint64_t memo_frame_number(double source_time, double fps) {
  // Rounding lets nearby times share a frame number: at 30 fps, 1.0 s gives 30 and 1.01 s gives
  // 30.3, both number 30.
  double v = std::round(source_time * fps);
  // NaN and negative times count as frame 0; the next line stops at the largest value because
  // casting 2^64 or more is undefined.
  if (!(v > 0)) return 0;
  if (v >= 1.8446744073709552e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

Rgba8 parse_css_color(std::string_view text) {
  // Every leading # is skipped and anything after six digits is ignored. A short form such as
  // "#fff" has only three digits and becomes opaque black.
  std::size_t start = text.find_first_not_of('#');
  std::string_view s = start == std::string_view::npos ? std::string_view() : text.substr(start);
  if (s.size() < 6) return Rgba8{0, 0, 0, 255};
  return Rgba8{hex_pair(s, 0, 0), hex_pair(s, 2, 0), hex_pair(s, 4, 0), 255};
}

// An empty result means that there is nothing to draw: empty text, "transparent", an unknown form
// and zero alpha all end that way, and overlay_rect then leaves the canvas alone.
std::optional<Rgba8> parse_rect_color(std::string_view text) {
  std::string_view s = trim_space(text);
  if (s.empty()) return std::nullopt;
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  std::string low = lower(s);
  if (low == "transparent") return std::nullopt;
  // Length 7 is # with three pairs of digits, and length 9 adds a fourth pair for alpha. Other
  // lengths fall through to the rgb forms, which a leading # cannot match.
  if (s[0] == '#' && (s.size() == 7 || s.size() == 9)) {
    Rgba8 c{hex_pair(s, 1, 0), hex_pair(s, 3, 0), hex_pair(s, 5, 0), 255};
    if (s.size() == 9) c.a = hex_pair(s, 7, 255);
    if (c.a == 0) return std::nullopt;
    return c;
  }
  // inner and the parts are views into low, so low must outlive them. "rgba(1,2,3,0.5)" has 15
  // characters, and taking 9 from position 5 leaves "1,2,3,0.5".
  std::string_view inner;
  if (low.size() >= 6 && low.rfind("rgba(", 0) == 0 && low.back() == ')')
    inner = std::string_view(low).substr(5, low.size() - 6);
  else if (low.size() >= 5 && low.rfind("rgb(", 0) == 0 && low.back() == ')')
    inner = std::string_view(low).substr(4, low.size() - 5);
  else
    return std::nullopt;
  std::vector<std::string_view> parts;
  // Empty pieces are kept: "1,,3" gives three parts, the middle of which channel_from reads as 0.
  for (std::size_t at = 0;;) {
    std::size_t comma = inner.find(',', at);
    parts.push_back(trim_space(inner.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  // The count is not tied to the name: rgb may carry a fourth part as alpha, and rgba may leave it
  // out.
  if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  Rgba8 c{channel_from(parts[0]), channel_from(parts[1]), channel_from(parts[2]), 255};
  if (parts.size() == 4) c.a = alpha_from(parts[3]);
  if (c.a == 0) return std::nullopt;
  return c;
}

void alpha_overlay(RgbaImage& canvas, const RgbaImage& image, std::int64_t x, std::int64_t y, double opacity) {
  float op = clamp_opacity(opacity);
  Overlap o = overlap(canvas, image.width, image.height, x, y);
  if (o.empty() || image.pixels.empty()) return;
  const std::size_t cw = canvas.width, iw = image.width;
  for (std::int64_t j = o.j0; j < o.j1; ++j) {
    // Both row pointers start at the first visible column, so the loops below count from 0 and
    // need no further bounds checks.
    std::uint8_t* t = canvas.pixels.data() + ((std::size_t(y + j) * cw) + std::size_t(x + o.i0)) * 4;
    const std::uint8_t* s = image.pixels.data() + (std::size_t(j) * iw + std::size_t(o.i0)) * 4;
    std::int64_t n = o.i1 - o.i0;
    if (op == 1.0f) {
      // Opaque pixels replace the target: copy them in runs.
      std::int64_t i = 0;
      while (i < n) {
        std::int64_t run = i;
        while (run < n && s[run * 4 + 3] == 255) ++run;
        if (run > i) {
          std::memcpy(t + i * 4, s + i * 4, std::size_t(run - i) * 4);
          i = run;
          continue;
        }
        float a = s[i * 4 + 3] / 255.0f;
        // The smallest non-zero alpha is 1 / 255, about 0.0039, so at full opacity only fully
        // transparent pixels are passed over.
        if (a >= 0.001f) blend_pixel(t + i * 4, s + i * 4, a);
        ++i;
      }
      continue;
    }
    // Below full opacity even an opaque pixel lets the target show through, so none can be copied.
    // An opacity of 0 makes a = 0 for every pixel and changes nothing.
    for (std::int64_t i = 0; i < n; ++i) {
      float a = s[i * 4 + 3] / 255.0f * op;
      if (a < 0.001f) continue;
      blend_pixel(t + i * 4, s + i * 4, a);
    }
  }
}

Result<RgbaImage> resize_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  if (!types::frame_size_allowed(width, height)) return err(frame_size_limit_error("Layer", width, height));
  RgbaImage out{width, height, pixels(std::size_t(width) * height * 4)};
  if (width == 0 || height == 0) return out;
  // An empty source has no pixel to sample, so the result is filled as fully transparent.
  if (image.width == 0 || image.height == 0) {
    std::fill(out.pixels.begin(), out.pixels.end(), 0);
    return out;
  }
  bool failed = false;
  // Each strip samples its own share of the source height, from begin / height to end / height, so
  // the strips together cover the picture once. With a height of 200 on three threads the first
  // strip takes 0 to 67 / 200 = 0.335.
  parallel_rows(height, 64, [&](std::size_t begin, std::size_t end) {
    int ok = stbir_resize_region(image.pixels.data(), int(image.width), int(image.height), 0,
                                 out.pixels.data() + begin * width * 4, int(width), int(end - begin), 0,
                                 STBIR_TYPE_UINT8, 4, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                 STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_FILTER_TRIANGLE,
                                 STBIR_COLORSPACE_LINEAR, nullptr, 0.0f, float(double(begin) / height), 1.0f,
                                 float(double(end) / height));
    if (!ok) failed = true;
  });
  if (failed) return err("Failed to resize an image of " + std::to_string(image.width) + "x" +
                         std::to_string(image.height) + " pixels");
  return out;
}

// Computes only a window of the blurred picture: out sets its size and must already own its
// pixels, and (x0, y0) is its top left corner within image. out must not be image itself, since
// source rows are still read after other rows have been written.
void gaussian_blur_window(const RgbaImage& image, float sigma, std::uint32_t x0, std::uint32_t y0, RgbaImage& out) {
  const std::int64_t W = image.width, H = image.height;
  const std::size_t ow = out.width, oh = out.height;
  if (W == 0 || H == 0 || ow == 0 || oh == 0) return;
  // The negated test also turns NaN into 0, which makes the blur a plain copy of the window.
  if (!(sigma > 0)) sigma = 0;
  sigma = std::min(sigma, kMaxBlurSigma);
  const std::vector<float> w = gaussian_kernel(sigma);
  const std::int64_t r = std::int64_t(w.size()) - 1;

  // Source columns the horizontal pass reads (edges extended): [x0 - r, x0 + ow + r).
  const std::int64_t ext = std::int64_t(ow) + 2 * r;
  // The vertical pass is limited to columns that exist. With x0 = 0, ow = 10, r = 3 and W = 12,
  // ext is 16, but cx0 is 0 and cx1 = min(12, 13) = 12.
  const std::int64_t cx0 = std::max<std::int64_t>(0, std::int64_t(x0) - r);
  const std::int64_t cx1 = std::min<std::int64_t>(W, std::int64_t(x0) + std::int64_t(ow) + r);
  const std::size_t cols = std::size_t(cx1 - cx0) * 4;

  const bool simd = have_avx2();
  parallel_rows(oh, 16, [&](std::size_t begin, std::size_t end) {
    // Every call of this function has its own work buffers and writes only its own output rows, so
    // the threads need no lock.
    std::vector<float> vertical(cols);
    std::vector<float> extended(std::size_t(ext) * 4);
    std::vector<const std::uint8_t*> rows(std::size_t(2 * r + 1));
    for (std::size_t row = begin; row < end; ++row) {
      // Vertical pass over the needed columns of this output row (edges extended).
      std::int64_t sy = std::int64_t(y0) + std::int64_t(row);
      // Rows above the top or below the bottom point to the edge row, so the kernel stays inside
      // the picture.
      for (std::int64_t k = -r; k <= r; ++k)
        rows[std::size_t(k + r)] = image.pixels.data() + (std::size_t(clamp_index(sy + k, H)) * W + cx0) * 4;
      if (simd)
        vertical_avx2(vertical.data(), rows.data(), w.data(), int(r), cols);
      else
        vertical_plain(vertical.data(), rows.data(), w.data(), int(r), 0, cols);
      // Extend the edges so the horizontal pass needs no bounds checks.
      for (std::int64_t e = 0; e < ext; ++e) {
        // In the example above, e = 0 means column -3 and takes column 0, while e = 15 means
        // column 12 and takes 11. Subtracting cx0 is needed because vertical starts at that
        // column.
        std::int64_t sx = clamp_index(std::int64_t(x0) - r + e, W);
        std::memcpy(&extended[std::size_t(e) * 4], &vertical[std::size_t(sx - cx0) * 4], 4 * sizeof(float));
      }
      // Both calls below start r pixels into the extended row, which leaves r pixels to read on
      // either side.
      std::uint8_t* dst = out.pixels.data() + row * ow * 4;
      if (simd)
        horizontal_avx2(dst, extended.data() + r * 4, w.data(), int(r), ow * 4);
      else
        horizontal_plain(dst, extended.data() + r * 4, w.data(), int(r), 0, ow * 4);
    }
  });
}

Status overlay_with_transform(RgbaImage& canvas, const RgbaImage& image, const types::TransformDesc& transform,
                              std::uint32_t width, std::uint32_t height, double opacity, ResizedCache* resized_cache) {
  if (image.width == 0 || image.height == 0) return ok();
  const double iw = image.width, ih = image.height;
  // The picture is fitted into width x height with its proportions kept, then scaled and centred,
  // with position as an offset. A 200 x 100 picture in 400 x 400 at scale 1 has fit = min(2, 4) =
  // 2 and size 400 x 200; without an offset it lands at x = 0, y = 100.
  double fit = std::min(double(width) / iw, double(height) / ih);
  double nw = transform.scale * fit * iw, nh = transform.scale * fit * ih;
  std::uint32_t tw = to_u32(nw), th = to_u32(nh);
  // to_u32 stops at its largest value, so huge sizes are also tested as doubles, and the error
  // gets the sizes before conversion.
  if (nw >= 4294967296.0 || nh >= 4294967296.0 || !types::frame_size_allowed(tw, th))
    return err(frame_size_limit_error("Layer", nw, nh));
  // A side that shrinks below one pixel leaves nothing to draw, which counts as success.
  if (tw == 0 || th == 0) return ok();
  std::int64_t x = to_i32(width / 2.0 + transform.position.x - nw / 2.0);
  std::int64_t y = to_i32(height / 2.0 + transform.position.y - nh / 2.0);
  // At its own size the picture is drawn directly, without a resize or a cache entry.
  if (tw == image.width && th == image.height) {
    alpha_overlay(canvas, image, x, y, opacity);
    return ok();
  }
  // Only a picture that reaches the canvas needs resizing.
  Overlap o = overlap(canvas, tw, th, x, y);
  if (o.empty() || clamp_opacity(opacity) == 0.0f) return ok();
  // The key holds the picture's address, so a cached entry is right only while that picture stays
  // alive. The position is not part of it: the same frame at the same size is reused wherever it
  // is placed.
  auto key = std::make_tuple(&image, tw, th);
  if (resized_cache) {
    if (auto it = resized_cache->find(key); it != resized_cache->end()) {
      alpha_overlay(canvas, *it->second, x, y, opacity);
      return ok();
    }
  }
  auto resized = resize_triangle(image, tw, th);
  if (!resized) return std::move(resized).take_error();
  alpha_overlay(canvas, *resized, x, y, opacity);
  // The resized picture is moved into the cache only after it has been drawn.
  if (resized_cache) resized_cache->emplace(key, std::make_shared<const RgbaImage>(std::move(resized).value()));
  return ok();
}

void overlay_rect(RgbaImage& canvas, const types::RectDesc& rect, std::string_view color, double opacity) {
  auto colour = parse_rect_color(color);
  if (!colour) return;
  double w = std::round(rect.width), h = std::round(rect.height);
  // A width of 0.4 rounds to 0 and draws nothing; the negated tests reject NaN too.
  if (!(w >= 1) || !(h >= 1)) return;
  std::int64_t x = to_i32(std::round(rect.x)), y = to_i32(std::round(rect.y));
  // The filled picture is uniform: blend its on-canvas part only.
  std::int64_t iw = static_cast<std::int64_t>(std::min(w, 4294967295.0));
  std::int64_t ih = static_cast<std::int64_t>(std::min(h, 4294967295.0));
  Overlap o = overlap(canvas, iw, ih, x, y);
  if (o.empty()) return;
  // a already combines the colour's alpha with the opacity. blend_pixel reads only the three
  // colour bytes of src, so alpha is not applied twice.
  float a = colour->a / 255.0f * clamp_opacity(opacity);
  if (a < 0.001f) return;
  const std::uint8_t src[4] = {colour->r, colour->g, colour->b, colour->a};
  for (std::int64_t j = o.j0; j < o.j1; ++j) {
    std::uint8_t* t = canvas.pixels.data() + (std::size_t(y + j) * canvas.width + std::size_t(x + o.i0)) * 4;
    for (std::int64_t i = 0; i < o.i1 - o.i0; ++i) blend_pixel(t + i * 4, src, a);
  }
}

// ---------------------------------------------------------------------------------

Result<std::string> Compositor::checked_path(const std::string& path) const {
  // Without a rule the path passes unchanged; with one, callers must use the returned text, which
  // may differ from the scene's.
  if (!path_rule_) return path;
  return path_rule_(path);
}

Result<std::shared_ptr<const RgbaImage>> Compositor::decode_cached(FrameMemo& memo, const std::string& path,
                                                                   double source_time, double fps,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   bool force_cli) {
  // Neither the size nor force_cli is in the key, so one memo must serve a single target size.
  // compose_frame meets this with a new memo per call and the scene's fixed size.
  auto key = std::make_pair(path, memo_frame_number(source_time, fps));
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  auto frame = decoder_->decode_shared_frame(path, source_time, fps, width, height, force_cli);
  // A failure is not remembered: a frame that failed in the blur pass is tried again in the layer
  // pass, which reports the error.
  if (!frame) return std::move(frame).take_error();
  memo.emplace(std::move(key), *frame);
  return std::move(frame).value();
}

Result<std::shared_ptr<const RgbaImage>> Compositor::load_image(const std::string& path) {
  // The checked path is used for loading, but messages name the path as the scene gave it.
  auto checked = checked_path(path);
  if (!checked) return err("Failed to load image " + path + ": " + checked.error());
  auto image = images_->load(*checked);
  if (!image) return err("Failed to load image " + path + ": " + image.error());
  return std::move(image).value();
}

// The frame memo and the resized pictures belong to a single compose_frame call, so only the
// longer-lived caches need emptying.
void Compositor::clear_caches() {
  decoder_->clear_caches();
  images_->clear();
}

namespace {

// Source time of a video or image layer at timeline time t, when it is visible.
template <class L>
std::optional<double> media_time(const L& layer, double t) {
  // With t = 5, an offset of 3, a trim of 10 and a duration of 4, s is 12 and lies within 10 to
  // 14.
  double s = t - layer.time_offset + layer.trim_start;
  // The start has a tolerance of 1 ms, so rounding does not hide the first frame; the result may
  // then lie just before trim_start. The end is exclusive.
  if (s >= layer.trim_start - 0.001 && s < layer.trim_start + layer.duration) return s;
  return std::nullopt;
}

template <class L>
bool timed_visible(const L& layer, double t) {
  // The end is exclusive, so of two layers placed back to back only the later one shows at the
  // joint.
  return layer.start_time <= t && t < layer.start_time + layer.duration;
}

}  // namespace

void Compositor::blur_background(FrameMemo& memo, ResizedCache& resized, const types::SceneDescription& scene,
                                 double time, float sigma, RgbaImage& canvas) {
  const std::uint32_t W = scene.width, H = scene.height;
  if (W == 0 || H == 0) return;
  // The visible videos on their own, placed as in the layer pass; failures are left
  // for the layer pass to report.
  RgbaImage under{W, H, zeroed(std::size_t(W) * H * 4)};
  for (const types::LayerDesc& layer : scene.layers) {
    const auto* video = std::get_if<types::LayerDesc::Video>(&layer.value);
    if (!video) continue;
    auto s = media_time(*video, time);
    if (!s) continue;
    auto path = checked_path(video->file_path);
    if (!path) continue;
    auto frame = decode_cached(memo, *path, *s, scene.fps, W, H, video->force_cli_decode);
    if (!frame) continue;
    (void)overlay_with_transform(under, **frame, video->transform, W, H, video->opacity, &resized);
  }

  // Enlarged by 1.4, blurred, and its centre copied in. Only the window that the
  // centre's blur reads is resized.
  const std::uint32_t W2 = static_cast<std::uint32_t>(static_cast<float>(W) * 1.4f);
  // A 1920 x 1080 canvas becomes 2688 x 1512, and the centre starts at cx = 384, cy = 216.
  const std::uint32_t H2 = static_cast<std::uint32_t>(static_cast<float>(H) * 1.4f);
  const std::uint32_t cx = (W2 - std::min(W, W2)) / 2, cy = (H2 - std::min(H, H2)) / 2;
  // The limits match those in gaussian_blur_window, so the radius r below equals the one its
  // kernel uses and the window has just the margin that is read.
  float s = std::isnan(sigma) || sigma <= 0 ? 0.0f : std::min(sigma, kMaxBlurSigma);
  const std::int64_t r = static_cast<std::int64_t>(std::ceil(3.0f * s));
  // In the example, sigma 10 gives r = 30, columns 354 to 2334 and rows 186 to 1326, so 1980 x
  // 1140 pixels are resized instead of 2688 x 1512. Where the margin is cut at the picture's
  // border, the blur's edge extension takes over.
  const std::int64_t wx0 = std::max<std::int64_t>(0, std::int64_t(cx) - r);
  const std::int64_t wx1 = std::min<std::int64_t>(W2, std::int64_t(cx) + W + r);
  const std::int64_t wy0 = std::max<std::int64_t>(0, std::int64_t(cy) - r);
  const std::int64_t wy1 = std::min<std::int64_t>(H2, std::int64_t(cy) + H + r);
  const std::uint32_t ww = std::uint32_t(wx1 - wx0), wh = std::uint32_t(wy1 - wy0);
  RgbaImage window{ww, wh, pixels(std::size_t(ww) * wh * 4)};
  // The region is given as fractions of the enlarged picture, and each strip adds its own begin
  // and end to wy0 to find its share.
  parallel_rows(wh, 64, [&](std::size_t begin, std::size_t end) {
    stbir_resize_region(under.pixels.data(), int(W), int(H), 0, window.pixels.data() + begin * ww * 4, int(ww),
                        int(end - begin), 0, STBIR_TYPE_UINT8, 4, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                        STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR,
                        nullptr, float(double(wx0) / W2), float(double(wy0 + std::int64_t(begin)) / H2),
                        float(double(wx1) / W2), float(double(wy0 + std::int64_t(end)) / H2));
  });
  // W2 >= W and H2 >= H: the centre is exactly the canvas.
  gaussian_blur_window(window, s, std::uint32_t(cx - wx0), std::uint32_t(cy - wy0), canvas);
}

Result<RgbaImage> Compositor::compose_frame(const types::SceneDescription& scene, double time) {
  const std::uint32_t W = scene.width, H = scene.height;
  // The size is tested before the canvas is allocated, so an oversized scene costs no memory.
  if (!types::frame_size_allowed(W, H)) return err(frame_size_limit_error("Canvas", W, H));
  RgbaImage canvas{W, H, zeroed(std::size_t(W) * H * 4)};
  FrameMemo memo;
  // Video frames placed by the blur pass and the layer pass are resized once.
  ResizedCache resized;

  if (const auto* color = std::get_if<types::BackgroundDesc::Color>(&scene.background.value)) {
    // The canvas starts as all zero bytes, so a transparent background needs no work. The
    // comparison is exact: other spellings go to parse_css_color.
    if (color->color != "transparent") {
      Rgba8 c = parse_css_color(color->color);
      for (std::size_t i = 0; i < canvas.pixels.size(); i += 4) {
        canvas.pixels[i] = c.r;
        canvas.pixels[i + 1] = c.g;
        canvas.pixels[i + 2] = c.b;
        canvas.pixels[i + 3] = c.a;
      }
    }
  } else if (const auto* blur = std::get_if<types::BackgroundDesc::Blur>(&scene.background.value)) {
    // The blurred centre overwrites the whole canvas, so this must come before the layers.
    blur_background(memo, resized, scene, time, blur->blur_intensity, canvas);
  }

  for (const types::LayerDesc& layer : scene.layers) {
    if (const auto* rect = std::get_if<types::LayerDesc::Rect>(&layer.value)) {
      if (timed_visible(*rect, time)) overlay_rect(canvas, rect->rect, rect->color, rect->opacity);
    } else if (const auto* text = std::get_if<types::LayerDesc::Text>(&layer.value)) {
      // Visibility is tested first, so a hidden text layer is never rendered and cannot fail the
      // frame.
      if (!timed_visible(*text, time)) continue;
      text_renderer::TextRenderParams params{text->content,     text->font_size,        text->font_family,
                                             text->color,       text->background_color, text->font_weight,
                                             text->font_style,  text->stroke_color,     text->stroke_width,
                                             H};
      auto image = text_renderer::render_text(params);
      if (!image) return std::move(image).take_error();
      // Text is centred on the canvas and moved by its position, without the fitting and scaling
      // that pictures get.
      std::int64_t x = to_i32(W / 2.0 + text->transform.position.x - image->width / 2.0);
      std::int64_t y = to_i32(H / 2.0 + text->transform.position.y - image->height / 2.0);
      alpha_overlay(canvas, *image, x, y, text->opacity);
    } else if (const auto* video = std::get_if<types::LayerDesc::Video>(&layer.value)) {
      auto s = media_time(*video, time);
      // Hidden videos are skipped before their path is checked, so a missing file matters only
      // while its layer is visible.
      if (!s) continue;
      auto path = checked_path(video->file_path);
      if (!path) return std::move(path).take_error();
      // The memo is keyed by the checked path, so a frame already decoded for the blurred
      // background is found here.
      auto frame = decode_cached(memo, *path, *s, scene.fps, W, H, video->force_cli_decode);
      if (!frame) return std::move(frame).take_error();
      auto placed = overlay_with_transform(canvas, **frame, video->transform, W, H, video->opacity, &resized);
      if (!placed) return std::move(placed).take_error();
    } else if (const auto* still = std::get_if<types::LayerDesc::Image>(&layer.value)) {
      // Only visibility matters for a still; the source time itself is not used.
      if (!media_time(*still, time)) continue;
      auto image = load_image(still->file_path);
      if (!image) return std::move(image).take_error();
      // No resized cache is passed: image is released at the end of this turn, so its address
      // could later belong to another picture.
      auto placed = overlay_with_transform(canvas, **image, still->transform, W, H, still->opacity);
      if (!placed) return std::move(placed).take_error();
    }
  }
  return canvas;
}

}  // namespace tessaline::renderer::compositor
