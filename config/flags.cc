#include "config/flags.h"

#include <algorithm>
#include <utility>

#include "text/quote.h"

namespace config {

void FlagSet::Text(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.text = target;
  f.def = std::move(def);
  flags_.push_back(std::move(f));
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.boolean = target;
  f.def = def ? "true" : "";  // false is the empty value and is not shown
  flags_.push_back(std::move(f));
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool ParseBool(std::string_view text, bool* value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    *value = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    *value = false;
    return true;
  }
  return false;
}

FlagResult FlagSet::Parse(std::span<const std::string> args) const {
  FlagResult result;
  auto fail = [&](std::string message) {
    result.kind = FlagResult::Kind::kError;
    result.error = std::move(message);
    return result;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // "", "-" and anything not starting with a dash is the first command word.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name(arg);
    name.remove_prefix(name[1] == '-' ? 2 : 1);  // not empty: "--" is handled
    if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    bool hasValue = false;
    std::string_view value;
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        result.kind = FlagResult::Kind::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (flag->boolean != nullptr) {
      // A boolean never takes the next argument: "-x false" leaves "false".
      if (!hasValue) {
        *flag->boolean = true;
      } else if (!ParseBool(value, flag->boolean)) {
        return fail("invalid boolean value " + text::Quote(value) + " for -" + flag->name + ": parse error");
      }
      continue;
    }

    if (!hasValue) {
      // The next argument is the value whatever it looks like, "--" included.
      if (i == args.size()) return fail("flag needs an argument: -" + flag->name);
      value = args[i++];
    }
    flag->text->assign(value);
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->text != nullptr) out += " string";
    out += "\n    \t" + f->usage;
    if (!f->def.empty()) out += " (default " + f->def + ")";
    out += "\n";
  }
  return out;
}

}  // namespace config
