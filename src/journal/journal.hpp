#pragma once
// The record-system work on the shared controller: a note transfer with the record system's
// settings, and guided learning publishing "ehr://learn" and keeping the overlay shown while it
// runs.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ehr/learn.hpp"
#include "ehr/transfer.hpp"

namespace morvane::core {
class DictationController;
}

namespace morvane::journal {

using ControllerRef = std::shared_ptr<core::DictationController>;

// The record system's transfer settings (its entry of `ehr.systems`, else `auto` with no Tab),
// copied under the settings read lock; then the transfer.
ehr::TransferResult transfer_note(const ControllerRef& core, std::string_view target,
                                  const ehr::TransferPayload& payload);

// What learning works through on this controller: its platform and clock, the event to every
// web view, and the overlay shown while a session is active unless a dictation holds it.
ehr::LearnEnv learn_env(const ControllerRef& core);

// Starts a learning session asking for the settings' `learnHeadings`.
base::Status ehr_learn_start(const ControllerRef& core, std::string ehr);

}  // namespace morvane::journal
