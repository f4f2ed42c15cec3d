#pragma once
// The facilities only an operating system has, as one bundle of interfaces. Subsystem code is
// handed a Platform and never knows which backend stands behind it; only main and the tests
// choose (the simulated desktop in platform/sim, Win32 in platform/win32).

#include <memory>

namespace morvane::platform {

class Environment;      // env.hpp: environment variables
class Shell;            // shell.hpp: known folders, temp folder, open URL, start process
class CredentialStore;  // credentials.hpp: generic credentials
class DataProtection;   // protect.hpp: protect / unprotect for the current user
class Registry;         // registry.hpp: current-user registry values
class Autostart;        // autostart.hpp: launch at login
class SingleInstance;   // single_instance.hpp: one instance per user session
class Input;            // input.hpp: key and mouse synthesis
class InputHooks;       // hooks.hpp: low-level keyboard and mouse hooks
class GlobalShortcuts;  // hooks.hpp: system-wide accelerators
class Clipboard;        // clipboard.hpp
class Windows;          // windows.hpp: foreground, focus, processes, window enumeration, monitors
class Automation;       // automation.hpp: UI Automation
class AudioSystem;      // audio.hpp: input and output devices and streams
class Network;          // net.hpp: HTTP requests and WebSocket connections
class Privacy;          // privacy.hpp: the user's consent for the microphone
class UrlSchemes;       // url_schemes.hpp: the program's URL schemes for the current user

struct Platform {
  std::shared_ptr<Environment> env;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<DataProtection> protect;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<SingleInstance> single_instance;
  std::shared_ptr<Input> input;
  std::shared_ptr<InputHooks> hooks;
  std::shared_ptr<GlobalShortcuts> shortcuts;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Windows> windows;
  std::shared_ptr<Automation> automation;
  std::shared_ptr<AudioSystem> audio;
  std::shared_ptr<Network> net;
  std::shared_ptr<Privacy> privacy;
  std::shared_ptr<UrlSchemes> url_schemes;
};

}  // namespace morvane::platform
