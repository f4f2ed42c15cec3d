// PNG decoding on Windows: WIC, which every Windows has, in place of libpng.

#include <windows.h>

#include <wincodec.h>

#include <expected>
#include <limits>

#include "manifest/app_config.hpp"
#include "platform/win32/com.hpp"

namespace morvane::manifest {

// Decodes the first frame to tightly packed RGBA rows from the top. Each step needs the object
// made by the one before, and the first failure returns its error, so no partial image comes back.
base::Result<framework::Image> decode_png_rgba(std::span<const std::uint8_t> png) {
  using platform::win32::Com;
  using platform::win32::hresult_error;
  if (png.size() > std::numeric_limits<DWORD>::max()) return base::fail("decoding PNG: the image is too large");
  // Declared before the COM pointers so that it is destroyed after they have released their
  // objects. RPC_E_CHANGED_MODE means the thread already runs COM in another apartment mode, which
  // still serves here.
  platform::win32::ComScope com;
  if (FAILED(com.result()) && com.result() != RPC_E_CHANGED_MODE) return std::unexpected(hresult_error("decoding PNG: COM", com.result()));

  Com<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                factory.put_void());
  if (FAILED(hr)) return std::unexpected(hresult_error("decoding PNG: WIC", hr));
  Com<IWICStream> stream;
  if (hr = factory->CreateStream(stream.put()); FAILED(hr)) return std::unexpected(hresult_error("decoding PNG", hr));
  // WIC only reads the buffer; its signature wants a mutable one.
  if (hr = stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size())); FAILED(hr))
    return std::unexpected(hresult_error("decoding PNG", hr));
  Com<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoderFromStream(stream.get(), &GUID_ContainerFormatPng, WICDecodeMetadataCacheOnDemand,
                                        decoder.put());
  if (FAILED(hr)) return std::unexpected(hresult_error("decoding PNG", hr));
  Com<IWICBitmapFrameDecode> frame;
  if (hr = decoder->GetFrame(0, frame.put()); FAILED(hr)) return std::unexpected(hresult_error("decoding PNG", hr));
  // Straight (not premultiplied) 8-bit RGBA, whatever the file's colour type and depth.
  Com<IWICBitmapSource> rgba;
  if (hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.get(), rgba.put()); FAILED(hr))
    return std::unexpected(hresult_error("decoding PNG", hr));
  UINT width = 0, height = 0;
  if (hr = rgba->GetSize(&width, &height); FAILED(hr)) return std::unexpected(hresult_error("decoding PNG", hr));
  // Multiplied in 64 bits because 65536 by 65536 by 4 would wrap to 0 in 32. CopyPixels takes a
  // 32-bit size, so 32768 by 32768, at 4294967296 bytes, is just too large.
  const std::uint64_t bytes = std::uint64_t{width} * height * 4;
  if (bytes > std::numeric_limits<UINT>::max()) return base::fail("decoding PNG: the image is too large");
  framework::Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(static_cast<std::size_t>(bytes));
  // A null rectangle means the whole image. The stride of width * 4 leaves no padding: 100 by 50
  // fills exactly 20000 bytes.
  hr = rgba->CopyPixels(nullptr, width * 4, static_cast<UINT>(bytes), out.rgba.data());
  if (FAILED(hr)) return std::unexpected(hresult_error("decoding PNG", hr));
  return out;
}

}  // namespace morvane::manifest
