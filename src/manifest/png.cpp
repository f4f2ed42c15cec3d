// PNG decoding with libpng; the Windows build decodes with WIC instead (platform/win32/png.cpp).

#include <png.h>

#include <cstring>
#include <string>

#include "manifest/app_config.hpp"

namespace morvane::manifest {

// libpng works in two steps here: the begin call reads the header and fills in the size, the
// finish call decodes the pixels into a buffer the caller has sized.
base::Result<framework::Image> decode_png_rgba(std::span<const std::uint8_t> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return base::failf("decoding PNG: {}", image.message);
  }
  // Set after the begin call, which stores the file's own format here, and before PNG_IMAGE_SIZE,
  // which depends on it: 2x3 pixels give 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  framework::Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return base::failf("decoding PNG: {}", message);
  }
  return out;
}

}  // namespace morvane::manifest
