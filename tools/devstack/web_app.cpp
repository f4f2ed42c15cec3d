/*
 * Serves a small web app from an in-process http server: fixed pages built once as strings, and
 * account routes that answer from a table of sessions. A login checks the dev accounts and stores
 * a new session id with the account's e-mail; the cookie brings that id back, and session_email
 * turns it into the e-mail for the login page and the activation routes. A confirmed activation
 * gives the account service a new token with the account's profile. mu_ guards the sessions, the
 * confirmed codes and the token counter.
 */
#include "devstack/web_app.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"

namespace morvane::devstack {

namespace {

// Only the template here is a format string, so its CSS braces are doubled, while the body is an
// argument and may hold single braces, as the note page's script does. Title and body go in
// unescaped and must be ready HTML. The name is written with {0:?}, which adds quotes and escapes,
// so that it forms a JavaScript string.
std::string page(std::string_view name, std::string_view title, std::string_view body) {
  return fmt::format(R"(<!doctype html>
<html lang="sv"><head><meta charset="utf-8"><title>{1}</title>
<style>body {{ font-family: sans-serif; margin: 2rem; }} nav a {{ margin-right: 1rem; }}</style>
</head><body>
<nav><a href="/">Översikt</a>
<a href="/dashboard/settings?tab=desktop-dictation">Diktering</a>
<a href="/dashboard/settings?tab=desktop-journal">Journalöverföring</a>
<a href="/dashboard/settings?tab=desktop-app">Inställningar</a></nav>
<h1>{1}</h1>
{2}
<script>window.webAppPage = {0:?};</script>
</body></html>)",
                     std::string(name), title, body);
}

// Leaves the status at the reply's default; a caller that needs another one, such as the failed
// login with its 401, sets it afterwards.
peers::Reply html(std::string body) {
  peers::Reply r;
  r.body = std::move(body);
  r.content_type = "text/html; charset=utf-8";
  return r;
}

}  // namespace

// The account service is borrowed: the pointer is kept and used at each activation, so the service
// has to outlive the requests served here.
WebAppPeer::WebAppPeer(peers::AccountService* accounts, std::vector<Account> dev_accounts)
    : accounts_(accounts), dev_accounts_(std::move(dev_accounts)) {
  const std::string dashboard = page("dashboard", "Morvane – översikt", fmt::format(R"html(
<p>Välkommen. Skrivbordsappen visar den här sidan i sitt huvudfönster.</p>
<p><a id="external" href="{}" target="_blank" rel="noopener">Guide på en annan webbplats</a></p>
<p><button id="popup" onclick="window.ownWindow = window.open('/popup', '_blank')">Öppna ett eget fönster</button></p>)html",
                                                                                    external_link));
  // Each route owns a copy of its page, as the string built here is gone once the constructor
  // returns.
  server_.route("GET", "/", [dashboard](const peers::RecordedRequest&) { return html(dashboard); });
  server_.route("GET", "/dashboard", [dashboard](const peers::RecordedRequest&) { return html(dashboard); });
  const std::pair<const char*, const char*> tabs[] = {
      {"desktop-dictation", "Inställningar – diktering"},
      {"desktop-journal", "Inställningar – journalöverföring"},
      {"desktop-app", "Inställningar – skrivbordsappen"},
  };
  for (const auto& [tab, title] : tabs) {
    // For desktop-journal the page names itself settings:desktop-journal and the route's target is
    // /dashboard/settings?tab=desktop-journal. The query is part of the target, so a new tab needs
    // its own row in the table.
    auto body = page(fmt::format("settings:{}", tab), title, "<p>Inställningarna för skrivbordsappen.</p>");
    server_.route("GET", fmt::format("/dashboard/settings?tab={}", tab),
                  [body](const peers::RecordedRequest&) { return html(body); });
  }
  auto popup = page("popup", "Morvane – eget fönster", "<p>Ett fönster som webbappen själv öppnade.</p>");
  server_.route("GET", "/popup", [popup](const peers::RecordedRequest&) { return html(popup); });
  add_note_page();
  add_account_routes();
}

