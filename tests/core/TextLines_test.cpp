/*
 * Pins how text is cut into lines and joined again: one table runs each sample through all the
 * splitters, and two short tests cover stopping a walk early and joining with CRLF.
 */
#include "core/TextLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

using Strings = std::vector<std::string>;

// One table for every splitting rule, so the differences between them stay visible side by side.
TEST(TextLines, SplitRules) {
  using namespace std::literals;
  struct Row {
    std::string_view text;
    Strings lf, lfNonEmpty, lfAllCr, anyEnd, anyEndToNul;
  };
  // For "a\r\r\nb\r" the LF rules drop one CR before the line end, leaving "a\r", while lfAllCr
  // drops both; the any-end rules take the lone CR as an end of its own, hence the empty middle
  // line.
  const Row rows[] = {
      {"", {}, {}, {}, {}, {}},
      {"a", {"a"}, {"a"}, {"a"}, {"a"}, {"a"}},
      {"a\r\nb\r\n", {"a", "b"}, {"a", "b"}, {"a", "b"}, {"a", "b"}, {"a", "b"}},
      {"a\nb", {"a", "b"}, {"a", "b"}, {"a", "b"}, {"a", "b"}, {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}, {"a", "b"}, {"a", "", "b"}, {"a", "", "b"}, {"a", "", "b"}},
      {"a\rb\n", {"a\rb"}, {"a\rb"}, {"a\rb"}, {"a", "b"}, {"a", "b"}},
      {"a\r\r\nb\r", {"a\r", "b"}, {"a\r", "b"}, {"a", "b"}, {"a", "", "b"}, {"a", "", "b"}},
      {"\n", {""}, {}, {""}, {""}, {""}},
      {"a\0b\nc"sv, {"a\0b"s, "c"}, {"a\0b"s, "c"}, {"a\0b"s, "c"}, {"a\0b"s, "c"}, {"a"}},
  };
  for (const Row& r : rows) {
    // Printed in escaped form, so that CR, LF and NUL can be told apart in a failure message.
    SCOPED_TRACE(testing::PrintToString(std::string(r.text)));
    EXPECT_EQ(SplitLfLines(r.text), r.lf);
    EXPECT_EQ(SplitLfLinesNonEmpty(r.text), r.lfNonEmpty);
    EXPECT_EQ(SplitLfLinesAllCr(r.text), r.lfAllCr);
    EXPECT_EQ(SplitAnyEndLines(r.text), r.anyEnd);
    EXPECT_EQ(SplitAnyEndLinesToNul(r.text), r.anyEndToNul);
    const std::vector<std::string_view> views = SplitLfLineViews(r.text);
    EXPECT_EQ(Strings(views.begin(), views.end()), r.lf);
  }
}

TEST(TextLines, ForEachStopsWhenAsked) {
  Strings seen;
  // The line on which the callback returns false has already been delivered, so "stop" is seen and
  // "c" is not.
  EXPECT_FALSE(ForEachLfLine("a\nstop\nc\n", [&](std::string_view l) {
    seen.emplace_back(l);
    return l != "stop";
  }));
  EXPECT_EQ(seen, (Strings{"a", "stop"}));
}

TEST(TextLines, JoinEndsEveryLine) {
  EXPECT_EQ(JoinCrLfLines({}), "");
  EXPECT_EQ(JoinCrLfLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
}

}  // namespace
}  // namespace tolvane
