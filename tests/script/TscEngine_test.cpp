#include "script/TscEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "core/Log.h"
#include "core/Prompt.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "script/ScriptHarness.h"
#include "support/TempDir.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

// errcatch(1) comes first to show that it does not hold back a stop: the run still ends with
// result 255 and a single error of code 1.
TEST(TscEngine, StopEventEndsAScriptThatNeverEnds) {
  TEvent stop;
  TTscEngine engine;
  engine.SetStopEvent(&stop);
  test::TScriptRun run;
  // The script blocks its caller, so it runs on a second thread while this one sets the event.
  // That thread writes run, which may therefore be read only after join().
  std::thread runner([&] { run = test::RunScriptText(engine, "errcatch(1)\ndo\n  sleep(20)\nloop"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The clock starts after the 100 ms wait, so the 5 seconds bound the reaction to Set() and leave
  // out the start of the thread.
  const auto before = std::chrono::steady_clock::now();
  stop.Set();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(run.result, 255);
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0], "1: Script stopped.");
}

// Each of the three scripts sits in a different kind of wait, and each must be woken by the event
// rather than run to its own end.
TEST(TscEngine, StopEventEndsTheWaitsOfSleepAtexecuteAndExecute) {
  const char* scripts[] = {"sleep(60000)", "atexecute()", "execute(\"exec sleep 5 >/dev/null 2>&1\")"};
  for (const char* s : scripts) {
    SCOPED_TRACE(s);
    TEvent stop;
    TTscEngine engine;
    engine.SetStopEvent(&stop);
    test::TScriptRun run;
    // Taken before the thread starts, so the limit of 10 seconds covers the start, the 100 ms
    // pause and the reaction together.
    const auto before = std::chrono::steady_clock::now();
    std::thread runner([&] { run = test::RunScriptText(engine, s); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.Set();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    // Time alone does not tell the cases apart: the shell command sleeps 5 seconds and would also
    // end within the limit. Error code 1 shows that the stop ended the run.
    EXPECT_EQ(run.errorCode(), 1);
  }
}

// Covers the order of lookup: a function that is not built in goes to OnFunction first, and a sub
// of that name runs only if the hook leaves the call alone.
TEST(TscEngine, HostFunctionsComeBeforeSubsAndSeeTheirParameters) {
  TTscEngine engine;
  std::vector<std::string> seen;
  engine.OnFunction = [&seen](TTscScriptLine& line, TTscScalar& result) {
    // Recorded before Check(), so calls that the hook declines are listed too. That is how
    // "tolmine" gets into seen although a sub answers it.
    seen.push_back(line.Name());
    // Check() is false for another name. Returning with result untouched tells the engine to look
    // further, here to the sub tolmine.
    if (!line.Check("toltwice", 1, 2)) return;
    const std::string s = line.Str(0);
    // The second parameter is optional and is written back to the caller's variable. print takes
    // its parameters from left to right, so $v already holds 7 when it is printed and the line
    // reads "abab7".
    if (line.Has(1)) line.SetVar(1, TTscScalar::Int(7));
    result = TTscScalar::Str(s + s);
  };
  const test::TScriptRun run =
      test::RunScriptText(engine,
                          "var($v)\nprint(toltwice(\"ab\", $v), $v)\nprint(tolmine())\nprint(toltwice())\nquit\n"
                          "sub tolmine\n  return(\"sub\")\nendsub");
  EXPECT_EQ(run.printed, "abab7\nsub\n");
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0], "7: Missing parameters (min. 1): toltwice");
  // The built-in print and quit do not appear here, so they never reach the hook.
  EXPECT_EQ(seen, (std::vector<std::string>{"toltwice", "tolmine", "toltwice"}));
}

// An inner context may declare $a again without touching the outer one: $a is 2 inside, and print
// shows 1 after leavecontext. The second leavecontext has no context left to leave and raises no
// error. varset creates $Made undeclared, and $made finds it, so the case of names does not count.
TEST(TscEngine, ContextsAndTheVariableTable) {
  TTscEngine engine;
  const test::TScriptRun run = test::RunScriptText(
      engine,
      "var($a)\n$a = 1\nentercontext(\"x\")\nvar($a, $b)\n$a = 2\n$b = 3\ndump\nleavecontext\nprint($a)\n"
      "leavecontext\nvarset($Made, \"m\")\nprint($made)\n");
  EXPECT_EQ(run.errors.size(), 0u);
  // In the dump the text before "->" is the context of a variable: nothing for the outer $a, 1 for
  // the two declared after entercontext.
  EXPECT_EQ(run.printed,
            "dump follows:\n.context: 1\n.var: ->$a=1\n.var: 1->$a=2\n.var: 1->$b=3\n.list: 0 (0 entries)\n1\nm\n");
}

// Closing words without an opening one give code 9, while blocks that are skipped to a missing end
// give code 11. That is why while(0) and for($i, 3, 1) are used: neither runs its body, so the
// engine has to search for the end.
TEST(TscEngine, ErrorRecordAndStatementErrors) {
  struct Row {
    const char* script;
    const char* error;
  };
  // "$a == 1" shows how a statement is split: the first "=" makes it an assignment, and the rest,
  // "= 1", is then rejected as an expression with code 4. In the listfree rows the parameter is
  // evaluated before the handle is looked up, so the list is already gone when the outer function
  // wants it.
  const Row rows[] = {
      {"loop", "9: Loop/EndWhile/Until without Do/While/Until"},
      {"var($i)\nfor($i, 1, 2)\nloop", "9: Loop/EndWhile/Until without Do/While/Until"},
      {"endfor", "9: EndFor without For"},
      {"continue", "9: Continue without Do/While/Repeat"},
      {"break", "9: Break without Do/While/Repeat/For"},
      {"while(0)\nprint(1)", "11: Missing loop/endwhile/until:while(0)"},
      {"var($i)\nfor($i, 3, 1)\nprint(1)", "11: Missing endfor:for($i, 3, 1)"},
      {"if(1)\nelse", "11: Missing endif:else"},
      {"goto(nowhere)", "8: Label not found: nowhere"},
      {"gosub(\"x y\")", "8: Label not found: \"x y\""},
      {"label(\"x\")", "14: Invalid label: \"x\""},
      {"var(1)", "7: Variable expected: 1"},
      {"for(1, 1, 2)", "7: Variable expected: 1"},
      {"for($nope, 1, 2)", "13: Unknown variable: $nope"},
      {"quit(1, 2)", "7: Too many parameters (max. 1): quit"},
      {"if", "7: Missing parameters (min. 1): if"},
      {"error", "1000: User defined error!"},
      {"assert(0)", "1000: Assertion failed!"},
      {"$a == 1", "4: Invalid expression #1: = 1"},
      {"$a 1", "7: \"=\" expected: $a<=?>1"},
      {"print(1) x", "7: End of line expected: x"},
      {"5 + 5", "7: \"Function()\" or \"$Variable=\" expected: 5 + 5"},
      {"print(\"a)", "7: Missing end of string: \"a)"},
      {"print((1)", "4: Missing \")\": print((1)"},
      {"x(1, 2)\nquit\nsub x($a)\nendsub", "7: Too many parameters: x"},
      {"x()\nquit\nsub x($a)\nendsub", "7: Missing parameters: x"},
      {"x(1)\nquit\nsub x(a)\nendsub", "7: Variable expected: a"},
      {"atadd(\"x y\", \"10:00\")", "5: Sub not found: \"x y\""},
      {"listbox(5, \"p\")", "4: List expected as first parameter!"},
      // A parameter that frees the list itself.
      {"var($h)\n$h = listalloc()\nlistadd($h, listfree($h))", "14: Invalid list-handle: 1"},
      {"var($h)\n$h = listalloc()\nlistbox($h, listfree($h))", "4: List expected as first parameter!"},
      {"var($h)\n$h = listalloc()\nlistset($h, listfree($h), \"x\")\nlistcount($h)", "14: Invalid list-handle: 1"},
      {"re_match(\"a\", \"(\")", "3: Exception: PCRE/compile: missing closing parenthesis"},
      {"encodetime(2026, 2, 30, 0, 0, 0)", "3: Exception: Invalid argument to date encode"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    const test::TScriptRun run = test::RunScriptText(r.script);
    // Must be an ASSERT, since errors[0] is read next.
    ASSERT_FALSE(run.errors.empty());
    // Only the beginning is compared, over the length of the expected text, so a row may leave out
    // the tail of a message.
    EXPECT_EQ(run.errors[0].substr(0, std::string(r.error).size()), r.error);
    EXPECT_EQ(run.result, 255);
  }
}

// Positions count from 1: pos("b", "abcb") is 2, and with a search start of 3 it is 4. re_split
// with three variables cuts twice and leaves the rest, "c3d", in the last one.
TEST(TscEngine, StringAndValueFunctions) {
  const test::TScriptRun run = test::RunScriptText(
      "print(pos(\"b\", \"abcb\"), pos(\"b\", \"abcb\", 3), pos(\"\", \"abc\"), pos(\"x\", \"abc\"))\n"
      "print(copy(\"abcdef\", 2, 3), \"|\", copy(\"abc\", 5), \"|\", copy(\"abc\", 2), \"|\", delete(\"abcdef\", 2, "
      "2))\n"
      "print(trim(\"  a b \"), \"|\", trim(\"xxaxyx\", \"xy\"), \"|\", uppercase(\"aBc\"), lowercase(\"ABc\"))\n"
      "print(str(\"7\", 3, \"\"), str(12, 1), str(5, 4, \"*x\"), \"|\", hex(-1), \"|\", hex(10, 4), \"|\", chr(321), "
      "ord(\"A\"))\n"
      "print(abs(-5), sgn(-9), sgn(0), isint(1), isstr(1), isstr(\"1\"), true(), false())\n"
      "print(replace(\"aaa\", \"a\", \"bb\", 1), \"|\", replace(\"abc\", \"\", \"x\", 1))\n"
      "print(re_match(\"Hello\", \"^h.l\"), re_extract(\"id=42;\", \"[0-9]+\"), re_match(\"x\", \"y\"))\n"
      "var($a, $b, $c, $n)\nre_parse(\"key: val\", \"(\\w+): (\\w+)\", $a, $b)\nprint($a, \"/\", $b)\n"
      "re_split(\"a1b2c3d\", \"[0-9]\", $a, $b, $c)\nprint($a, $b, \"/\", $c)\n"
      "var($y, $m, $d, $h, $i, $s, $w)\n$n = encodetime(2026, 12, 22, 8, 30, 5)\ndecodetime($n, $y, $m, $d, $h, $i, "
      "$s, $w)\n"
      "print($n, \" \", $y, \"-\", $m, \"-\", $d, \" \", $h, \":\", $i, \":\", $s, \" \", $w)\n"
      "inc($n, -$n + 1)\ndec($n)\nprint($n, \" \", icase(\"x\", \"y\", 1), icase(\"a\", \"A\", 1, \"a\", 2))");
  EXPECT_EQ(run.errors.size(), 0u) << (run.errors.empty() ? "" : run.errors[0]);
  // Some of the values: chr(321) is "A" because 321 - 256 = 65. The weekday 3 is a Tuesday,
  // counted from Sunday as 1. inc adds -$n + 1, which brings $n to 1, and dec then makes it 0. The
  // last icase skips "A" for "a" and gives 2, so its comparison is case-sensitive.
  EXPECT_EQ(run.printed,
            "2400\nbcd||bc|adef\na b|a|ABCabc\n00712***5|FFFFFFFF|000A|A65\n5-1010110\nbbbbbb|abc\n1420\nkey/val\n"
            "ab/c3d\n1797928205 2026-12-22 8:30:5 3\n0 02\n");
}

// The steps build on each other: execute writes out.txt into the new directory, later lines
// measure, copy and list it, and dirremove succeeds only after the file is deleted.
TEST(TscEngine, FilesDirectoriesIniAndExecute) {
  test::TTempDir dir;
  // Names are appended to the path directly, so it has to end with a separator.
  const std::string d = dir.path();
  const test::TScriptRun run = test::RunScriptText(
      "var($code, $n)\n"
      "print(dirmake(\"" +
      d + "sub\"), dirmake(\"" + d + "no/such\"), direxists(\"" + d +
      "sub\"))\n"
      "print(execute(\"printf abc > out.txt; exit 3\", \"" +
      d +
      "sub\", 1, 1, $code), \" \", $code)\n"
      "print(fileexists(\"" +
      d + "sub/*.txt\"), filesize(\"" + d + "sub/o?t.txt\"), filesize(\"" + d +
      "x\"))\n"
      "print(filecopy(\"" +
      d + "sub/out.txt\", \"" + d + "copy.txt\"), filerename(\"" + d + "copy.txt\", \"" + d +
      "moved.txt\"), filedelete(\"" + d + "moved.txt\"), fileexists(\"" + d + "moved.txt\"), \" \", filedelete(\"" + d +
      "moved.txt\") > 0)\n"
      "print(iniwrite(\"" +
      d + "t.ini\", \"\", \"k\", 5), iniread(\"" + d + "t.ini\", \"All\", \"k\", \"d\"), iniread(\"" + d +
      "t.ini\", \"All\", \"none\", \"d\"))\n"
      "$n = listalloc()\nprint(listfiles($n, \"" +
      d + "sub/*\"), listdirs($n, \"" + d + "*\", 1), listfiles($n, \"" + d +
      "none/*\"))\nprint(listget($n, 0), \" \", listget($n, 1))\nlistfree($n)\n"
      "print(dirremove(\"" +
      d + "sub\"), filedelete(\"" + d + "sub/out.txt\"), dirremove(\"" + d +
      "sub\"))\n"
      "print(filetime(\"" +
      d + "t.ini\") > 0, filetime(\"" + d + "none\"))");
  EXPECT_EQ(run.errors.size(), 0u) << (run.errors.empty() ? "" : run.errors[0]);
  // execute returns 0 for the start itself and passes the exit code 3 through $code. listdirs adds
  // to the list that listfiles began, so it reports 2 entries, and its last parameter 1 makes it
  // store the full path. A missing directory gives -2 in listfiles. The first dirremove gives -1
  // because out.txt is still inside.
  EXPECT_EQ(run.printed, "0-11\n0 3\n13-1\n0000 1\n55d\n12-2\nout.txt " + d + "sub\n-100\n1-1\n");
}

TEST(TscEngine, ListsAndTextsAreBoundedAndTheScriptEndsWithAnError) {
  struct TSettingGuard {
    int32_t saved = Settings.scriptListMaxItems;
    ~TSettingGuard() { Settings.scriptListMaxItems = saved; }
  } guard;
  Settings.scriptListMaxItems = 5;
  // Each row grows a list past the bound (or a text past 64 MB) in one statement; the line after it never runs.
  const std::string rows[] = {
      "listset($h, 100000000, \"x\")",
      "listset($h, 5, \"x\")",
      "listsettag($h, 9, 1)",
      "for($i, 1, 6)\nlistadd($h, \"a\")\nendfor",
      "for($i, 1, 6)\nlistinsert($h, 0, \"a\")\nendfor",
      "$s = chr(13) + chr(10)\nlistsettext($h, \"1\" + $s + \"2\" + $s + \"3\" + $s + \"4\" + $s + \"5\" + $s + \"6\")",
      "$s = \"0123456789abcdef\"\nfor($i, 1, 30)\n$s = $s + $s\nendfor",
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    const test::TScriptRun run =
        test::RunScriptText("var($h, $i, $s)\n$h = listalloc()\n" + row + "\nprint(\"went on\")\nlistfree($h)");
    EXPECT_EQ(run.result, 255);
    ASSERT_EQ(run.errors.size(), 1u);
    const bool text = row.find("$s + $s") != std::string::npos;
    EXPECT_NE(run.errors[0].find(text ? "Text too long" : "List too large"), std::string::npos) << run.errors[0];
    EXPECT_EQ(run.printed, "");
  }
  // At the bound itself the list is fine.
  const test::TScriptRun ok =
      test::RunScriptText("var($h)\n$h = listalloc()\nlistset($h, 4, \"x\")\nprint(listcount($h))\nlistfree($h)");
  EXPECT_TRUE(ok.errors.empty());
  EXPECT_EQ(ok.printed, "5\n");
}

TEST(TscEngine, ExecuteOfAMissingProgramAnswersTheSystemsErrorCode) {
  const test::TScriptRun run = test::RunScriptText(
      "var($c)\nprint(execute(\"/no/such/program arg\", \"\", 1, 1, $c))\n"
      "$c = 9\nprint(execute(\"no-such-program-in-path\"), \" \", execute(\"true\", \"\", 1, 1, $c), $c)\n"
      "print(execute(\"exit 4\", \"\", 1, 1, $c), $c)");
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(run.printed, "2\n2 00\n04\n");  // ENOENT; the shell only where the command needs it
}

TEST(TscEngine, DialogsGoThroughThePromptServiceInSynchronize) {
  class TAnswers : public THeadlessPrompter {
   public:
    // The incoming *text is the script's default. Building it into the answer proves that both
    // prompt and default arrive: "typed:Name:def".
    bool InputText(const std::string&, const std::string& prompt, std::string* text) override {
      *text = "typed:" + prompt + ":" + *text;
      return true;
    }
    // Picks the last item, so a list of two gives index 1, which cannot be confused with an
    // untouched 0.
    bool InputChoice(const std::string& caption, const std::string&, int32_t* index,
                     const std::vector<std::string>& items) override {
      *index = static_cast<int32_t>(items.size()) - 1;
      lastCaption = caption;
      return true;
    }
    // Returning the flags as the answer makes them visible in the script's output: 64 when msgbox
    // gets no flags, 4 when it is given 4.
    int MessageBox(const std::string&, const std::string&, unsigned flags, int) override {
      return static_cast<int>(flags);
    }
    std::string lastCaption;
  } answers;
  // The prompter is shared by the whole process, so the old one is kept to be put back.
  TPrompter* before = SetPrompter(&answers);
  TTscEngine engine;
  int synchronized = 0;
  // The hook has to call p() itself, since p is what shows the dialog. The script waits for its
  // answer.
  engine.OnSynchronize = [&synchronized](const std::function<void()>& p) {
    ++synchronized;
    p();
  };
  const test::TScriptRun run = test::RunScriptText(
      engine,
      "var($ok, $h)\nprint(inputbox(\"Name\", \"C\", \"def\", $ok), \" \", $ok)\n"
      "print(inputpw(\"Pw\", \"C\", \"\", $ok), \"|\", $ok)\n"
      "$h = listalloc()\nlistadd($h, \"a\")\nlistadd($h, \"b\")\nprint(listbox($h, \"Pick\", \"Cap\", 0, $ok), $ok)\n"
      "print(msgbox(\"hi\"), \" \", msgbox(\"hi\", \"c\", 4))");
  // Put back before the checks, because answers is a local object and must not stay installed
  // after this test.
  SetPrompter(before);
  EXPECT_EQ(run.errors.size(), 0u) << (run.errors.empty() ? "" : run.errors[0]);
  // inputpw: the headless answer (cancelled) leaves the default.
  EXPECT_EQ(run.printed, "typed:Name:def 1\n|0\n11\n64 4\n");
  EXPECT_EQ(answers.lastCaption, "Cap");
  // One call per dialog: inputbox, inputpw, listbox and two msgbox.
  EXPECT_EQ(synchronized, 5);
}

// Without a provider, dialling and hanging up return -1, the handle is 0 and the queries give
// empty or zero values, but no call is an error of the script.
TEST(TscEngine, DialUpWithoutProviderAndWithOne) {
  EXPECT_EQ(test::RunScriptText("var($h)\nprint(rasdial(\"x\", \"u\", \"p\", $h), $h, rashangup(), rasisconnected(), "
                                "\"[\", rasgetconnection(), rasgetip(), \"]\", listrasentries(listalloc()))")
                .printed,
            "-10-10[]0\n");
  class TFake : public TTscDialUp {
   public:
    std::string ActiveConnection() override { return "isp"; }
    bool IsConnected() override { return true; }
    // Sets the handle even when it refuses. The script still sees 0 after the failed call, which
    // shows that the engine hands the handle on only when the result is 0.
    int32_t Dial(const std::string& entry, const std::string& user, const std::string&, int32_t* handle) override {
      *handle = 42;
      return entry == "isp" && user == "me" ? 0 : 691;
    }
    std::vector<std::string> Entries() override { return {"isp", "work"}; }
  } fake;
  TTscEngine engine;
  engine.SetDialUp(&fake);
  EXPECT_EQ(test::RunScriptText(engine,
                                "var($h)\nprint(rasdial(\"isp\", \"me\", \"\", $h), \" \", $h, \" \", "
                                "rasdial(\"isp\", \"x\", \"\", $h), \" \", $h, \" \", rasgetconnection(), "
                                "rasisconnected(), listrasentries(listalloc()))")
                .printed,
            "0 42 691 0 isp12\n");
}

// The level set by "#!debug 2" lets debug(2, ...) through and holds back debug(3, ...). The line
// numbers in the trace count from 1 and include the two "#!" lines.
TEST(TscEngine, TraceDebugWarningsAddlogAndRunscript) {
  TTscEngine engine;
  std::vector<std::string> traced, logged;
  engine.OnTrace = [&traced](const std::string& m, const std::string& t, int n) {
    traced.push_back(m + ":" + std::to_string(n) + ":" + t);
  };
  engine.OnAddLog = [&logged](const std::string& t, int level, bool prefix) {
    logged.push_back(t + "/" + std::to_string(level) + "/" + (prefix ? "1" : "0"));
  };
  // Returns 0 only if file, parameter and the wait flag arrive as written, so the printed "0-1"
  // checks all three at once.
  engine.OnRunScript = [](const std::string& f, const std::string& p, bool wait) {
    return f == "other.tsc" && p == "a" && !wait ? 0 : -1;
  };
  const test::TScriptRun run = test::RunScriptText(
      engine,
      "#!ts2\n#!debug 2\ndebug(3, \"hidden\")\ndebug(2, \"shown \", 2)\nwarning(\"w\")\naddlog(\"t\", 5, 0)\n"
      "print(runscript(\"other.tsc\", \"a\", 0), runscript(\"x\"))\ntrace(1)\nif(0) { skipped }\n  print(1)\nendif\n"
      "trace(0)\nprint(\"quiet\")");
  EXPECT_EQ(run.errors.size(), 0u);
  EXPECT_EQ(run.printed, "shown 2\nw\n0-1\nquiet\n");  // without a warning handler, warnings are printed
  EXPECT_EQ(logged, std::vector<std::string>{"t/5/0"});
  // The "if" is traced, then the line the skip stopped at.
  EXPECT_EQ(traced, (std::vector<std::string>{"test.tsc:9:if(0)", "test.tsc:11:endif", "test.tsc:12:trace(0)"}));
}

TEST(TscEngine, UnclosedListsAndGroupsAreReleasedWithWarnings) {
  // Has to exist before anything is logged, since ReadLog() below reads the log file from this
  // directory.
  test::TTestMainDir dir;
  LogFileMask = 0xFFFF;
  TTscEngine engine;
  // Three lists are allocated and one is freed at once, which leaves the 2 that the warning
  // counts.
  test::RunScriptText(engine, "listalloc()\nlistalloc()\nlistfree(listalloc())");
  // Entered by hand, so that the release of groups can be tested without a script that opens one.
  engine.OpenedGroups().push_back("3");
  engine.ReleaseResources();
  EXPECT_EQ(engine.Lists().AllocatedCount(), 1);
  const std::string log = dir.ReadLog();
  EXPECT_NE(log.find("{test.tsc} 2 List(s) were opened in script, but not closed!"), std::string::npos) << log;
  EXPECT_NE(log.find("{test.tsc} 1 newsgroup(s) were opened in script, but not closed!"), std::string::npos);
  EXPECT_NE(log.find("{test.tsc} !> Group 3 was closed automaticly."), std::string::npos);
}

// Each of the 1500 calls leaves its "do" by return. If that entry stayed behind, endfor would meet
// an open "do" instead of its own "for", and entries would pile up with each call. The loop
// variable ends one past the limit, at 1501.
TEST(TscEngine, ASubReturningFromInsideItsLoopLeavesNoLoopEntries) {
  const test::TScriptRun run = test::RunScriptText(
      "var($i)\nfor($i, 1, 1500)\n  f()\nendfor\nprint($i)\nquit\nsub f\n  do\n    return(1)\n  loop\nendsub");
  EXPECT_EQ(run.errors.size(), 0u) << (run.errors.empty() ? "" : run.errors[0]);
  EXPECT_EQ(run.printed, "1501\n");
}

// Bounded random input: garbage lines parsed and run as scripts must end with errors, never crash or hang.
TEST(TscEngine, SurvivesRandomLines) {
  const std::string alphabet = "$()\"{}#,+-*/%!<>=&|^~ \t0123456789abcx_\\";
  // A fixed seed and plain "%" instead of a distribution give the same scripts with every standard
  // library, so a failing text can be reproduced.
  std::mt19937 rng(20261222);
  for (int script = 0; script < 300; ++script) {
    std::string text;
    const int lines = 1 + static_cast<int>(rng() % 8);
    for (int l = 0; l < lines; ++l) {
      const size_t len = rng() % 60;
      for (size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
      text += "\n";
    }
    // A new engine for each script, so that variables or settings of one text cannot change the
    // outcome of the next.
    TTscEngine engine;
    const test::TScriptRun run = test::RunScriptText(engine, text);
    // No statement or function name can be formed from these letters: every run ends with 0 or with an error.
    EXPECT_TRUE(run.result == 0 || run.result == 255) << text;
    // Result and error list have to agree: 255 exactly when an error was recorded.
    EXPECT_EQ(run.result == 255, !run.errors.empty()) << text;
  }
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// Bounded random scripts: random words, and random sequences of valid lines (blocks out of order, subs and
// labels anywhere; no function that touches files or processes). A watchdog signals the stop event, so endless
// loops end too. None may crash the process.
TEST(TscEngine, SurvivesRandomScriptsOfRealWords) {
  // Fragments, not whole statements: open brackets and quotes are left for chance to close. The
  // line end is listed twice to make it more likely, otherwise most texts would be one long line.
  const char* words[] = {"do",      "loop", "while(",  "if(", "endif",     "for($i,", "gosub(", "label(",
                         "$i",      "1",    ",",       ")",   "(",         "+",       "==",     "sub f",
                         "return(", "\"",   "eval(\"", "f(",  "listfree(", "\n",      "\n"};
  const char* lines[] = {"do",
                         "loop",
                         "while($i < 3)",
                         "endwhile",
                         "until($i > 2)",
                         "repeat",
                         "if($i == 1)",
                         "else",
                         "endif",
                         "for($i, 1, 3)",
                         "for($j, 5, 1, -2)",
                         "endfor",
                         "break",
                         "continue",
                         "gosub(lbl)",
                         "label(lbl)",
                         "goto(lbl)",
                         "inc($i)",
                         "$j = f($i)",
                         "$j = g(1, $i)",
                         "sub f($a)",
                         "return($a + 1)",
                         "endsub",
                         "sub g($a, *$b)",
                         "$b = $a",
                         "quit",
                         "return",
                         "var($i, $j)",
                         "entercontext(1)",
                         "leavecontext",
                         "print(eval(\"$i + 1\"))",
                         "errcatch(1)",
                         "errcatch(0)",
                         "atadd(f, \"00:00\")",
                         "atexecute(0)",
                         "listadd(listalloc(), $i)",
                         "listfree($i)",
                         "$i = 0",
                         "$i = listalloc()",
                         "dump",
                         "$i = 1 / $j",
                         "#!initialize",
                         "for($i, gosub(lbl), 3)",
                         "leavecontext()",
                         "$j = f(f(f($i)))"};
  std::mt19937 rng(4242);
  for (int script = 0; script < 600; ++script) {
    // Declares both variables, so that the lines below get past "Unknown variable" and reach the
    // deeper code.
    std::string text = "var($i, $j)\n";
    const int n = 5 + static_cast<int>(rng() % 40);
    for (int w = 0; w < n; ++w) {
      // Every fourth script is made of word fragments, the others of whole lines.
      if (script % 4 == 0)
        text += std::string(words[rng() % std::size(words)]) + (rng() % 3 ? "" : " ");
      else
        text += std::string(lines[rng() % std::size(lines)]) + "\n";
    }
    TEvent stop;
    TTscEngine engine;
    engine.SetStopEvent(&stop);
    std::atomic<bool> done{false};
    // Waits at least 100 ms in steps of 5 ms, then stops the script. It looks at done in each
    // step, so a script that ends early does not cost the full time. Setting the event after the
    // end of a run does no harm, as each script has its own event.
    std::thread watchdog([&] {
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stop.Set();
    });
    const test::TScriptRun run = test::RunScriptText(engine, text);
    done = true;
    // The thread uses stop and done by reference, so it must have ended before they go out of
    // scope.
    watchdog.join();
    engine.ReleaseResources();
    // Any orderly result will do. What counts is that the run comes back at all.
    EXPECT_GE(run.result, 0);
  }
}

}  // namespace
}  // namespace tolvane