// The page's script numbers its requests note-1, note-2 and so on and keeps each promise's
// resolver in `waiting` under that id. The answer with the same id resolves the promise and
// removes the entry, so a second answer is recorded but resolves nothing; without an answer the
// promise stays pending, as there is no time limit. The page's own posts reach its listener too
// and are dropped by their source, "morvane-web". Sections with only white space are left out of
// the note, and so are empty diagnosis lines.
void WebAppPeer::add_note_page() {
  // What a web app does with the bridge: it asks for the open record system when the desktop
  // announces itself, and posts the note with a request id whose response it waits for. Only
  // messages of this window and origin are taken as the bridge's.
  auto body = page("note", "Morvane – anteckning", R"html(
<p>Journalsystem: <strong id="ehr-indicator">okänt</strong>
<button type="button" id="ehr-refresh">Uppdatera</button></p>
<form id="note" onsubmit="return false">
<p><label>Överför till <select id="target">
<option value="takecare">TakeCare</option><option value="cosmic">Cosmic</option></select></label></p>
<p><label>Kontaktorsak<br><textarea data-heading="Kontaktorsak" rows="2" cols="70">Hosta sedan en vecka.</textarea></label></p>
<p><label>Anamnes<br><textarea data-heading="Anamnes" rows="3" cols="70">Patienten mår bra och har inga besvär.</textarea></label></p>
<p><label>Status<br><textarea data-heading="Status" rows="2" cols="70">AT gott. Pulm: normala andningsljud.</textarea></label></p>
<p><label>Bedömning<br><textarea data-heading="Bedömning" rows="2" cols="70">Trolig virusinfektion.</textarea></label></p>
<p><label>Plan<br><textarea data-heading="Plan" rows="2" cols="70">Åter vid försämring.</textarea></label></p>
<p><label>Diagnoser, en per rad<br><textarea id="diagnoses" rows="2" cols="20">J06.9</textarea></label></p>
<p><button type="button" id="transfer">Överför till journalen</button></p>
</form>
<h2>Svar</h2>
<pre id="transfer-result"></pre>
<script>
(() => {
  const indicator = document.getElementById("ehr-indicator");
  const target = document.getElementById("target");
  const result = document.getElementById("transfer-result");
  const waiting = new Map();
  let next = 1;
  window.bridgeMessages = [];
  const ask = (message) => new Promise((resolve) => {
    const requestId = "note-" + next++;
    waiting.set(requestId, resolve);
    window.postMessage(Object.assign({ source: "morvane-web", requestId }, message), location.origin);
  });
  const refreshEhr = async () => {
    const answer = await ask({ type: "GET_ACTIVE_EHR", preferredEhr: target.value });
    window.activeEhr = answer;
    indicator.textContent = answer.displayName || "inget journalsystem är öppet";
    if (answer.ehr && [...target.options].some((o) => o.value === answer.ehr)) target.value = answer.ehr;
    return answer;
  };
  window.refreshEhr = refreshEhr;
  window.transferNote = async () => {
    const parsedSections = [...document.querySelectorAll("textarea[data-heading]")]
      .map((t) => ({ heading: t.dataset.heading, content: t.value }))
      .filter((s) => s.content.trim() !== "");
    const diagnoses = document.getElementById("diagnoses").value.split("\n").map((d) => d.trim()).filter(Boolean);
    result.textContent = "Överför …";
    const answer = await ask({ type: "TRANSFER_NOTE", targetEhr: target.value, payload: { parsedSections, diagnoses } });
    window.lastTransfer = answer;
    result.textContent = JSON.stringify(answer, null, 2);
    return answer;
  };
  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== location.origin) return;
    const data = event.data;
    if (!data || data.source !== "morvane-extension") return;
    window.bridgeMessages.push(data);
    if (data.type === "EXTENSION_READY") {
      refreshEhr();
      return;
    }
    const done = waiting.get(data.requestId);
    if (done) {
      waiting.delete(data.requestId);
      done(data);
    }
  });
  document.getElementById("ehr-refresh").onclick = () => refreshEhr();
  document.getElementById("transfer").onclick = () => window.transferNote();
  if (!window.morvaneDesktop) indicator.textContent = "skrivbordsappen saknas";
})();
</script>)html");
  server_.route("GET", note_path, [body](const peers::RecordedRequest&) { return html(body); });
}

std::vector<peers::RecordedRequest> WebAppPeer::recorded_requests() const { return server_.requests(); }

void WebAppPeer::script(std::string method, std::string target, peers::Reply reply) {
  server_.script(std::move(method), std::move(target), std::move(reply));
}

// ---- accounts: login, session cookie, logout, device activation ---------------------------

