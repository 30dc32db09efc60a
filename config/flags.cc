/*
 * Registers flags as pointers to the caller's variables and writes parsed values through them.
 * Each registration call gives its target a starting value at once, so it must come before Parse,
 * and the target must outlive the parsing. Parse walks the arguments, looks up the name and
 * converts the value by the flag's type; targets written before an error keep their new values.
 * The result carries the error in parts, from which OptionError builds a shorter message.
 */
#include "config/flags.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "config/duration.h"
#include "text/quote.h"

namespace config {

namespace {

// A duration as ParseDuration reads it, in the largest unit that divides it.
std::string durationText(int64_t ns) {
  constexpr int64_t kSecond = 1000000000;
  constexpr struct {
    int64_t size;
    char unit;
  } kUnits[] = {
      {7 * 86400 * kSecond, 'w'}, {86400 * kSecond, 'd'}, {3600 * kSecond, 'h'}, {60 * kSecond, 'm'}, {kSecond, 's'}};
  // Largest unit first: 5400 seconds is not a whole number of hours, so it becomes "90m", not
  // "1h30m".
  for (const auto& u : kUnits)
    if (ns % u.size == 0) return std::to_string(ns / u.size) + u.unit;
  return std::to_string(ns) + "ns";  // no flag can be given that, but a default can
}

}  // namespace

bool FlagResult::WasSet(std::string_view name) const { return std::find(set.begin(), set.end(), name) != set.end(); }

FlagSet::Flag& FlagSet::add(std::string name, Type type, std::string usage) {
  Flag& f = flags_.emplace_back();
  f.name = std::move(name);
  f.type = type;
  f.usage = std::move(usage);
  return f;
}

void FlagSet::Text(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  Flag& f = add(std::move(name), Type::kText, std::move(usage));
  f.text = target;
  f.def = std::move(def);
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  Flag& f = add(std::move(name), Type::kBool, std::move(usage));
  f.boolean = target;
  f.def = def ? "true" : "";  // false is the empty value and is not shown
}

void FlagSet::Switch(std::string name, bool* target, std::string usage) {
  *target = false;
  add(std::move(name), Type::kSwitch, std::move(usage)).boolean = target;
}

void FlagSet::Int(std::string name, int* target, int def, int least, std::string usage) {
  *target = def;
  Flag& f = add(std::move(name), Type::kInt, std::move(usage));
  // A non-null narrow is how Parse tells an int target from an int64_t one.
  f.narrow = target;
  f.least = least;
  // Parse reads into int64_t, so 3000000000 gets through the conversion and is stopped by this
  // limit before the cast to int.
  f.most = std::numeric_limits<int>::max();
  if (def != 0) f.def = std::to_string(def);
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, int64_t least, std::string usage) {
  *target = def;
  Flag& f = add(std::move(name), Type::kInt, std::move(usage));
  f.wide = target;
  f.least = least;
  f.most = std::numeric_limits<int64_t>::max();
  if (def != 0) f.def = std::to_string(def);
}

void FlagSet::Duration(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  Flag& f = add(std::move(name), Type::kDuration, std::move(usage));
  f.wide = target;
  if (def != 0) f.def = durationText(def);
}

// Parse appends, so repeated flags add up in order, and a second Parse adds to what the first
// left.
void FlagSet::List(std::string name, std::vector<std::string>* target, std::string usage) {
  target->clear();
  add(std::move(name), Type::kList, std::move(usage)).list = target;
}

// With two flags of one name the first registered wins; null means the name is unknown.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Matches exact spellings only, so "tRUE" and empty text fail, and *value is untouched on failure.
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
  // The argument being read, its flag's name and its value so far.
  std::string_view arg, name, value;
  // Copies the views as they stand at the call, so the result shows how far the argument had been
  // split.
  auto fail = [&](FlagResult::Problem problem, std::string message) {
    result.kind = FlagResult::Kind::kError;
    result.problem = problem;
    result.error = std::move(message);
    result.arg = arg;
    result.flag = name;
    result.value = value;
    return result;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    arg = args[i];
    name = value = {};
    // "", "-" and anything not starting with a dash is the first command
    // word, or a positional argument among the flags.
    if (arg.size() < 2 || arg[0] != '-') {
      // Stopping leaves i on this word, so it and all that follows, dashes included, go to rest
      // after the loop.
      if (!collectPositionals_) break;
      result.rest.emplace_back(arg);
      ++i;
      continue;
    }
    if (arg == "--") {
      ++i;
      break;
    }
    name = arg;
    // name[1] exists because arg has at least two characters. "---x" becomes "-x" here and is
    // rejected below.
    name.remove_prefix(name[1] == '-' ? 2 : 1);  // not empty: "--" is handled
    if (name[0] == '-' || name[0] == '=')
      return fail(FlagResult::Problem::kSyntax, "bad flag syntax: " + std::string(arg));
    ++i;

    bool hasValue = false;
    // Only the first '=' splits: "-a=b=c" gives "a" and "b=c", while "-a=" does have a value, the
    // empty one.
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when no flag of that name is registered, so a defined "h" works as a normal
      // flag. The remaining arguments are not put in rest.
      if (name == "help" || name == "h") {
        result.kind = FlagResult::Kind::kHelp;
        return result;
      }
      return fail(FlagResult::Problem::kUndefined, "flag provided but not defined: -" + std::string(name));
    }
    // Recorded once however often the flag appears, and before its value is checked, so a refused
    // value still counts as set.
    if (!result.WasSet(flag->name)) result.set.push_back(flag->name);

