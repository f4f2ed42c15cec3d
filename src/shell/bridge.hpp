#pragma once
// The hosted web app's bridge into the desktop: the run-time capability that lets pages of the
// web app's origin, in the view `morvane` only, call their commands and listen to events, and
// the script injected into every top-level document of that view (the page object
// `window.morvaneDesktop`, the window-message protocol for record-system requests and note
// transfers, and the sign-in follow).

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "framework/acl.hpp"
#include "framework/app.hpp"

namespace morvane::shell {

// The capability of one origin: identifier "morvane-web-<origin with every character other
// than an ASCII letter or digit as '-'>", the URL pattern "<origin>/*", not local, the web view
// `morvane`, the web app's 22 command permissions and the event listen and unlisten ones.
using WebAppCapability = framework::acl::Capability;
WebAppCapability web_app_capability(std::string_view origin);

// The origins whose capability was added to one access-control layer. An origin enters only
// after its capability was added; nothing removes it.
class GrantedOrigins {
 public:
  bool contains(std::string_view origin) const;

 private:
  friend base::Status grant_web_app_bridge(GrantedOrigins&, framework::acl::AccessControl&, std::string_view);
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> origins_;
};

// Adds the origin's capability to the access-control layer, once: a second grant of the same
// origin succeeds without adding anything. On failure the origin stays unrecorded and the error
// reads "granting the bridge to <origin>: <the layer's error>".
base::Status grant_web_app_bridge(GrantedOrigins& granted, framework::acl::AccessControl& access,
                                  std::string_view origin);
// The same for the application's own permission layer and record of granted origins (both in
// its state registry; the record is created on first use). An application without a permission
// layer cannot grant anything.
base::Status grant_web_app_bridge(const framework::AppHandle& app, std::string_view origin);

// The bridge script's source with the origin written in as a JSON string.
std::string bridge_script(std::string_view origin);

}  // namespace morvane::shell
