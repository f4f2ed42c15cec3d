#pragma once
// Record systems modelled on the simulated desktop, with the UI Automation trees the record
// work meets: a record system on this computer with a navigation tree whose items select pages,
// labelled and unlabelled edit and document fields, read-only and disabled fields and a combo
// box; one reached through a remote-desktop client, whose window shows the remote session as a
// picture only; and a large record window for walks past the element budget.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/sim/automation.hpp"
#include "platform/sim/desktop.hpp"

namespace morvane::platform::sim {

struct RecordWindow {
  std::uint32_t pid = 0;
  WindowHandle window = no_window;
  NodeId root = no_node;
  // The elements a test looks at, by a short key ("nav.status", "field.anamnes").
  std::map<std::string, NodeId, std::less<>> elements;
  NodeId at(std::string_view key) const;
};

// A writable edit field backed by a desktop edit control, as record systems have them.
SimElement record_edit(std::string name = {}, std::string automation_id = {});
// A navigation tree item that selects a page (SelectionItem and Invoke).
SimElement record_tree_item(std::string name, bool selected = false);

// TakeCare, local: process TakeCare.exe with its main window (a navigation tree with the pages
// "Journalanteckning" (selected), "Status" with the children "Allmäntillstånd" and "Övrigt", and
// "Läkemedel"), a visible untitled tool window and a hidden window. On the note page the text
// fields, in walk order, are labelled Kontaktorsak, Anamnes, Status, Status, Bedömning, Plan,
// Behandling, Diagnos; a read-only and a disabled edit, a combo box's edit and a read-only
// document's own value are not fields. Every field is backed by a desktop control.
RecordWindow add_local_takecare(SimDesktop& desktop, SimAutomation& automation);

// Cosmic through the remote-desktop client: process mstsc.exe, a window titled
// "Cosmic - vdi-03.region.local - Anslutning till fjärrskrivbord" whose tree holds the client's
// input surface only, and a second client window on a print server that names no system.
RecordWindow add_remote_cosmic(SimDesktop& desktop, SimAutomation& automation);

// Cosmic, local (process Cosmic.exe, window "Cosmic - Journal"), with exactly `elements`
// elements below its root: blocks of a group holding a heading text, an edit field, a button
// and two custom elements, so every sixth element is a text field.
RecordWindow add_large_cosmic(SimDesktop& desktop, SimAutomation& automation, std::size_t elements);

}  // namespace morvane::platform::sim