namespace {

// Login sets, session_email reads and logout clears the cookie under this one name; they must
// agree or a session is not found again.
constexpr std::string_view session_cookie = "morvane_web_session";

// One field of an application/x-www-form-urlencoded body ('+' is a space, %XX a byte).
std::optional<std::string> form_field(std::string_view body, std::string_view name) {
  // Gives -1 for a character that is no hex digit, so that decode can tell a broken escape from a
  // real one.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto decode = [&](std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out += ' ';
      } else if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
        // For %40 this gives 4 * 16 + 0 = 64, the byte of "@". An escape that is cut short or has
        // a wrong digit, such as %4 at the end or %zz, falls to the branch below and is kept as it
        // stands.
        out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
        i += 2;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  while (!body.empty()) {
    auto amp = body.find('&');
    // Without a further "&" the position is npos, and substr then takes the whole rest, so the
    // last pair needs no case of its own.
    auto pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    auto eq = pair.find('=');
    // The pairs are split before they are decoded, so an escaped separator stays in its value:
    // password=a%26b gives "a&b". The first pair with the name wins. A name without "=" gives an
    // empty string, which callers can tell from the nullopt of a missing field.
    if (decode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Takes the first cookie of this name from the request's Cookie header; its value is returned as
// sent, without decoding.
std::optional<std::string> cookie(const peers::RecordedRequest& request, std::string_view name) {
  auto header = request.header("Cookie");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    // Cookies are parted by "; ", so in "a=1; b=2" the second item begins with a space that would
    // spoil the comparison of names.
    auto item = unicode::trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // The "=" right behind the name keeps a longer name with the same beginning from matching. An
    // empty value comes back as an empty string, not as nullopt.
    if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=') {
      return std::string(item.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

// With status 303 the browser follows a form's POST with a GET, so reloading the page it lands on
// does not send the form again.
peers::Reply see_other(std::string location) {
  peers::Reply r;
  r.status = 303;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The answers depend on the session at that moment, so no-store keeps a browser from reusing one
// from before a login or logout.
peers::Reply json_answer(int status, std::string body) {
  peers::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// The whole page body is a format string here, so the script's own braces are doubled. The e-mail
// goes in twice: as text in the state line and through json::quote as a JavaScript string, with
// the bare word null when there is no session. The message is put in as it is and has to be ready
// HTML.
std::string login_page(const std::optional<std::string>& email, std::string_view message) {
  const std::string state = email ? fmt::format("Inloggad som {}.", *email) : std::string("Inte inloggad.");
  return page("login", "Morvane – logga in", fmt::format(R"html(
<p id="state">{}</p>
<p id="message">{}</p>
<form id="login" method="post" action="/login">
<p><label>E-post <input id="email" name="email" type="email" autocomplete="username"></label></p>
<p><label>Lösenord <input id="password" name="password" type="password" autocomplete="current-password"></label></p>
<p><button id="login-button" type="submit">Logga in</button></p>
</form>
<form id="logout" method="post" action="/logout"><button id="logout-button" type="submit">Logga ut</button></form>
<p id="desktop"></p>
<script>
window.signedInAs = {};
// Inside the desktop application: what its account reports, as it changes.
window.desktopStatuses = [];
if (window.morvaneDesktop) {{
  window.morvaneDesktop.listen("auth://status", (status) => {{
    window.desktopStatuses.push(status);
    document.getElementById("desktop").textContent = status && status.loggedIn
        ? "Skrivbordsappen är inloggad som " + status.email + "."
        : "Skrivbordsappen är utloggad.";
  }});
}}
</script>)html",
                                                         state, message, email ? json::quote(*email) : "null"));
}

}  // namespace

std::vector<WebAppPeer::Account> WebAppPeer::default_accounts() {
  return {
      {.email = "klinik@example.org", .password = "utveckling-1", .org = "Utvecklingskliniken", .plan = "pro", .endpoint = ""},
      {.email = "annan@example.org", .password = "utveckling-2", .org = "Andra vårdcentralen", .plan = "pro", .endpoint = ""},
  };
}

// The handlers hold `this`, so they read the accounts and sessions as they are at each request,
// unlike the fixed pages, which own their text.
void WebAppPeer::add_account_routes() {
  server_.route("GET", "/login", [this](const peers::RecordedRequest& r) {
    return html(login_page(session_email(r), ""));
  });
  server_.route("POST", "/login", [this](const peers::RecordedRequest& r) {
    auto email = form_field(r.body, "email");
    auto password = form_field(r.body, "password");
    const Account* account = nullptr;
    for (const auto& a : dev_accounts_) {
      // The typed e-mail is trimmed and compared without regard to ASCII case, the password
      // exactly. A missing field matches no account, so it gets the same answer as a wrong
      // password.
      if (email && password && unicode::ascii_iequals(a.email, unicode::trim(*email)) && a.password == *password) account = &a;
    }
    if (!account) {
      // A failed login leaves an existing session alone, so the page may still name the account
      // that session belongs to beside the error message.
      auto reply = html(login_page(session_email(r), "Fel e-post eller lösenord."));
      reply.status = 401;
      return reply;
    }
    auto id = base::uuid_v4();
    {
      std::lock_guard lock(mu_);
      // The account's own spelling is stored, not what was typed: the activation later looks the
      // account up by an exact comparison with this value. Logging in again adds a second session
      // and leaves the earlier one in the table.
      sessions_.insert_or_assign(id, account->email);
    }
    // Back to the login page, which shows whom the session and the desktop are signed in as.
    auto reply = see_other("/login");
    reply.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", session_cookie, id));
    return reply;
  });
  server_.route("POST", "/logout", [this](const peers::RecordedRequest& r) {
    // Ends just the session this cookie names; other sessions of the same account go on.
    if (auto id = cookie(r, session_cookie)) {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(*id); it != sessions_.end()) sessions_.erase(it);
    }
    auto reply = see_other("/login");
    // Max-Age=0 makes the browser drop the cookie. It is sent even when no session was found, so a
    // cookie with an unknown id is cleared as well.
    reply.headers.emplace_back("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax", session_cookie));
    return reply;
  });
  server_.route("GET", "/api/deradez/activate?brief=1", [this](const peers::RecordedRequest& r) {
    auto email = session_email(r);
    json::Writer w;
    // Both members are present in either case: without a session the answer is
    // {"loggedIn":false,"email":null}.
    w.begin_object().member("loggedIn", email.has_value()).key("email");
    if (email) {
      w.string(*email);
    } else {
      w.null();
    }
    return json_answer(200, w.end_object().take());
  });
  server_.route("POST", "/api/deradez/activate", [this](const peers::RecordedRequest& r) {
    // Only the web app's own pages: a JSON request (no plain form of another site can send one)
    // from this origin, under a signed-in session.
    auto type = r.header("Content-Type").value_or("");
    // Only the beginning is compared, so "application/json; charset=utf-8" passes too. The checks
    // from here on go from the request's form to its session, its body and the account service,
    // and the first that fails decides the status.
    if (!type.starts_with("application/json")) return json_answer(415, R"({"error":"expected JSON"})");
    // The header carries scheme, host and port without a trailing slash, which is the form url()
    // has. A request without the header goes on to the session check.
    if (auto origin = r.header("Origin"); origin && *origin != url()) return json_answer(403, R"({"error":"foreign origin"})");
    auto email = session_email(r);
    if (!email) return json_answer(401, R"({"error":"not signed in"})");
    auto body = json::parse(r.body);
    // A body that does not parse, is not an object, or has no string under "code" ends in the same
    // 400.
    const json::Value* code = body && body->is_object() ? body->find("code") : nullptr;
    if (!code || !code->is_string()) return json_answer(400, R"({"error":"invalid body"})");
    if (!accounts_) return json_answer(503, R"({"error":"no account service"})");
    const Account* account = nullptr;
    for (const auto& a : dev_accounts_) {
      // The session keeps an e-mail and not a pointer, so the account's organisation, plan and
      // endpoint are looked up again here.
      if (a.email == *email) account = &a;
    }
    if (!account) return json_answer(401, R"({"error":"not signed in"})");
    int n = 0;
    {
      std::lock_guard lock(mu_);
      // The number is taken under the lock so that two activations cannot get the same one. It
      // names both tokens: the first activation gets web-app-token-1 and web-app-refresh-1, the
      // next one the pair with 2.
      n = next_token_++;
    }
    auto token = fmt::format("web-app-token-{}", n);
    json::Value profile = json::Value::object();
    profile.push("email", account->email);
    profile.push("org", account->org);
    profile.push("plan", account->plan);
    profile.push("endpoint", account->endpoint);
    // The profile first: the device's first request with the token may follow at once.
    accounts_->set_profile_for(token, json::to_compact(profile));
    // On failure the number stays used and the profile stays set for a token that was not
    // confirmed here; the next try takes a new number, so the tokens of confirmed devices may have
    // gaps.
    if (!accounts_->confirm(code->as_string(), token, fmt::format("web-app-refresh-{}", n))) {
      return json_answer(404, R"({"error":"unknown or used code"})");
    }
    {
      // Recorded only after the account service accepted the code, so refused codes do not show up
      // in confirmed(). The lock is not held during the calls to that service.
      std::lock_guard lock(mu_);
      confirmed_.emplace_back(code->as_string(), account->email);
    }
    return json_answer(200, R"({"ok":true})");
  });
}

// Answers nullopt both without a cookie and for an id that is not in the table, such as one that
// was logged out. It takes mu_ itself, and a std::mutex cannot be locked twice by one thread, so
// callers must not hold it. The e-mail is returned as a copy and stays valid when the session is
// erased.
std::optional<std::string> WebAppPeer::session_email(const peers::RecordedRequest& request) const {
  auto id = cookie(request, session_cookie);
  if (!id) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(*id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, std::string>> WebAppPeer::confirmed() const {
  // The copy is made before the lock is released, so the caller's list does not change when a
  // later activation adds to confirmed_.
  std::lock_guard lock(mu_);
  return confirmed_;
}

std::vector<std::string> WebAppPeer::requests() const {
  std::vector<std::string> targets;
  for (const auto& r : server_.requests()) targets.push_back(r.path);
  return targets;
}

}  // namespace morvane::devstack
