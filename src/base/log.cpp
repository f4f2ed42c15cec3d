#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace morvane::log {
namespace {

std::optional<Level> parse_level(std::string_view s, bool& off) {
  off = false;
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "error" || l == "1") return Level::error;
  if (l == "warn" || l == "2") return Level::warn;
  if (l == "info" || l == "3") return Level::info;
  if (l == "debug" || l == "4") return Level::debug;
  if (l == "trace" || l == "5") return Level::trace;
  if (l == "off" || l == "0") {
    off = true;
    return std::nullopt;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

// A target matches a directive's target when it equals it or continues it with "::".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

struct Logger {
  std::mutex mu;
  Config config;
  bool installed = false;
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> sink;
  std::vector<std::weak_ptr<void>> captures;
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

std::atomic<int> capture_count{0};

std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string_view level_color(Level l) {
  switch (l) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  return "";
}

}  // namespace

struct Capture::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "";
}

std::string debug(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Filter::Filter() { directives_.push_back({"", Level::info}); }

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  f.directives_.clear();
  std::size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    std::size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    bool off = false;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item, off);
      if (level || off) {
        f.directives_.push_back({"", level});
      } else if (valid_target(item)) {
        f.directives_.push_back({std::string(item), Level::trace});
      } else {
        return std::nullopt;
      }
    } else {
      auto target = item.substr(0, eq);
      auto level = parse_level(item.substr(eq + 1), off);
      if (!valid_target(target) || (!level && !off)) return std::nullopt;
      f.directives_.push_back({std::string(target), level});
    }
  }
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target_matches(target, d.target)) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && best->level && level <= *best->level;
}

Config config_from_env() {
  Config c;
  const char* no_color = std::getenv("NO_COLOR");
  c.color = !(no_color && *no_color);
  if (const char* v = std::getenv("MORVANE_LOG")) {
    if (auto f = Filter::parse(v)) c.filter = *f;
  }
  return c;
}

bool install(const Config& config) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  if (l.installed) return false;
  l.config = config;
  l.sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  l.sink->set_pattern("%v");
  l.installed = true;
  return true;
}

bool enabled(Level level, std::string_view target) {
  if (capture_count.load(std::memory_order_relaxed) > 0) return true;
  auto& l = logger();
  std::lock_guard lock(l.mu);
  return l.installed && l.config.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  std::string text(message);
  for (const auto& f : fields) {
    text += ' ';
    text += f.key;
    text += '=';
    text += f.value;
  }
  auto& l = logger();
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> sink;
  bool color = false;
  {
    std::lock_guard lock(l.mu);
    for (auto it = l.captures.begin(); it != l.captures.end();) {
      if (auto s = std::static_pointer_cast<Capture::State>(it->lock())) {
        std::lock_guard cl(s->mu);
        s->records.push_back({level, std::string(target), text});
        ++it;
      } else {
        it = l.captures.erase(it);
      }
    }
    if (!l.installed || !l.config.filter.enabled(level, target)) return;
    sink = l.sink;
    color = l.config.color;
  }
  std::string line;
  if (color) {
    line = fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", timestamp(), level_color(level),
                       level_name(level), target, text);
  } else {
    line = fmt::format("{} {:>5} {}: {}", timestamp(), level_name(level), target, text);
  }
  spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info, line);
  sink->log(msg);
  sink->flush();
}

Capture::Capture() : state_(std::make_shared<State>()) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  l.captures.push_back(std::static_pointer_cast<void>(state_));
  capture_count.fetch_add(1);
}

Capture::~Capture() {
  capture_count.fetch_sub(1);
  auto& l = logger();
  std::lock_guard lock(l.mu);
  std::erase_if(l.captures, [&](const std::weak_ptr<void>& w) { return w.lock() == state_; });
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<std::string> Capture::texts(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (target_matches(r.target, target)) out.push_back(r.text);
  }
  return out;
}

bool Capture::contains(std::string_view text) const {
  for (const auto& r : records()) {
    if (r.text.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace morvane::log
