#include "text/printable.h"

#include <gtest/gtest.h>

namespace text {
namespace {

// A sample checked by hand against the character database, one or more per
// category, so that a broken table or lookup shows up without the generator.
TEST(PrintableTest, SampleOfCategories) {
  struct Case {
    char32_t c;
    bool printable;
  };
  const Case cases[] = {
      {U' ', true},     {U'a', true},      {U'~', true},      {U'0', true},      {0x00, false},    {0x1f, false},
      {0x7f, false},    {0x85, false},                                          // Cc
      {0x9f, false},    {0xa0, false},     {0xa1, true},      {0xad, false},    // Zs, Po, Cf
      {0xe9, true},     {0x0301, true},    {0x0378, false},   {0x05d0, true},   // Ll, Mn, Cn, Lo
      {0x0600, false},  {0x0660, true},    {0x1680, false},   {0x2000, false},  // Cf, Nd, Zs, Zs
      {0x200b, false},  {0x200d, false},   {0x2028, false},   {0x2029, false},  // Cf, Cf, Zl, Zp
      {0x202f, false},  {0x20ac, true},    {0x3000, false},   {0x3042, true},   // Zs, Sc, Zs, Lo
      {0xd800, false},  {0xdfff, false},   {0xe000, false},   {0xf8ff, false},  // Cs, Co
      {0xfeff, false},  {0xfffd, true},    {0xfffe, false},   {0xffff, false},  // Cf, So, Cn
      {0x1f600, true},  {0x1d400, true},   {0xe0001, false},  {0xe0100, true},  // So, Lu, Cf, Mn
      {0xf0000, false}, {0x10fffd, false}, {0x10ffff, false}, {0x110000, false}, {0x2fffe, false}, {0x20000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrintable(c.c), c.printable) << std::hex << "U+" << static_cast<unsigned>(c.c);
  }
}

// The table is what the lookup relies on: sorted, disjoint, within Unicode.
TEST(PrintableTest, TableIsSortedAndDisjoint) {
  ASSERT_GT(internal::kNotPrintableCount, 0u);
  for (std::size_t i = 0; i < internal::kNotPrintableCount; ++i) {
    const internal::CodeRange& r = internal::kNotPrintable[i];
    EXPECT_LE(r.lo, r.hi);
    EXPECT_LE(r.hi, 0x10FFFFu);
    if (i > 0) {
      EXPECT_LT(internal::kNotPrintable[i - 1].hi + 1, r.lo) << "ranges must not touch";
    }
  }
}

}  // namespace
}  // namespace text
