// Number texts, line splitting, case and decimal rendering, file names and
// the range guards.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "engine/Computation_Utility.h"

namespace {
// Starting value for outputs: no accepted case yields it, so finding it afterwards shows that a
// rejected text left the caller's variable alone.
const int kUntouchedInt = 12345;
// Exactly representable in binary, so it can be compared with EXPECT_EQ without a tolerance.
const double kUntouchedDouble = -777.5;
}  // namespace

// Blank text and a lone minus are accepted as 0, so a result of 1 does not prove that a digit was
// present.
TEST(Str2Int, ChecksThenConverts) {
  struct Case {
    const char* text;
    int result;
    int value;  // kUntouchedInt when rejected
  } cases[] = {
      {"  42  ", 1, 42},
      {"-7", 1, -7},
      {"", 1, 0},
      {"-", 1, 0},
      {"  -  ", 1, 0},
      {"   ", 1, 0},
      {"007", 1, 7},
      {"2147483647", 1, INT_MAX},
      {"-2147483648", 1, INT_MIN},
      {"+7", 0, kUntouchedInt},
      {"4 2", 0, kUntouchedInt},
      {"12a", 0, kUntouchedInt},
      {"3.0", 0, kUntouchedInt},
      {"\t5", 0, kUntouchedInt},  // only spaces are blanks
      {"5\r", 0, kUntouchedInt},
      {"--5", 0, kUntouchedInt},
      // Outside the range of int: rejected rather than wrapped or clamped.
      {"2147483648", 0, kUntouchedInt},
      {"-2147483649", 0, kUntouchedInt},
      {"99999999999999999999999", 0, kUntouchedInt},
  };
  for (const Case& c : cases) {
    // Reset for each case; otherwise a rejection could show the number left by the case before.
    int value = kUntouchedInt;
    EXPECT_EQ(str2int(c.text, value), c.result) << "'" << c.text << "'";
    EXPECT_EQ(value, c.value) << "'" << c.text << "'";
  }
}

// The check and the conversion cover different lengths. With 1 decimal "1.2.3" is checked up to
// the 2, and the conversion then stops at the second point, giving 1.2; with 3 decimals that point
// is checked too and the text is rejected.
TEST(Str2Dou, TestsOnlyTheGivenNumberOfDecimals) {
  struct Case {
    const char* text;
    int decimals;
    int result;
    double value;  // kUntouchedDouble when rejected
  } cases[] = {
      {"3.14", 2, 1, 3.14},
      {"3.14159", 2, 1, 3.14159},  // places after the second are not tested
      {"3.1x", 2, 0, kUntouchedDouble},
      {".5", 2, 1, 0.5},
      {"5.", 2, 1, 5.0},
      {"-.5", 2, 1, -0.5},
      {" -12.25 ", 2, 1, -12.25},
      {"1e5", 2, 0, kUntouchedDouble},
      {"1.5e3", 1, 1, 1500.0},  // the exponent sits in the untested part
      {"1.2.3", 1, 1, 1.2},
      {"1.5e3", 3, 0, kUntouchedDouble},
      {"1.2.3", 3, 0, kUntouchedDouble},
      {"2.x", 0, 1, 2.0},  // nothing after the point is tested
      {"", 2, 1, 0.0},
      {"-", 2, 1, 0.0},
      {"+1", 2, 0, kUntouchedDouble},
      {"a.5", 2, 0, kUntouchedDouble},
  };
  for (const Case& c : cases) {
    double value = kUntouchedDouble;
    EXPECT_EQ(str2dou(c.text, value, c.decimals), c.result) << "'" << c.text << "' " << c.decimals;
    EXPECT_EQ(value, c.value) << "'" << c.text << "' " << c.decimals;
  }
}

TEST(LineSplitting, TokensBetweenSeparators) {
  int ints[8];
  // Separators at the ends or in a row produce no empty tokens, so the return value counts only
  // the three numbers.
  EXPECT_EQ(String_Process_Line_Int("  1  2 3 ", ' ', ints), 3);
  EXPECT_EQ(ints[0], 1);
  EXPECT_EQ(ints[1], 2);
  EXPECT_EQ(ints[2], 3);
  EXPECT_EQ(String_Process_Line_Int("x,5", ',', ints), 2);
  EXPECT_EQ(ints[0], 0);  // no leading number
  EXPECT_EQ(ints[1], 5);
  // Tokens are converted on their own, even when the separator is a digit.
  EXPECT_EQ(String_Process_Line_Int("12034", '0', ints), 2);
  // Converting straight from the start of the line would read 12034 here; each token has to end at
  // its separator first.
  EXPECT_EQ(ints[0], 12);
  EXPECT_EQ(ints[1], 34);
  // Beyond the range of int the nearest int is stored.
  EXPECT_EQ(String_Process_Line_Int("2147483648,-99999999999,-2147483648", ',', ints), 3);
  EXPECT_EQ(ints[0], INT_MAX);
  EXPECT_EQ(ints[1], INT_MIN);
  EXPECT_EQ(ints[2], INT_MIN);
  // Puts a known value in slot 0 to show that a line without tokens writes nothing there.
  ints[0] = kUntouchedInt;
  EXPECT_EQ(String_Process_Line_Int("", ',', ints), 0);
  EXPECT_EQ(String_Process_Line_Int(",,,", ',', ints), 0);
  EXPECT_EQ(ints[0], kUntouchedInt);

  double dous[4];
  // The empty stretch between the semicolons is skipped, but "abc" still takes a slot, as 0.0.
  EXPECT_EQ(String_Process_Line_Dou("1.5;;-2e3;abc;", ';', dous), 3);
  EXPECT_EQ(dous[0], 1.5);
  EXPECT_EQ(dous[1], -2000.0);
  EXPECT_EQ(dous[2], 0.0);
  // The separator wins over the exponent: the tokens are 1.5 and 2, not the single number 150.
  EXPECT_EQ(String_Process_Line_Dou("1.5e2", 'e', dous), 2);
  EXPECT_EQ(dous[0], 1.5);
  EXPECT_EQ(dous[1], 2.0);

  char buf[3][8];
  // The caller supplies the storage: each pointer must already lead to room for a token and its
  // closing NUL.
  char* words[3] = {buf[0], buf[1], buf[2]};
  EXPECT_EQ(String_Process_Line_Str(",,a,,bc,", ',', words), 2);
  EXPECT_STREQ(words[0], "a");
  EXPECT_STREQ(words[1], "bc");
  EXPECT_EQ(String_Process_Line_Str("one", ',', words), 1);
  EXPECT_STREQ(words[0], "one");
}

