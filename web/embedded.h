// The files built into the collector for the web view: its CSS and
// JavaScript (served under /static/) and its page templates. Kept as files
// in web/static and web/templates, turned into bytes at build time by
// web/embed.cmake, so the binary needs nothing beside it at run time.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace web {

struct EmbeddedFile {
  std::string_view name;  // "static/view.css", "templates/run.html"
  std::string_view bytes;
};

const std::vector<EmbeddedFile>& EmbeddedFiles();

// The file called `name`, if built in.
std::optional<std::string_view> Embedded(std::string_view name);

}  // namespace web
