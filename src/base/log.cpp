/*
 * Filters log records by target and level, copies them to live captures and prints the ones that
 * pass to standard output. A record enters through write, either directly or from spdlog's default
 * logger by way of ForwardSink, which install puts in place. Two atomics give a lock-free early
 * exit; past it, one process-wide Logger, guarded by its mutex, holds the filter, the output sink
 * and the list of captures. Captures work without install, but nothing is printed until install
 * has run, and only its first call takes effect.
 */
#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/unicode.hpp"

namespace morvane::log {
namespace {

using unicode::ascii_iequals;

// A level word: nullopt when it is not one; the inner nullopt is "off".
std::optional<std::optional<Level>> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"error", Level::error}, {"warn", Level::warn}, {"info", Level::info},
      {"debug", Level::debug}, {"trace", Level::trace},
  };
  for (const auto& [name, level] : names) {
    if (ascii_iequals(s, name)) return std::optional<Level>(level);
  }
  // "off" and "0" return a filled outer optional around an empty inner one, so callers can tell
  // them from the plain nullopt that marks a word as no level at all.
  if (ascii_iequals(s, "off")) return std::optional<Level>();
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') {
    if (s[0] == '0') return std::optional<Level>();
    // The digit is cast straight to Level, so this relies on the enum running from error = 1 to
    // trace = 5: "3" gives info.
    return std::optional<Level>(static_cast<Level>(s[0] - '0'));
  }
  return std::nullopt;
}

// Target names: word characters (letters, digits, '_', any non-ASCII byte), ':', '-' and '.'.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.' || c >= 0x80;
  });
}

// A target matches a directive's target when it equals it or continues it with "::".
bool target_matches(std::string_view target, std::string_view prefix) {
  // An empty prefix matches every target; bare-level directives and the default argument of
  // Capture::texts depend on it.
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // Requiring "::" after the prefix keeps siblings apart: prefix "a::b" matches "a::b" and
  // "a::b::c" but not "a::bc".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Records of spdlog's default logger, handed on to ours.
class ForwardSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // Runs with base_sink's mutex held and then takes the Logger mutex through enabled and write.
  // write prints to its own sink rather than to spdlog's default logger, so a forwarded record
  // can't come back here.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level = Level::info;
    switch (msg.level) {
      case spdlog::level::trace: level = Level::trace; break;
      case spdlog::level::debug: level = Level::debug; break;
      case spdlog::level::info: level = Level::info; break;
      case spdlog::level::warn: level = Level::warn; break;
      case spdlog::level::err:
      // Level has nothing above error, so critical is folded into it.
      case spdlog::level::critical: level = Level::error; break;
      default: return;
    }
    std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    std::string_view target = name.empty() ? std::string_view("spdlog") : name;
    if (!enabled(level, target)) return;
    write(level, target, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// Translates the filter's upper bound for spdlog, so that its default logger drops records early
// that no directive could enable.
spdlog::level::level_enum spdlog_level(std::optional<Level> max) {
  if (!max) return spdlog::level::off;
  switch (*max) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

// The mutex guards every other member. Where a Capture::State mutex is needed as well, this one is
// taken first; keep that order to avoid deadlock.
struct Logger {
  std::mutex mu;
  Config config;
  bool installed = false;
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> sink;
  // Type-erased, but write casts each entry back to Capture::State, so nothing else may be stored
  // here. Weak pointers leave ownership with the Capture.
  std::vector<std::weak_ptr<void>> captures;
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

// Number of live Capture objects. While it is above zero, the level shortcuts in enabled and write
// are bypassed, because captures ignore the filter.
std::atomic<int> capture_count{0};
// The most verbose level the installed filter can enable (0: nothing, nothing installed), so
// that a disabled record costs one atomic load.
std::atomic<int> max_enabled{0};

std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r fills a local tm, so threads logging at once don't share a static buffer. tm_year
  // counts from 1900 and tm_mon from 0, hence the additions below.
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

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";
constexpr std::string_view reset = "\x1b[0m";

}  // namespace

// Has its own mutex because readers copy the records without taking the Logger mutex.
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
  while (pos < text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(pos, comma - pos);
    // After the last item this is one past the end of the text, which also ends the loop.
    pos = comma + 1;
    if (item.empty()) continue;

    // A bare level applies to every target.
    if (auto level = parse_level(item)) {
      // Level words are tried first, so a target can't be named "debug" or "3" when it stands
      // alone.
      f.directives_.push_back({"", *level});
      continue;
    }
    Directive d;
    std::string_view name = item;
    std::string_view rest;  // "" or "=level"
    if (auto open = item.find('['); open != std::string_view::npos) {
      // "target[span{field=value}]=level": the span part may hold '=' itself.
      auto close = item.rfind(']');
      if (close == std::string_view::npos || close < open) return std::nullopt;
      name = item.substr(0, open);
      rest = item.substr(close + 1);
      d.span = true;
      if (!name.empty() && !valid_target(name)) return std::nullopt;
    } else {
      // Without '=', eq is npos: name becomes the whole item and rest stays empty. Splitting at
      // the first '=' means "a=debug=x" fails, since "debug=x" is no level.
      auto eq = item.find('=');
      name = item.substr(0, eq);
      if (eq != std::string_view::npos) rest = item.substr(eq);
      if (!valid_target(name)) return std::nullopt;
    }
    std::optional<Level> level = Level::trace;  // a target alone enables everything of it
    if (!rest.empty()) {
      if (rest.front() != '=') return std::nullopt;
      // A lone "=" keeps the trace default, so "a=" means the same as "a".
      if (rest.size() > 1) {
        auto parsed = parse_level(rest.substr(1));
        if (!parsed) return std::nullopt;
        level = *parsed;
      }
    }
    d.target = std::string(name);
    d.level = level;
    f.directives_.push_back(std::move(d));
  }
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.span || !target_matches(target, d.target)) continue;
    // Using >= lets the later of two equally long matches win: "info,debug" gives debug.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // A best match set to "off" has no level and disables the record even if a shorter directive
  // would allow it: with "info,a::b=off", target "a::b::c" is silent.
  return best && best->level && level <= *best->level;
}

// An upper bound only: "info,a::b=trace" yields trace although most targets stop at info, so
// enabled must still decide for each record.
std::optional<Level> Filter::max_level() const {
  std::optional<Level> max;
  for (const auto& d : directives_) {
    if (d.span || !d.level) continue;
    if (!max || *d.level > *max) max = d.level;
  }
  return max;
}

Config config_from(std::optional<std::string_view> filter, std::optional<std::string_view> no_color) {
  Config c;
  // Only a non-empty value turns colour off; NO_COLOR set to "" leaves it on.
  c.color = !(no_color && !no_color->empty());
  if (filter) {
    // On a failed parse c.filter keeps its default, INFO and above for every target.
    if (auto f = Filter::parse(*filter)) c.filter = std::move(*f);
  }
  return c;
}

Config config_from_env() {
  auto read = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    if (!v || !unicode::is_valid_utf8(v)) return std::nullopt;
    // The view points into the environment's own storage; config_from copies what it keeps before
    // returning.
    return std::string_view(v);
  };
  return config_from(read(std::string(filter_variable).c_str()), read("NO_COLOR"));
}

