/*
 * Checks the expression part of the script language by running whole scripts. Evaluate() puts one
 * expression into an assignment to $r and brings back the value or the error code, and the two
 * tables compare these row by row. The remaining tests run scripts directly, because they look at
 * the order of calls or at the text of an error.
 */
#include "script/TscExpression.h"

#include <gtest/gtest.h>

#include "script/ScriptHarness.h"

namespace tolvane {
namespace {

// The value of $r after "$r = expr", as "dump" shows it, or the code of the error the line ends with.
struct TOutcome {
  // In the form of DumpText(), where strings carry quotes. This keeps the integer 7 apart from the
  // string "7".
  std::string value;
  // 0 when the line ran without an error.
  int code = 0;
};

// $s holds "ab" for expressions that need a string variable. The engine is local and not the
// harness's own, because $r is read from its variable table after the run.
TOutcome Evaluate(const std::string& expr) {
  TTscEngine engine;
  const test::TScriptRun run = test::RunScriptText(engine, "var($r, $s)\n$s = \"ab\"\n$r = " + expr);
  TOutcome o;
  o.code = run.errorCode();
  if (TTscVariable* v = engine.Variables().Find("", "$r")) o.value = v->value.DumpText();
  return o;
}

TEST(TscExpression, ValuesAndPrecedence) {
  struct Row {
    const char* expr;
    const char* want;
  };
  // Rows with mixed operators are chosen so that a wrong order shows: "1 || 0 && 0" would be 0 if
  // || came first, and "1 << 4 | 1" would be 32 instead of 17. Integers have 32 bits and wrap, so
  // 2147483647 + 1 is negative, and >> fills with zeros: -1 >> 28 is 15. The 1 / 0 in iif is never
  // evaluated, otherwise the row would end with code 3.
  const Row rows[] = {
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"10 - 3 - 2", "5"},
      {"20 - 5 - 3 - 2", "10"},
      {"1 + 2 * 3 - 4 * 5 + 6", "-7"},
      {"2 < 3 == 1", "1"},
      {"\"a\" + 1", "\"a1\""},
      {"1 + \"2\"", "\"12\""},
      {"\"10\" > \"9\"", "0"},
      {"\"ab\" < \"abc\"", "1"},
      {"\"B\" < \"a\"", "1"},
      {"0x1F + 1", "32"},
      {"0xffffffff", "-1"},
      {"0x80000000", "-2147483648"},
      {"99999999999", "0"},
      {"-7 / 2", "-3"},
      {"-7 % 2", "-1"},
      {"!0", "1"},
      {"!5", "0"},
      {"~0", "-1"},
      {"- -3", "3"},
      {"-(2 + 3) * 2", "-10"},
      {"1 ! 2", "1"},
      {"1 = 1", "1"},
      {"1 <> 1", "0"},
      {"3 != 3", "0"},
      {"1 << 4 | 1", "17"},
      {"-1 >> 28", "15"},
      {"6 & 3 ^ 1", "3"},
      {"1 || 0 && 0", "1"},
      {"2147483647 + 1", "-2147483648"},
      {R"("say ""hi""")", R"("say "hi"")"},
      {"$s + $s", "\"abab\""},
      {"len($s) * 10 + 1", "21"},
      {"\"0x10\" + 0", "\"0x100\""},
      {"int(\"0x10\") + 0", "16"},
      {"int(\"12abc\")", "0"},
      {"1 {inline comment} + 1", "2"},
      {"eval(\"2 * (3 + 4)\")", "14"},
      {"iif(1, \"yes\", 1 / 0)", "\"yes\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expr);
    const TOutcome o = Evaluate(r.expr);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.value, r.want);
  }
}

TEST(TscExpression, ErrorsHaveTheirCodes) {
  struct Row {
    const char* expr;
    int code;
  };
  // The codes sort errors by kind: 3 for failures while calculating, 4 for bad syntax, 5 for
  // unsuitable operands, 8 for unknown functions, 13 for unknown variables.
  const Row rows[] = {
      {"1 +", 4},
      {"(1", 4},
      {"1)", 4},
      {"\"abc", 7},
      {"1 2", 4},
      {"1 / 0", 3},
      {"5 % 0", 3},
      {"-\"a\"", 5},
      {"\"a\" * 2", 5},
      {"$nothing", 13},
      {"nosuch(1)", 8},
      {"?", 4},
      {"$", 4},
      {"len(1, 2)", 7},
      {"eval(\"1 +\")", 4},
      {"re_match(\"a\", \"(\")", 3},
      {"tolfoo()", 8},
      {"len(\"a\"", 4},
      {"1 + , 2", 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expr);
    EXPECT_EQ(Evaluate(r.expr).code, r.code);
  }
}

// f prints its argument, so the output is the order of the calls. There is no short circuit: "f"
// is printed although the left side of && is 0.
TEST(TscExpression, CallsRunInReductionOrderAndBothLogicalOperandsAreEvaluated) {
  const test::TScriptRun run = test::RunScriptText(
      "var($x)\n"
      "$x = f(\"a\") + f(\"b\") * f(\"c\")\n"
      "$x = f(\"d\") && f(\"e\")\n"
      "$x = 0 && f(\"f\")\n"
      "quit\n"
      "sub f($t)\n"
      "  print($t)\n"
      "  return(1)\n"
      "endsub");
  EXPECT_EQ(run.errors.size(), 0u);
  // "b * c" reduces first, so b and c run before a.
  EXPECT_EQ(run.printed, "b\nc\na\nd\ne\nf\n");
}

// One unassigned operand is tolerated, and $u + 1 gives the integer 1. With both unassigned, or
// under a unary minus, there is no type to calculate with and the line fails with code 5.
TEST(TscExpression, UndefinedOperandsAndUnassignedResults) {
  TTscEngine engine;
  const test::TScriptRun run = test::RunScriptText(engine, "var($u, $r)\n$r = $u + 1");
  EXPECT_EQ(run.errors.size(), 0u);
  EXPECT_EQ(engine.Variables().Find("", "$r")->value.DumpText(), "1");
  // at(0) throws if no error was recorded, which fails the test instead of reading past the end.
  EXPECT_EQ(test::RunScriptText("var($u, $r)\n$r = $u + $u").errors.at(0), "5: Undefined operands: +");
  EXPECT_EQ(test::RunScriptText("var($u, $r)\n$r = -$u").errors.at(0), "5: Undefined uoperand: -");
  // An assignment whose value is unassigned is an unknown statement.
  EXPECT_EQ(test::RunScriptText("var($u, $r)\n$r = $u").errors.at(0), "5: Unknown statement: set");
}

}  // namespace
}  // namespace tolvane
