/*
 * Turns an RGBA image into an owned Windows icon. The pixels are checked, copied into a 32-bit
 * bitmap in the system's byte order and paired with a mask; the icon is built from both and the
 * temporary bitmaps are deleted.
 */
#include "platform/win32/icon.hpp"

#include <cstring>

#include "platform/win32/common.hpp"

namespace morvane::platform::win32 {

base::Result<Icon> make_icon(const framework::Image& image) {
  // Only a wholly empty image succeeds with no icon; 0 by 16, or 0 by 0 with data, is an error.
  if (image.width == 0 && image.height == 0 && image.rgba.empty()) return Icon();
  constexpr std::uint32_t max_side = 1024;
  // The side limit keeps the size product and the signed casts in range. A 16 by 16 image needs
  // exactly 1024 bytes.
  if (image.width == 0 || image.height == 0 || image.width > max_side || image.height > max_side ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return base::fail("the icon's pixel data does not match its size");
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(image.width);
  header.bV5Height = -static_cast<LONG>(image.height);  // rows from the top, as the image has them
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color || !bits) return base::fail(last_error());
  auto* out = static_cast<std::uint8_t*>(bits);
  // Swaps red and blue to match the masks above: FF 00 00 80 is stored as 00 00 FF 80. Rows of
  // 4-byte pixels need no padding, so one index serves both buffers.
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i + 0] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i + 0];
    out[i + 3] = image.rgba[i + 3];
  }
  // The mask is unused for a 32-bit colour bitmap with alpha, but an icon must have one.
  HBITMAP mask = CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
  if (!mask) {
    const auto error = last_error();
    DeleteObject(color);
    return base::fail(error);
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  // Read before DeleteObject can change it. CreateIconIndirect copies both bitmaps, so they are
  // deleted either way.
  const DWORD code = icon ? ERROR_SUCCESS : GetLastError();
  DeleteObject(color);
  DeleteObject(mask);
  if (!icon) return base::fail(system_error(code));
  return Icon(icon);
}

}  // namespace morvane::platform::win32
