// Media made at test time for the renderer tests (ffmpeg, ImageMagick).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "support/test_host.hpp"

namespace tessaline::testing::fixtures {

// Runs ffmpeg quietly with the given arguments; fails the test when it fails.
inline void ffmpeg(const std::string& args) {
  ASSERT_EQ(sh("ffmpeg -hide_banner -loglevel error -nostdin -y " + args), 0) << args;
}

// A 25 fps H.264 MP4 (yuv420p) with one AAC track.
inline fs::path h264_mp4(const TempDir& dir, const std::string& name = "clip.mp4", int seconds = 2) {
  fs::path out = dir / name;
  ffmpeg("-f lavfi -i testsrc=duration=" + std::to_string(seconds) +
         ":size=320x240:rate=25 -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
         " -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" + out.string() + "'");
  return out;
}

}  // namespace tessaline::testing::fixtures
