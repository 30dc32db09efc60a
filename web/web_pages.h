// The web view's pages, rendered on the server: plain HTML with a little
// script for the live view. Everything that came from clients is escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace web {

// Text made safe for HTML content and attribute values; control characters
// shown as in the console (Printable).
std::string Html(std::string_view text);

// Machines with their latest runs; `certPart` and `text` are the search
// form's values, `hits` the lines found when `text` is set.
std::string MachinesPage(const std::vector<store::Machine>& machines, std::string_view certPart,
                         std::string_view text, const std::vector<store::Hit>& hits);

// A certname's runs.
std::string RunsPage(std::string_view cert, const std::vector<store::Run>& runs);

// One run and its lines; while it runs, the page follows it through
// /events/RUN.
std::string RunPage(const store::Run& run, const std::vector<store::Line>& lines);

// One line as the live view's events carry it: {"seq","time","pipe","text"},
// the text already made printable.
std::string LineEvent(const store::Line& line);

}  // namespace web
