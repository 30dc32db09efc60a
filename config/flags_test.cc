/*
 * Checks the flag parser from outside: boolean spellings, defaults and their listing, parsed
 * values, leftover arguments and both error wordings. A test defines flags on local variables,
 * which already writes the defaults, then parses a literal argument vector or asks for the listing
 * and compares. The tests that go through every kind of value, error and positional share Targets,
 * whose Define returns a parser holding pointers into that object. The Targets object must
 * therefore stay in place until Parse has returned.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace config {
namespace {

TEST(ParseBoolTest, ExactlyTwelveSpellings) {
  struct Case {
    std::string text;
    bool ok;
    bool value;
  };
  const Case cases[] = {
      {"1", true, true},       {"t", true, true},       {"T", true, true},       {"TRUE", true, true},
      {"true", true, true},    {"True", true, true},    {"0", true, false},      {"f", true, false},
      {"F", true, false},      {"FALSE", true, false},  {"false", true, false},  {"False", true, false},
      {"", false, false},      {"tRuE", false, false},  {"yes", false, false},   {"no", false, false},
      {"2", false, false},     {" true", false, false}, {"true ", false, false}, {"on", false, false},
      {"fAlse", false, false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a ParseBool that returned true without
    // writing would fail: for "t" v begins false and must become true.
    bool v = !c.value;
    EXPECT_EQ(ParseBool(c.text, &v), c.ok) << c.text;
    // For a refused spelling the value is left unchecked, so the third field of those rows has no
    // bearing.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(FlagSetTest, DefinitionSetsDefaults) {
  // Both targets start out different from their defaults, so the checks below pass only if the
  // definition itself wrote them; Parse is not called.
  std::string s = "old";
  bool b = false;
  FlagSet fs;
  fs.Text("s", &s, "dflt", "text");
  fs.Bool("b", &b, true, "switch");
  EXPECT_EQ(s, "dflt");
  EXPECT_TRUE(b);
}

// Sorted byte-wise whatever the definition order; defaults shown only when
// they differ from the empty value of their kind.
TEST(FlagSetTest, DefaultsListing) {
  std::string a, z;
  bool on = false, off = true;
  FlagSet fs;
  fs.Text("zeta", &z, "", "Last");
  fs.Bool("on", &on, true, "Defaults to on");
  fs.Text("Alpha", &a, "x y", "Upper case sorts first");
  fs.Bool("off", &off, false, "Defaults to off");
  // "Alpha" is defined third but comes first, as 'A' (0x41) is below the lower-case letters; "off"
  // precedes "on" at its second byte. The empty text and the false boolean get no default note.
  EXPECT_EQ(fs.Defaults(),
            "  -Alpha string\n    \tUpper case sorts first (default x y)\n"
            "  -off\n    \tDefaults to off\n"
            "  -on\n    \tDefaults to on (default true)\n"
            "  -zeta string\n    \tLast\n");
}

TEST(FlagSetTest, LeavesTargetsAndRestAsParsed) {
  std::string s;
  bool b = false;
  FlagSet fs;
  fs.Text("s", &s, "", "");
  fs.Bool("b", &b, false, "");
  // The first "--" is the value of --s, so it does not end the flags and the next -b is still
  // read. "x" then stops parsing, which leaves the second -b in rest as plain text.
  const std::vector<std::string> args = {"--s", "--", "-b", "x", "-b"};
  FlagResult r = fs.Parse(args);
  ASSERT_EQ(r.kind, FlagResult::Kind::kParsed);
  EXPECT_EQ(s, "--");
  EXPECT_TRUE(b);
  EXPECT_EQ(r.rest, (std::vector<std::string>{"x", "-b"}));
}

TEST(FlagSetTest, EmptyArgumentsParseToNothing) {
  FlagSet fs;
  FlagResult r = fs.Parse({});
  EXPECT_EQ(r.kind, FlagResult::Kind::kParsed);
  EXPECT_TRUE(r.rest.empty());
}

// The flags of every kind, on fresh targets for each parse.
struct Targets {
  std::string text;
  bool boolean = false, on = false;
  int count = 0;
  int64_t big = 0, ns = 0;
  std::vector<std::string> list;

  // The returned set keeps the addresses of this object's members, and copying or moving the set
  // does not change them. Define also overwrites the members with the defaults, so count goes from
  // 0 to 7.
  FlagSet Define(bool rejectEmpty = false, bool positionals = false) {
    FlagSet fs;
    fs.Text("text", &text, "t", "");
    fs.Bool("bool", &boolean, false, "");
    fs.Switch("on", &on, "");
    fs.Int("count", &count, 7, 1, "");
    // The two integer flags differ in width and lower bound: count stops at 1, while big goes down
    // to -5 and so must accept negative numbers.
    fs.Int("big", &big, 0, -5, "");
    fs.Duration("wait", &ns, 0, "");
    fs.List("each", &list, "");
    if (rejectEmpty) fs.RejectEmptyValues();
    if (positionals) fs.CollectPositionals();
    return fs;
  }
};

TEST(FlagSetTest, ValuesOfEveryKind) {
  Targets t;
  FlagSet fs = t.Define();
  EXPECT_EQ(t.count, 7);
  // A flag that takes a value uses the next argument even when it begins with a dash: "-5" goes to
  // -big and "-x" to -each. "--each=" carries an empty value, which is allowed here because Define
  // was called without rejectEmpty.
  const std::vector<std::string> args = {"-on", "--count=12", "-big",  "-5", "-wait",  "1h30m",      "-each",
                                         "a,b", "--each=",    "-each", "-x", "-count", "2147483647", "cmd"};
  FlagResult r = fs.Parse(args);
  ASSERT_EQ(r.kind, FlagResult::Kind::kParsed) << r.error;
  EXPECT_TRUE(t.on);
  // The later -count replaces the 12 given first, and its value is the largest a 32-bit int holds.
  EXPECT_EQ(t.count, 2147483647);
  EXPECT_EQ(t.big, -5);
  // 1h30m is 5400 seconds; the cast makes the product 64-bit, as 5.4e12 would overflow an int.
  EXPECT_EQ(t.ns, int64_t{5400} * 1000000000);
  // A list value is not split at commas, and an empty one still adds an element.
  EXPECT_EQ(t.list, (std::vector<std::string>{"a,b", "", "-x"}));
  EXPECT_EQ(r.rest, (std::vector<std::string>{"cmd"}));
  // Each once, in the order first met; defaults left alone are not set.
  EXPECT_EQ(r.set, (std::vector<std::string>{"on", "count", "big", "wait", "each"}));
  EXPECT_TRUE(r.WasSet("each"));
  EXPECT_FALSE(r.WasSet("text"));
}

// Each error: its problem, the standard wording, and the option wording.
TEST(FlagSetTest, ErrorsInBothWordings) {
  using P = FlagResult::Problem;
  struct Case {
    std::vector<std::string> args;
    bool rejectEmpty;
    P problem;
    std::string error, option;
  };
  // "-count=" appears twice: with rejectEmpty it is kEmptyValue, without it the empty text reaches
  // the number check and is kBadValue. The bounds are tried one step outside: 0 with least 1, -6
  // with least -5, and one past the maximum of each integer width. "-on=" is refused although
  // nothing follows the "=".
  const Case cases[] = {
      {{"---x"}, false, P::kSyntax, "bad flag syntax: ---x", "bad option: ---x"},
      {{"-=1"}, false, P::kSyntax, "bad flag syntax: -=1", "bad option: -=1"},
      {{"--nope=1"}, false, P::kUndefined, "flag provided but not defined: -nope", "unknown option: -nope"},
      {{"-text"}, false, P::kNoValue, "flag needs an argument: -text", "option -text needs a value"},
      {{"-each"}, false, P::kNoValue, "flag needs an argument: -each", "option -each needs a value"},
      {{"-text="}, true, P::kEmptyValue, "flag needs a non-empty value: -text", "option -text needs a non-empty value"},
      {{"-each", ""},
       true,
       P::kEmptyValue,
       "flag needs a non-empty value: -each",
       "option -each needs a non-empty value"},
      {{"-count="},
       true,
       P::kEmptyValue,
       "flag needs a non-empty value: -count",
       "option -count needs a non-empty value"},
      {{"-on=true"}, false, P::kValueRefused, "flag takes no value: -on", "option -on takes no value"},
      {{"-on="}, false, P::kValueRefused, "flag takes no value: -on", "option -on takes no value"},
      {{"-bool=yes"},
       false,
       P::kBadValue,
       "invalid boolean value \"yes\" for -bool: parse error",
       "bad value for -bool: yes"},
      {{"-count", "0"}, false, P::kBadValue, "invalid value \"0\" for -count: less than 1", "bad value for -count: 0"},
      {{"-count="}, false, P::kBadValue, "invalid value \"\" for -count: parse error", "bad value for -count: "},
      {{"-count", "2s"},
       false,
       P::kBadValue,
       "invalid value \"2s\" for -count: parse error",
       "bad value for -count: 2s"},
      {{"-count", "+2"},
       false,
       P::kBadValue,
       "invalid value \"+2\" for -count: parse error",
       "bad value for -count: +2"},
      {{"-count", "2147483648"},
       false,
       P::kBadValue,
       "invalid value \"2147483648\" for -count: out of range",
       "bad value for -count: 2147483648"},
      {{"-big", "-6"}, false, P::kBadValue, "invalid value \"-6\" for -big: less than -5", "bad value for -big: -6"},
      {{"-big", "9223372036854775808"},
       false,
       P::kBadValue,
       "invalid value \"9223372036854775808\" for -big: out of range",
       "bad value for -big: 9223372036854775808"},
      {{"-wait", "10"},
       false,
       P::kBadValue,
       "invalid value \"10\" for -wait: not a duration such as 90s, 15m or 1h30m",
       "bad value for -wait: 10"},
      {{"-wait=0s"},
       false,
       P::kBadValue,
       "invalid value \"0s\" for -wait: not a duration such as 90s, 15m or 1h30m",
       "bad value for -wait: 0s"},
  };
  for (const Case& c : cases) {
    Targets t;
    // The temporary FlagSet is gone after this statement; the result owns its strings, so the
    // checks below can still read them.
    FlagResult r = t.Define(c.rejectEmpty).Parse(c.args);
    ASSERT_EQ(r.kind, FlagResult::Kind::kError) << c.args[0];
    EXPECT_EQ(r.problem, c.problem) << c.args[0];
    EXPECT_EQ(r.error, c.error) << c.args[0];
    EXPECT_EQ(OptionError(r), c.option) << c.args[0];
  }
}

TEST(FlagSetTest, NoProblemWithoutError) {
  Targets t;
  // One ordinary parse and one help request: a result of kind kHelp is not an error and has no
  // problem to word.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-on"}, std::vector<std::string>{"-h"}}) {
    FlagResult r = t.Define().Parse(args);
    EXPECT_EQ(r.problem, FlagResult::Problem::kNone);
    EXPECT_EQ(OptionError(r), "");
  }
}

// Positionals collected among the flags, or parsing stopped at the first.
TEST(FlagSetTest, Positionals) {
  struct Case {
    std::vector<std::string> args;
    bool collect;
    std::vector<std::string> rest;
    bool on;
  };
  // A lone "-" and an empty argument count as positionals. "--" itself is dropped, and what
  // follows it is kept unread, so -on stays false there. In the last row 5 is the value of -text,
  // leaving only 6.
  const Case cases[] = {
      {{"5", "-on"}, true, {"5"}, true},
      {{"-on", "5"}, true, {"5"}, true},
      {{"5", "-on"}, false, {"5", "-on"}, false},
      {{"a", "-", "", "-on", "b"}, true, {"a", "-", "", "b"}, true},
      {{"a", "--", "-on", "b"}, true, {"a", "-on", "b"}, false},
      {{"-text", "5", "6"}, true, {"6"}, false},
  };
  for (const Case& c : cases) {
    Targets t;
    FlagResult r = t.Define(false, c.collect).Parse(c.args);
    ASSERT_EQ(r.kind, FlagResult::Kind::kParsed) << c.args[0];
    EXPECT_EQ(r.rest, c.rest) << c.args[0];
    EXPECT_EQ(t.on, c.on) << c.args[0];
  }
  Targets t;
  // Help is still recognised after a collected positional, and it ends parsing before the
  // undefined -nope could turn the result into an error.
  EXPECT_EQ(t.Define(false, true).Parse(std::vector<std::string>{"5", "-h", "-nope"}).kind, FlagResult::Kind::kHelp);
}

TEST(FlagSetTest, DefaultsListingOfEveryKind) {
  std::string text;
  bool b = false, s = false;
  int n = 0, zero = 0;
  int64_t d = 0, none = 0;
  std::vector<std::string> l;
  FlagSet fs;
  fs.Duration("d", &d, int64_t{90} * 60 * 1000000000, "Wait");
  fs.Duration("d0", &none, 0, "No wait");
  fs.Int("n", &n, 20000, 1, "Count");
  // The default 0 lies below the least value 1: the bound applies to values given, not to the
  // default, and a 0 is not listed.
  fs.Int("n0", &zero, 0, 1, "Count, none by default");
  fs.List("l", &l, "Repeatable");
  fs.Switch("s", &s, "Switch");
  fs.Bool("b", &b, false, "Bool");
  EXPECT_EQ(fs.Defaults(),
            "  -b\n    \tBool\n"
            "  -d duration\n    \tWait (default 90m)\n"
            "  -d0 duration\n    \tNo wait\n"
            "  -l string\n    \tRepeatable\n"
            "  -n int\n    \tCount (default 20000)\n"
            "  -n0 int\n    \tCount, none by default\n"
            "  -s\n    \tSwitch\n");
  int64_t odd = 0;
  FlagSet units;
  // The three flags share one target, which ends up holding the last default, yet each entry must
  // show its own. 14 days come out as 2w, 61 seconds stay 61s as they are no whole minutes, and
  // one and a half seconds are shown in nanoseconds.
  units.Duration("a", &odd, int64_t{14} * 86400 * 1000000000, "");
  units.Duration("b", &odd, int64_t{61} * 1000000000, "");
  units.Duration("c", &odd, 1500000000, "");
  EXPECT_EQ(units.Defaults(),
            "  -a duration\n    \t (default 2w)\n  -b duration\n    \t (default 61s)\n"
            "  -c duration\n    \t (default 1500000000ns)\n");
}

}  // namespace
}  // namespace config