std::string format_line(std::string_view ts, Level level, std::string_view target, std::string_view message,
                        Fields fields, bool color) {
  std::string line;
  if (color) {
    line = fmt::format("{}{}{} {}{:>5}{} {}{}:{} {}", dim, ts, reset, level_color(level), level_name(level), reset,
                       dim, target, reset, message);
    for (const auto& f : fields) line += fmt::format(" {}{}{}{}={}{}", italic, f.key, reset, dim, reset, f.value);
  } else {
    line = fmt::format("{} {:>5} {}: {}", ts, level_name(level), target, message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.key, f.value);
  }
  return line;
}

bool install(const Config& config) {
  auto& l = logger();
  {
    std::lock_guard lock(l.mu);
    if (l.installed) return false;
    l.config = config;
    l.sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    l.sink->set_pattern("%v");
    l.installed = true;
    auto max = config.filter.max_level();
    // 0 lies below every Level, so a filter that enables nothing rejects each record at the atomic
    // check.
    max_enabled.store(max ? static_cast<int>(*max) : 0);
  }
  // The empty logger name is what makes ForwardSink use "spdlog" as the target. This runs after
  // the lock is released, and only for the call that installed.
  auto forward = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
  forward->set_level(spdlog_level(config.filter.max_level()));
  spdlog::set_default_logger(std::move(forward));
  return true;
}

bool enabled(Level level, std::string_view target) {
  // A live capture wants every record, so callers such as logf must format the message even when
  // the filter would refuse it.
  if (capture_count.load(std::memory_order_relaxed) > 0) return true;
  if (static_cast<int>(level) > max_enabled.load(std::memory_order_relaxed)) return false;
  auto& l = logger();
  std::lock_guard lock(l.mu);
  return l.installed && l.config.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  bool captured = capture_count.load(std::memory_order_relaxed) > 0;
  if (!captured && static_cast<int>(level) > max_enabled.load(std::memory_order_relaxed)) return;
  auto& l = logger();
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> sink;
  bool color = false;
  {
    std::lock_guard lock(l.mu);
    // Captures are served before the filter check and even when no logger is installed.
    if (captured) {
      std::string text(message);
      for (const auto& f : fields) {
        text += ' ';
        text += f.key;
        text += '=';
        text += f.value;
      }
      for (auto it = l.captures.begin(); it != l.captures.end();) {
        // Locking the weak pointer keeps the state alive while the record is added, even if its
        // Capture is being destroyed; expired entries are dropped on the way.
        if (auto s = std::static_pointer_cast<Capture::State>(it->lock())) {
          std::lock_guard cl(s->mu);
          s->records.push_back({level, std::string(target), text});
          ++it;
        } else {
          it = l.captures.erase(it);
        }
      }
    }
    if (!l.installed || !l.config.filter.enabled(level, target)) return;
    // Sink and colour are copied out so that formatting and output happen without the Logger
    // mutex; the _mt sink serialises the printing itself.
    sink = l.sink;
    color = l.config.color;
  }
  std::string line = format_line(timestamp(), level, target, message, fields, color);
  // The level given here doesn't show: the "%v" pattern prints only the payload, and line already
  // holds the real level.
  spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info, line);
  sink->log(msg);
  sink->flush();
}

Capture::Capture() : state_(std::make_shared<State>()) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  // Registered before the count is raised, both under the mutex, so a writer that sees the new
  // count finds this entry once it has the lock.
  l.captures.push_back(std::static_pointer_cast<void>(state_));
  capture_count.fetch_add(1);
}

Capture::~Capture() {
  capture_count.fetch_sub(1);
  auto& l = logger();
  std::lock_guard lock(l.mu);
  // Expired entries lock to null, which never equals state_, so they stay here until write removes
  // them.
  std::erase_if(l.captures, [&](const std::weak_ptr<void>& w) { return w.lock() == state_; });
}

// Returns a copy taken under the lock, so texts and contains walk a snapshot while other threads
// go on logging.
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
