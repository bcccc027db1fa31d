// Videos whose stored picture differs from the one shown, made at test time: turned
// by a display matrix (as phones store an upright clip) or coded with non-square
// pixels (DV, HDV, broadcast). Every file shows the same picture once it is displayed
// as the file says: a grey field with a white arrow that points up, a red mark in the
// top-left corner, a green one in the top-right, a magenta square below the arrow and
// the frame's number, so that a frame on its side, upside down, mirrored or squeezed
// differs from it everywhere.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_host.hpp"

namespace tessaline::testing::pictures {

struct Shape {
  const char* name;
  int rotation;            // the display matrix's rotation as ffprobe shows it (counterclockwise)
  int sar_num, sar_den;    // sample aspect ratio of the coded pixels
  int display_w, display_h;  // the picture as shown
  int coded_w, coded_h;      // the picture as stored
};

inline void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

inline constexpr int kFps = 30;

// The shapes of the table tests: every turn and the common non-square pixels.
inline const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"upright", 0, 1, 1, 320, 180, 320, 180},
      {"rot90", 90, 1, 1, 180, 320, 320, 180},
      {"rot180", 180, 1, 1, 320, 180, 320, 180},
      {"rot270", -90, 1, 1, 180, 320, 320, 180},
      {"sar4x3", 0, 4, 3, 320, 180, 240, 180},
      {"sar32x27", 0, 32, 27, 256, 144, 216, 144},
      {"rot90_sar4x3", 90, 4, 3, 180, 320, 240, 180},
  };
  return all;
}

// The picture as shown, at its display size (w x h), for lavfi.
inline std::string design_filter() {
  const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  std::string f;
  auto box = [&](const std::string& x, const std::string& y, const std::string& w, const std::string& h,
                 const std::string& colour) {
    f += ",drawbox=x=" + x + ":y=" + y + ":w=" + w + ":h=" + h + ":c=" + colour + ":t=fill";
  };
  box("iw*0.45", "ih*0.35", "iw*0.1", "ih*0.3", "white");  // the shaft
  for (int step = 0; step < 4; ++step) {                    // the head, widening downwards
    const double top = 0.15 + 0.05 * step, half = 0.05 + 0.05 * step;
    box("iw*" + std::to_string(0.5 - half), "ih*" + std::to_string(top), "iw*" + std::to_string(2 * half), "ih*0.05",
        "white");
  }
  box("0", "0", "iw*0.15", "ih*0.15", "red");
  box("iw*0.85", "0", "iw*0.15", "ih*0.15", "lime");
  box("(iw-min(iw\\,ih)*0.2)/2", "ih*0.7", "min(iw\\,ih)*0.2", "min(iw\\,ih)*0.2", "magenta");
  f += ",drawtext=fontfile=" + font + ":text='%{n}':fontsize=h/8:fontcolor=yellow:x=w*0.05:y=h*0.88";
  return f;
}

inline std::string lavfi_design(int w, int h, double seconds) {
  return "color=c=0x404040:s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=" + std::to_string(kFps) +
         ":d=" + std::to_string(seconds) + design_filter();
}

// Writes an H.264 MP4 of `seconds` in the given shape, with a tone.
inline void make_video(const Shape& s, const fs::path& out, double seconds = 1.0) {
  // Stored = shown turned back: the display matrix turns it `rotation` degrees
  // counterclockwise, so it is stored turned as far clockwise.
  std::string store;
  switch (((s.rotation % 360) + 360) % 360) {
    case 90: store = ",transpose=clock"; break;
    case 180: store = ",hflip,vflip"; break;
    case 270: store = ",transpose=cclock"; break;
    default: break;
  }
  store += ",scale=" + std::to_string(s.coded_w) + ":" + std::to_string(s.coded_h) + ",setsar=" +
           std::to_string(s.sar_num) + "/" + std::to_string(s.sar_den) + ",format=yuv420p";
  // The turn is written the way one tags a clip afterwards (an encode would drop it).
  const fs::path coded = out.string() + ".coded.mp4";
  std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i \"" +
                    lavfi_design(s.display_w, s.display_h, seconds) + store +
                    "\" -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
                    " -c:v libx264 -crf 10 -g 10 -c:a aac -shortest '" + coded.string() +
                    "' && ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + coded.string() +
                    "' -c copy -metadata:s:v:0 rotate=" + std::to_string(s.rotation) + " '" + out.string() + "'";
  ASSERT_EQ(sh(cmd), 0) << cmd;
  fs::remove(coded);
}

// Packed RGBA, width x height.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

inline Picture raw_rgba(const std::string& ffmpeg_args, int w, int h) {
  Picture p{w, h, {}};
  std::string out = sh_output("ffmpeg -hide_banner -loglevel error -nostdin " + ffmpeg_args +
                              " -frames:v 1 -f rawvideo -pix_fmt rgba pipe:1");
  p.rgba.assign(out.begin(), out.end());
  return p;
}

// The picture as designed, frame `frame`, scaled to w x h.
inline Picture design_frame(const Shape& s, int frame, int w, int h) {
  return raw_rgba("-f lavfi -i \"" + lavfi_design(s.display_w, s.display_h, 1.0 + frame / double(kFps)) +
                      ",select=eq(n\\," + std::to_string(frame) + "),scale=" + std::to_string(w) + ":" +
                      std::to_string(h) + "\"",
                  w, h);
}

// `-vf` that fits the shown picture (sample aspect applied) inside w x h, centred on
// black, as a player draws it into a window of that size.
inline std::string fit_filter(int w, int h) {
  const std::string W = std::to_string(w), H = std::to_string(h);
  return "scale=trunc(iw*sar/2)*2:ih,setsar=1,scale=" + W + ":" + H +
         ":force_original_aspect_ratio=decrease,pad=" + W + ":" + H + ":(ow-iw)/2:(oh-ih)/2:black";
}

// ffmpeg's own frame of the file at `seconds` (its display matrix applied), fitted
// into w x h.
inline Picture ffmpeg_fitted_frame(const fs::path& video, double seconds, int w, int h) {
  char at[32];
  std::snprintf(at, sizeof at, "%.6f", seconds);
  return raw_rgba(std::string("-ss ") + at + " -i '" + video.string() + "' -vf \"" + fit_filter(w, h) + "\"", w, h);
}

// Mean absolute difference per colour channel (alpha left out), 0..255; 255 when the
// sizes differ.
inline double mean_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t pixels) {
  double sum = 0;
  for (std::size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) sum += std::abs(int(a[i * 4 + c]) - int(b[i * 4 + c]));
  return pixels ? sum / (pixels * 3.0) : 255;
}

inline double mean_difference(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size() ||
      a.rgba.size() != std::size_t(a.width) * a.height * 4)
    return 255;
  return mean_difference(a.rgba.data(), b.rgba.data(), std::size_t(a.width) * a.height);
}

// The same picture turned half a turn: what an upside-down frame would be compared with.
inline Picture half_turned(const Picture& p) {
  Picture out = p;
  const std::size_t n = std::size_t(p.width) * p.height;
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 4; ++c) out.rgba[i * 4 + c] = p.rgba[(n - 1 - i) * 4 + c];
  return out;
}

// Frames match when they differ by at most this much on average: coding, the squeeze
// of non-square pixels and the scalers' filters stay well below it, while a frame on
// its side, upside down or squeezed differs by several times as much.
inline constexpr double kSamePicture = 9.0;

}  // namespace tessaline::testing::pictures
