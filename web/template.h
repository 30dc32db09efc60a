// The pages' templates: HTML with {{name}} holes. Every hole is filled with
// text escaped for HTML (text::Html), whatever it holds, unless the value is
// Markup: markup only comes out of Render and Join, so text from a client
// can never reach a page unescaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace web {

class Value;

class Markup {
 public:
  Markup() = default;
  const std::string& str() const { return s_; }

 private:
  explicit Markup(std::string s) : s_(std::move(s)) {}
  std::string s_;
  friend Markup Render(std::string_view, const std::vector<std::pair<std::string_view, Value>>&);
  friend Markup Join(const std::vector<Markup>&);
};

// Text (escaped when filled in) or markup (kept as it is). Numbers are
// taken as text.
class Value {
 public:
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const std::string& text) : v_(text) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(int64_t n) : v_(std::to_string(n)) {}
  Value(int n) : v_(std::to_string(n)) {}
  Value(Markup m) : v_(std::move(m)) {}
  const std::variant<std::string, Markup>& get() const { return v_; }

 private:
  std::variant<std::string, Markup> v_;
};

using Values = std::vector<std::pair<std::string_view, Value>>;

// `tmpl` with each {{name}} replaced by its value; a name without a value
// is left empty, "{{" without "}}" kept as it is.
Markup Render(std::string_view tmpl, const Values& values);

// The pieces one after another.
Markup Join(const std::vector<Markup>& pieces);

// A template built in from web/templates (see embedded.h); empty when
// there is no such file.
std::string_view Template(std::string_view name);

}  // namespace web
