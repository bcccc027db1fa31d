// How a video's stored picture becomes the picture it shows: the turn its display
// matrix gives it (a phone stores an upright portrait clip as a landscape picture and
// a quarter turn) and the shape of its pixels (a DV, HDV or broadcast file stores
// 1440 x 1080 pixels that are shown 4:3 wide). Players show the picture turned and
// with its pixels' shape; the probe, the frame decoders and the player here do so too.
//
// Header-only, so that the media module and the player module each carry it without
// linking the other. Thread safety: pure functions.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace tessaline::renderer::display_geometry {

// Clockwise quarter turns (0..3) that bring a stored picture upright, from the display
// matrix that a stream carries as side data; 0 without one. A turn that is no whole
// quarter counts as the nearest one (players turn only by quarters); a matrix that
// mirrors the picture is taken for its turn alone.
inline int clockwise_quarter_turns(const AVStream* stream) {
  if (!stream) return 0;
  std::size_t size = 0;
  const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!data || size < 9 * sizeof(std::int32_t)) return 0;
  std::int32_t matrix[9];
  std::memcpy(matrix, data, sizeof matrix);
  const double counterclockwise = av_display_rotation_get(matrix);  // degrees, -180..180
  if (!std::isfinite(counterclockwise)) return 0;
  const long quarters = std::lround(-counterclockwise / 90.0);
  return static_cast<int>(((quarters % 4) + 4) % 4);
}

// The shown size of a stored picture of w x h with pixels of aspect sar_num:sar_den
// (0 or negative terms mean square pixels), before any turn. As players do it, a wide
// pixel widens the picture and a tall one makes it taller; nothing shrinks.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
inline Size shown_size(std::uint32_t w, std::uint32_t h, int sar_num, int sar_den, int turns) {
  std::uint64_t sw = w, sh = h;
  if (sar_num > 0 && sar_den > 0) {
    if (sar_num > sar_den) sw = std::max<std::uint64_t>(1, sw * std::uint64_t(sar_num) / std::uint64_t(sar_den));
    if (sar_den > sar_num) sh = std::max<std::uint64_t>(1, sh * std::uint64_t(sar_den) / std::uint64_t(sar_num));
  }
  constexpr std::uint64_t kMax = UINT32_MAX;
  Size out{static_cast<std::uint32_t>(std::min(sw, kMax)), static_cast<std::uint32_t>(std::min(sh, kMax))};
  if (turns % 2) std::swap(out.width, out.height);
  return out;
}

// Copies a picture of 4-byte pixels turned `turns` quarter turns clockwise: the source
// is src_w x src_h with rows `src_stride` bytes apart; the destination is src_h x src_w
// for odd turns, else src_w x src_h, with rows `dst_stride` bytes apart. The copy goes
// in small square tiles, so that the rows read and written stay in the cache.
inline void turn_pixels(const std::uint8_t* src, std::size_t src_stride, std::uint32_t src_w, std::uint32_t src_h,
                        int turns, std::uint8_t* dst, std::size_t dst_stride) {
  turns = ((turns % 4) + 4) % 4;
  const std::uint32_t dst_w = turns % 2 ? src_h : src_w, dst_h = turns % 2 ? src_w : src_h;
  auto at = [&](std::uint32_t x, std::uint32_t y) { return src + std::size_t(y) * src_stride + std::size_t(x) * 4; };
  constexpr std::uint32_t kTile = 16;
  for (std::uint32_t ty = 0; ty < dst_h; ty += kTile) {
    const std::uint32_t y_end = std::min(dst_h, ty + kTile);
    for (std::uint32_t tx = 0; tx < dst_w; tx += kTile) {
      const std::uint32_t x_end = std::min(dst_w, tx + kTile);
      for (std::uint32_t y = ty; y < y_end; ++y) {
        std::uint8_t* row = dst + std::size_t(y) * dst_stride;
        for (std::uint32_t x = tx; x < x_end; ++x) {
          const std::uint8_t* from;
          switch (turns) {
            case 1: from = at(y, src_h - 1 - x); break;
            case 2: from = at(src_w - 1 - x, src_h - 1 - y); break;
            case 3: from = at(src_w - 1 - y, x); break;
            default: from = at(x, y); break;
          }
          std::memcpy(row + std::size_t(x) * 4, from, 4);
        }
      }
    }
  }
}

}  // namespace tessaline::renderer::display_geometry
