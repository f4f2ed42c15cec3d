/*
 * Scripts the local gateway and account peers from one transcript: growing partials after set
 * frame counts, the full text after the commit, and a profile whose endpoint is that gateway's
 * URL.
 */
#include "devstack/devstack.hpp"

#include "base/json.hpp"

namespace morvane::devstack {

namespace {

// The first `words` words of the text.
std::string leading_words(const std::string& text, std::size_t words) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Cuts before the space that ends the last wanted word: 2 words of "Patienten mår bra" give
    // "Patienten mår". With fewer spaces the whole text returns.
    if (text[i] == ' ' && ++seen == words) return text.substr(0, i);
  }
  return text;
}

}  // namespace

DevStack::DevStack(DevStackOptions options) : options_(std::move(options)) {
  testpeers::GatewayScript script;
  auto partial_texts = partials();
  for (std::size_t i = 0; i < partial_texts.size(); ++i) {
    script.after_frames.emplace_back(options_.partial_after_frames[i], testpeers::partial_message(i + 1, partial_texts[i]));
  }
  // Numbering continues from the partials: after three, the final message is 4.
  script.after_commit.push_back(testpeers::final_message(partial_texts.size() + 1, options_.transcript));
  gateway_.set_default_script(std::move(script));

  account_.accept_token(options_.token);
  json::Value profile = json::Value::object();
  profile.push("email", options_.email);
  profile.push("org", "Utvecklingskliniken");
  profile.push("plan", "pro");
  profile.push("endpoint", gateway_.url());
  account_.set_profile(json::to_compact(profile));
}

std::vector<std::string> DevStack::partials() const {
  std::vector<std::string> out;
  // Three thresholds give 2, 4 and 6 words.
  for (std::size_t i = 0; i < options_.partial_after_frames.size(); ++i) out.push_back(leading_words(options_.transcript, 2 * (i + 1)));
  return out;
}

}  // namespace morvane::devstack