TEST(TextHelpers, LineEndsCaseAndDecimals) {
  struct Case {
    std::string in, out;
  } ends[] = {{"abc\r", "abc"}, {"abc", "abc"}, {"abc\r\r", "abc\r"}, {"", ""}, {"\r", ""}};
  for (const Case& c : ends) {
    std::string line = c.in;
    // At most one trailing character is removed, and an empty line must pass through unharmed.
    getline_end(line, '\r');
    EXPECT_EQ(line, c.out);
  }

  // The two bytes above 127 must come through both conversions unchanged; only ASCII letters
  // change case.
  char text[] = "Mixed Case 1a\xC3\x89z!";
  toUpperCase(text);
  EXPECT_STREQ(text, "MIXED CASE 1A\xC3\x89Z!");
  toLowerCase(text);
  EXPECT_STREQ(text, "mixed case 1a\xC3\x89z!");
  // The explicit length keeps the embedded NUL; built from the bare literal, the string would end
  // after "aB".
  std::string with_nul("aB\0cD", 5);
  toUpperCase(with_nul);
  EXPECT_EQ(with_nul, std::string("AB\0CD", 5));  // the whole length, past a NUL
  toLowerCase(with_nul);
  EXPECT_EQ(with_nul, std::string("ab\0cd", 5));

  struct Num {
    int v;
    const char* text;
  } nums[] = {{0, "0"}, {7, "7"}, {120, "120"}, {-45, "-45"}, {INT_MAX, "2147483647"},
              {INT_MIN, "-2147483648"}};
  // INT_MIN has no positive counterpart in int, so negating it before taking digits would
  // overflow.
  for (const Num& n : nums) EXPECT_EQ(int2str(n.v), n.text);
}

// The last separator divides root from base, and only a dot after it starts an extension, so
// "dir.old/file" keeps "file" whole. An empty root becomes ".", even for "/1abc.pdb".
TEST(FileNames, BaseAndRootNames) {
  EXPECT_EQ(DIR_CHAR, '/');
  struct Case {
    std::string path, base, root;
  } cases[] = {
      {"/data/pdb/1abc.pdb", "1abc", "/data/pdb"},
      {"archive.tar.gz", "archive.tar", "."},
      {"dir.old/file", "file", "dir.old"},
      {"dir/", "", "dir"},
      {".profile", "", "."},
      {"1abc.pdb", "1abc", "."},
      {"/1abc.pdb", "1abc", "."},
      {"", "", "."},
  };
  for (const Case& c : cases) {
    // Old content shows that the output is replaced, even when the result is empty.
    std::string out = "stale";
    getBaseName(c.path, out, DIR_CHAR, '.');
    EXPECT_EQ(out, c.base) << "'" << c.path << "'";
    out = "stale";
    getRootName(c.path, out, DIR_CHAR);
    EXPECT_EQ(out, c.root) << "'" << c.path << "'";
  }
}

TEST(RangeGuardDeathTest, EndTheProcessOutsideTheRange) {
  // These calls run in the test process itself, so they must return. Equality passes the lower
  // guard, while the upper guard needs a value strictly below its limit.
  lessrange_debug_test(0, 0);
  lessrange_debug_test(INT_MAX, INT_MIN);
  overrange_debug_test(4, 5);
  overrange_debug_test(INT_MIN, INT_MAX);
  // EXPECT_EXIT runs the call in a child process; the anchored pattern allows nothing else on
  // standard error.
  EXPECT_EXIT(lessrange_debug_test(-1, 0), testing::ExitedWithCode(255), "^UNDER LIMIT=>BREAK!!\n$");
  EXPECT_EXIT(overrange_debug_test(5, 5), testing::ExitedWithCode(255), "^EXCEED LIMIT=>BREAK!!\n$");
  EXPECT_EXIT(overrange_debug_test(0, -1), testing::ExitedWithCode(255), "^EXCEED LIMIT=>BREAK!!\n$");
}
