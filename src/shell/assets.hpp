// The table of front-end files compiled into the executable. The definition is
// generated at build time by tessaline-pack-frontend (see cmake/Embed.cmake); the
// files' bytes are Brotli-compressed, one after the other, in tessaline_frontend_pack.
#pragma once
#include <cstddef>

extern "C" const unsigned char tessaline_frontend_pack[];
extern "C" const unsigned long long tessaline_frontend_pack_size;

namespace tessaline::shell::generated {

struct Asset {
  const char* path;                // "/index.html", "/assets/main.js", ...
  unsigned long long offset;       // where its compressed bytes start in the pack
  unsigned long long packed_size;  // their length
  unsigned long long size;         // the file's length
  const char* sha256;              // scripts: "sha256-<Base64>" of the file; else null
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

}  // namespace tessaline::shell::generated