    if (flag->type == Type::kBool) {
      // A boolean never takes the next argument: "-x false" leaves "false".
      if (!hasValue) {
        *flag->boolean = true;
      } else if (!ParseBool(value, flag->boolean)) {
        return fail(FlagResult::Problem::kBadValue,
                    "invalid boolean value " + text::Quote(value) + " for -" + flag->name + ": parse error");
      }
      continue;
    }
    if (flag->type == Type::kSwitch) {
      if (hasValue) return fail(FlagResult::Problem::kValueRefused, "flag takes no value: -" + flag->name);
      *flag->boolean = true;
      continue;
    }

    if (!hasValue) {
      // The next argument is the value whatever it looks like, "--" included.
      if (i == args.size()) return fail(FlagResult::Problem::kNoValue, "flag needs an argument: -" + flag->name);
      value = args[i++];
    }
    // Covers "-x=" and a separate empty argument alike. A kBool flag never gets here, so "-x=" on
    // one is a bad value instead.
    if (rejectEmpty_ && value.empty())
      return fail(FlagResult::Problem::kEmptyValue, "flag needs a non-empty value: -" + flag->name);
    auto bad = [&](std::string_view why) {
      return fail(FlagResult::Problem::kBadValue,
                  "invalid value " + text::Quote(value) + " for -" + flag->name + ": " + std::string(why));
    };
    switch (flag->type) {
      case Type::kText: flag->text->assign(value); break;
      case Type::kList: flag->list->emplace_back(value); break;
      case Type::kInt: {
        int64_t n = 0;
        // from_chars skips no spaces, takes no plus sign and stops at the first non-digit, so
        // "12x" succeeds with end short of the text; comparing end catches that.
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc::result_out_of_range) return bad("out of range");
        if (ec != std::errc() || end != value.data() + value.size()) return bad("parse error");
        if (n < flag->least) return bad("less than " + std::to_string(flag->least));
        if (n > flag->most) return bad("out of range");
        if (flag->narrow != nullptr) {
          *flag->narrow = static_cast<int>(n);
        } else {
          *flag->wide = n;
        }
        break;
      }
      case Type::kDuration: {
        std::optional<int64_t> ns = ParseDuration(value);
        // Zero is refused too, so a default of 0 can't be restored by passing "0s".
        if (!ns) return bad("not a duration such as 90s, 15m or 1h30m");
        *flag->wide = *ns;
        break;
      }
      case Type::kBool:
      case Type::kSwitch: break;  // handled above
    }
  }
  // With collecting on, "a -- -b" has already put "a" in rest and adds "-b" here; if the loop used
  // up the arguments, this adds nothing.
  result.rest.insert(result.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    switch (f->type) {
      case Type::kText:
      case Type::kList: out += " string"; break;
      case Type::kInt: out += " int"; break;
      case Type::kDuration: out += " duration"; break;
      case Type::kBool:
      case Type::kSwitch: break;
    }
    out += "\n    \t" + f->usage;
    if (!f->def.empty()) out += " (default " + f->def + ")";
    out += "\n";
  }
  return out;
}

// Leaves out the reason held in error: "-n=5x" on an int flag gives "bad value for -n: 5x".
std::string OptionError(const FlagResult& r) {
  using P = FlagResult::Problem;
  switch (r.problem) {
    case P::kNone: return "";
    case P::kSyntax: return "bad option: " + r.arg;
    case P::kUndefined: return "unknown option: -" + r.flag;
    case P::kNoValue: return "option -" + r.flag + " needs a value";
    case P::kEmptyValue: return "option -" + r.flag + " needs a non-empty value";
    case P::kValueRefused: return "option -" + r.flag + " takes no value";
    case P::kBadValue: return "bad value for -" + r.flag + ": " + r.value;
  }
  return r.error;
}

}  // namespace config
