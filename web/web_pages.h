// The web view's pages, rendered on the server from the templates in
// web/templates (template.h: every value filled in is escaped). The script
// and style are files of their own under /static/, so the pages hold no
// inline script or style and the content security policy can forbid both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace web {

// Text made safe for HTML content and attribute values; control characters
// shown as in the console (Printable).
std::string Html(std::string_view text);

// How the run ended, as people read it: "exit 3", "signal TERM", "ok" when
// the client told its command's outcome, else the stream's ending
// ("running", "answered", "broken", ...).
std::string Outcome(const store::Run& run);
// A non-zero exit status, a signal, or a stream broken, cancelled or
// interrupted.
bool Failed(const store::Run& run);

// Machines with their latest runs; `certPart` and `text` are the search
// form's values, `hits` the lines found when `text` is set.
std::string MachinesPage(const std::vector<store::Machine>& machines, std::string_view certPart,
                         std::string_view text, const std::vector<store::Hit>& hits);

// A certname's runs.
std::string RunsPage(std::string_view cert, const std::vector<store::Run>& runs);

// One run and its lines; while it runs, the page's script follows it
// through /events/RUN from the last line shown.
std::string RunPage(const store::Run& run, const std::vector<store::Line>& lines);

// One line as the live view's events carry it: {"seq","time","pipe","text"},
// the text already made printable.
std::string LineEvent(const store::Line& line);

// The live view's last event: {"ending","outcome","failed"}.
std::string EndEvent(const store::Run& run);

}  // namespace web
