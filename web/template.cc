/*
 * Fills the pages' templates and looks up the built-in files they come from. Render copies a
 * template piece by piece into a new string, so a filled-in value is never searched for holes
 * itself.
 */
#include "web/template.h"

#include "text/escape.h"
#include "web/embedded.h"

namespace web {

Markup Render(std::string_view tmpl, const Values& values) {
  std::string out;
  out.reserve(tmpl.size());
  while (!tmpl.empty()) {
    size_t open = tmpl.find("{{");
    size_t close = open == std::string_view::npos ? open : tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out += tmpl;
      break;
    }
    out += tmpl.substr(0, open);
    std::string_view name = tmpl.substr(open + 2, close - open - 2);
    // Names are compared exactly, spaces included, and the first entry of that name wins.
    for (const auto& [k, v] : values) {
      if (k != name) continue;
      if (auto* s = std::get_if<std::string>(&v.get()))
        out += text::Html(*s);
      else
        out += std::get<Markup>(v.get()).str();
      break;
    }
    tmpl.remove_prefix(close + 2);
  }
  return Markup(std::move(out));
}

Markup Join(const std::vector<Markup>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p.str();
  return Markup(std::move(out));
}

std::optional<std::string_view> Embedded(std::string_view name) {
  for (const auto& f : EmbeddedFiles())
    if (f.name == name) return f.bytes;
  return std::nullopt;
}

// An absent template gives empty text, which Render turns into an empty page rather than an error.
std::string_view Template(std::string_view name) {
  return Embedded("templates/" + std::string(name)).value_or(std::string_view());
}

}  // namespace web
