// The compositor: composes preview frames from a scene of layers. It shares the
// process's frame decoder (one decode session and frame cache for single frames and
// composed previews) and owns the image cache.
#pragma once
#include <memory>

#include "renderer/decoder.hpp"
#include "renderer/image_loader.hpp"

namespace tessaline::renderer::compositor {

class Compositor {
 public:
  Compositor(std::shared_ptr<decoder::Decoder> decoder, std::shared_ptr<image_loader::ImageLoader> images)
      : decoder_(std::move(decoder)), images_(std::move(images)) {}

  decoder::Decoder& decoder() { return *decoder_; }
  image_loader::ImageLoader& images() { return *images_; }

 private:
  std::shared_ptr<decoder::Decoder> decoder_;
  std::shared_ptr<image_loader::ImageLoader> images_;
};

}  // namespace tessaline::renderer::compositor
