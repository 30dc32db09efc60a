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
      {"1", true, true},      {"t", true, true},      {"T", true, true},
      {"TRUE", true, true},   {"true", true, true},   {"True", true, true},
      {"0", true, false},     {"f", true, false},     {"F", true, false},
      {"FALSE", true, false}, {"false", true, false}, {"False", true, false},
      {"", false, false},     {"tRuE", false, false}, {"yes", false, false},
      {"no", false, false},   {"2", false, false},    {" true", false, false},
      {"true ", false, false}, {"on", false, false},  {"fAlse", false, false},
  };
  for (const Case& c : cases) {
    bool v = !c.value;
    EXPECT_EQ(ParseBool(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(FlagSetTest, DefinitionSetsDefaults) {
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

}  // namespace
}  // namespace config
