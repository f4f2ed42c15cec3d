#include <string>

#include "commands/commands.hpp"
#include "framework/acl.hpp"
#include "platform/privacy.hpp"
#include "platform/shell.hpp"

namespace morvane::commands {

namespace {

constexpr std::string_view http_only = "only http(s) URLs can be opened";

// Characters that would let the text be read as more than one URL, or as something else:
// controls, blanks, quotes, angle brackets and backslashes. The shell's open operation takes the
// URL as one argument and no command interpreter sees it, so an ampersand, a caret or a bar in a
// query reaches the browser as written.
bool url_character(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': return false;
    default: return true;
  }
}

}  // namespace

json::Value write_permission_status(const PermissionStatus& status) {
  json::Value v = json::Value::object();
  v.push("microphone", status.microphone);
  v.push("accessibility", status.accessibility);
  v.push("inputMonitoring", status.input_monitoring);
  return v;
}

PermissionStatus permission_status(const platform::Platform& platform) {
  PermissionStatus status;
  status.microphone = !platform.privacy || platform.privacy->microphone_consent() != platform::Consent::denied;
  return status;
}

base::Status open_external_url(platform::Shell* shell, std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return base::fail(std::string(http_only));
  for (unsigned char c : url)
    if (!url_character(c)) return base::fail(std::string(http_only));
  if (!framework::acl::url_origin(url)) return base::fail(std::string(http_only));
  if (!shell) return base::fail("no shell on this desktop");
  return shell->open_url(url);
}

}  // namespace morvane::commands
