/*
 * Builds a fresh set of Win32 backends and hands it out through shared pointers to the platform
 * interfaces, so a backend lives as long as someone holds it.
 */
#include "platform/win32/platform.hpp"

#include "platform/win32/audio.hpp"
#include "platform/win32/automation.hpp"
#include "platform/win32/clipboard.hpp"
#include "platform/win32/hooks.hpp"
#include "platform/win32/input.hpp"
#include "platform/win32/privacy.hpp"
#include "platform/win32/registry.hpp"
#include "platform/win32/shell.hpp"
#include "platform/win32/single_instance.hpp"
#include "platform/win32/url_schemes.hpp"
#include "platform/win32/vault.hpp"
#include "platform/win32/windows.hpp"
#include "platform/win32/winhttp.hpp"

namespace morvane::platform::win32 {

Platform make_platform() {
  Platform p;
  p.env = std::make_shared<Win32Environment>();
  p.shell = std::make_shared<Win32Shell>();
  p.credentials = std::make_shared<Win32CredentialStore>();
  p.protect = std::make_shared<Win32DataProtection>();
  p.autostart = std::make_shared<Win32Autostart>();
  p.single_instance = std::make_shared<Win32SingleInstance>();
  p.input = std::make_shared<Win32Input>();
  // Creates only the wake event. Hooks belong to the thread that later installs them, not to the
  // one calling this function.
  p.hooks = std::make_shared<Win32InputHooks>();
  // This constructor starts the hot-key thread and returns once its window exists or could not be
  // created, so building the bundle already has a running thread as a side effect.
  p.shortcuts = std::make_shared<Win32GlobalShortcuts>();
  p.clipboard = std::make_shared<Win32Clipboard>();
  p.windows = std::make_shared<Win32Windows>();
  p.net = std::make_shared<Win32Network>();
  p.audio = std::make_shared<WasapiAudio>();
  p.automation = std::make_shared<Win32Automation>();
  p.privacy = std::make_shared<Win32Privacy>();
  p.url_schemes = std::make_shared<Win32UrlSchemes>();
  return p;
}

}  // namespace morvane::platform::win32
