/*
 * Builds three simulated record windows, each made of a desktop process, its windows and an
 * automation tree under the main window's root. The small helpers describe single elements, and
 * the builders add them parent first, because a child needs the node id its parent's add returned.
 * Nodes worth finding again are stored under short keys in the returned RecordWindow, and later
 * steps of the same builder read them back to nest items, tie pages to navigation items and link a
 * label to its field. The order of the add calls matters, since unnamed fields depend on the text
 * placed before them.
 */
#include "platform/sim/record_systems.hpp"

#include <utility>

namespace morvane::platform::sim {

namespace {

SimElement text(std::string name) { return {.control_type = control_type::text, .name = std::move(name)}; }

SimElement group(std::string name = {}) { return {.control_type = control_type::group, .name = std::move(name)}; }

SimElement pane(std::string name = {}) { return {.control_type = control_type::pane, .name = std::move(name)}; }

SimElement edit(std::string name = {}, std::string automation_id = {}) {
  return record_edit(std::move(name), std::move(automation_id));
}

SimElement tree_item(std::string name, bool selected = false) { return record_tree_item(std::move(name), selected); }

}  // namespace

// Read-only or disabled variants are made by taking this element and changing the one property
// before it is added.
SimElement record_edit(std::string name, std::string automation_id) {
  return {.control_type = control_type::edit,
          .name = std::move(name),
          .automation_id = std::move(automation_id),
          .class_name = "Edit",
          .keyboard_focusable = true,
          .value = SimElement::Value::writable,
          .text_pattern = true,
          .control_class = "Edit"};
}

SimElement record_tree_item(std::string name, bool selected) {
  return {.control_type = control_type::tree_item,
          .name = std::move(name),
          .class_name = "TreeViewItem",
          .keyboard_focusable = true,
          .selectable = true,
          .selected = selected,
          .invokable = true};
}

// Looks up without inserting, so an unknown key gives no_node and leaves the map as it was. The
// find takes a string_view directly because the map's comparator is transparent.
NodeId RecordWindow::at(std::string_view key) const {
  auto it = elements.find(key);
  return it == elements.end() ? no_node : it->second;
}

RecordWindow add_local_takecare(SimDesktop& desktop, SimAutomation& automation) {
  RecordWindow r;
  r.pid = desktop.add_process(R"(C:\Program Files (x86)\TakeCare\TakeCare.exe)");
  r.window = desktop.add_window(
      r.pid, {.title = "TakeCare - Journalanteckning - 19121212-1212 Tolvan Tolvansson", .class_name = "TCMainWindow"});
  // This window and the next share the main window's pid, so the pid alone does not single out the
  // record window; r.window keeps the titled, visible one.
  desktop.add_window(r.pid, {.title = "", .class_name = "TCToolWindow"});
  desktop.add_window(r.pid, {.title = "TakeCare Bakgrundstjänst", .class_name = "TCHidden", .visible = false});
  r.root = automation.root(r.window);
  auto& e = r.elements;
  SimAutomation& a = automation;

  const NodeId nav = a.add(r.root, pane("Navigering"));
  const NodeId tree = a.add(nav, {.control_type = control_type::tree, .name = "Journalträd"});
  e["nav.tree"] = tree;
  e["nav.note"] = a.add(tree, tree_item("Journalanteckning", true));
  e["nav.status"] = a.add(tree, tree_item("Status"));
  // Nested under the Status item rather than the tree, so a search of the tree's direct children
  // misses it. The key must already be filled, as operator[] would otherwise insert a default id
  // and use that as the parent.
  e["nav.general"] = a.add(e["nav.status"], tree_item("Allmäntillstånd"));
  e["nav.other"] = a.add(e["nav.status"], tree_item("Övrigt"));
  e["nav.meds"] = a.add(tree, tree_item("Läkemedel"));
  // The name is only spaces, and no page is tied to this item.
  e["nav.blank"] = a.add(tree, tree_item("   "));

  const NodeId tools = a.add(r.root, {.control_type = control_type::tool_bar, .name = "Verktyg"});
  a.add(tools, {.control_type = control_type::button, .name = "Spara", .invokable = true});
  a.add(tools, {.control_type = control_type::button, .name = "Signera", .invokable = true});

  // The note page.
  const NodeId note = a.add(r.root, pane("Journalanteckning"));
  // The navigation item was created selected, so this is the page showing at the start; the pages
  // further down are tied to items that start unselected.
  a.show_only_when_selected(note, e["nav.note"]);
  e["page.note"] = note;
  const NodeId visit = a.add(note, group("Besök"));
  a.add(visit, text("Patient"));
  SimElement patient = edit("Personnummer", "txtPnr");
  // Everything else about this edit matches a writable one, so the value kind is what tells them
  // apart.
  patient.value = SimElement::Value::read_only;
  patient.text = "19121212-1212";
  e["field.patient"] = a.add(visit, patient);
  const NodeId combo = a.add(visit, {.control_type = control_type::combo_box, .name = "Mall"});
  e["combo"] = combo;
  // Built by the same helper as the ordinary fields; only its combo box parent shows that it is
  // not one of them.
  e["combo.edit"] = a.add(combo, edit("Mall", "cmbMallText"));
  e["label.cause"] = a.add(visit, text("Kontaktorsak"));
  // The empty name leaves the text added just before it as the source of its label.
  e["field.cause"] = a.add(visit, edit("", "txtKontaktorsak"));

  const NodeId body = a.add(note, group("Anteckning"));
  a.add(body, text("Anamnes"));
  // With neither a name nor an automation id, this field can be told from the next ones only by
  // the text before it.
  e["field.anamnes"] = a.add(body, edit());
  a.add(body, text("Status"));
  e["field.status1"] = a.add(body, edit());
  // Neither a blank nor an over-long text changes the label of the fields after it.
  a.add(body, text("   "));
  a.add(body, text("Senast sparad av Tolvan Tolvansson, leg. läkare, Vårdcentralen Norra, 2026-12-24 kl. 14:32"));
  // Still labelled Status: going back from here, the long saved-by line and the blank text are
  // passed over, and the next text is "Status".
  e["field.status2"] = a.add(body, edit());
  a.add(body, text("Bedömning"));
  e["field.assessment"] = a.add(body, {.control_type = control_type::document,
                                       .class_name = "RICHEDIT50W",
                                       .keyboard_focusable = true,
                                       .text_pattern = true,
                                       .control_class = "RICHEDIT50W"});
  // A name too long to be a label; the field is labelled by a text further down.
  e["field.plan"] = a.add(
      body, edit("Planerade åtgärder, uppföljning, remisser och överenskommelser med patienten inför nästa besök."));
  SimElement signed_by = edit("Signerad av", "txtSign");
  // The value stays writable, so code that looks only at the value kind would take this for a
  // field to fill in.
  signed_by.enabled = false;
  e["field.signed"] = a.add(body, signed_by);
  const NodeId history = a.add(body, {.control_type = control_type::document,
                                      .name = "Tidigare anteckningar",
                                      .keyboard_focusable = true,
                                      .value = SimElement::Value::read_only,
                                      .text_pattern = true,
                                      .text = "2026-11-02 Besök: förkylning."});
  e["doc.history"] = history;
  // A writable edit inside a read-only document: a walk that skips the whole subtree loses it.
  // Depth first, it comes before the Diagnos field, which is added later to the body.
  e["field.treatment"] = a.add(history, edit("Behandling", "txtBehandling"));
  e["field.diagnoses"] = a.add(body, edit("Diagnos", "txtDiagnos"));
  e["label.plan"] = a.add(body, text("Plan"));
  // The link needs both ids, so it waits until the label exists. Without it, the nearest usable
  // text before the field would be "Bedömning", which belongs to the field above.
  a.set_labeled_by(e["field.plan"], e["label.plan"]);

  // The other pages.
  const NodeId status = a.add(r.root, pane("Status"));
  a.show_only_when_selected(status, e["nav.status"]);
  a.add(status, text("Status"));
  // Unnamed, so it takes the label Status from the text before it, the same label two fields on
  // the note page carry.
  e["field.status_page"] = a.add(status, edit("", "txtStatus"));
  const NodeId general = a.add(r.root, pane("Allmäntillstånd"));
  a.show_only_when_selected(general, e["nav.general"]);
  e["field.general"] = a.add(general, edit("Allmäntillstånd"));
  const NodeId other = a.add(r.root, pane("Övrigt"));
  a.show_only_when_selected(other, e["nav.other"]);
  e["field.other"] = a.add(other, edit("Övrigt"));
  const NodeId meds = a.add(r.root, pane("Läkemedel"));
  a.show_only_when_selected(meds, e["nav.meds"]);
  e["field.meds"] = a.add(meds, edit("Läkemedelslista", "txtLakemedel"));
  return r;
}

RecordWindow add_remote_cosmic(SimDesktop& desktop, SimAutomation& automation) {
  RecordWindow r;
  r.pid = desktop.add_process(R"(C:\Windows\System32\mstsc.exe)");
  r.window = desktop.add_window(
      r.pid, {.title = "Cosmic - vdi-03.region.local - Anslutning till fjärrskrivbord", .class_name = "TscShellContainerClass"});
  // Same process and same window class as the first one, which leaves the title as the only
  // difference between them.
  desktop.add_window(r.pid, {.title = "srv-print-01 - Anslutning till fjärrskrivbord", .class_name = "TscShellContainerClass"});
  r.root = automation.root(r.window);
  // The tree ends at this single pane, with no edit or text below it to read.
  const NodeId surface = automation.add(
      r.root, {.control_type = control_type::pane, .name = "Indatafönster", .class_name = "IHWindowClass",
               .keyboard_focusable = true});
  r.elements["surface"] = surface;
  return r;
}

RecordWindow add_large_cosmic(SimDesktop& desktop, SimAutomation& automation, std::size_t elements) {
  RecordWindow r;
  r.pid = desktop.add_process(R"(C:\Program Files\Cambio\Cosmic\Cosmic.exe)");
  r.window = desktop.add_window(r.pid, {.title = "Cosmic - Journal", .class_name = "CosmicMain"});
  r.root = automation.root(r.window);
  std::size_t made = 0;
  // Each full block adds six elements, and the count is tested after each one so the total is
  // exact even when it ends inside a block. With 8 elements, block 0 adds six, block 1 adds its
  // group and heading, and the loop breaks before a second edit. With 0 the loop never runs and
  // the root stays empty.
  for (std::size_t block = 0; made < elements; ++block) {
    const NodeId g = automation.add(r.root, group());
    if (++made == elements) break;
    automation.add(g, text("Rubrik " + std::to_string(block)));
    if (++made == elements) break;
    automation.add(g, edit());
    if (++made == elements) break;
    automation.add(g, {.control_type = control_type::button, .name = "Mall", .invokable = true});
    if (++made == elements) break;
    automation.add(g, {.control_type = control_type::custom});
    if (++made == elements) break;
    automation.add(g, {.control_type = control_type::custom});
    // No break is needed after the sixth element, because the loop condition makes the same test.
    ++made;
  }
  return r;
}

}  // namespace morvane::platform::sim
