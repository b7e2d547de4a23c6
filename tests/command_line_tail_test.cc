#include "sender/command_line_tail.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

struct tail_case {
  std::string command_line;
  std::string tail;
};

const tail_case tail_cases[] = {
    {"prog 0.5", "0.5"},
    {"prog", ""},
    {"prog   \t ", ""},
    {"prog \t \t 0.5", "0.5"},
    {"prog\x01"
     "0.5",
     "0.5"},
    {"prog\x1f\x20\x0b-1", "-1"},
    {"\"C:\\Program Files\\Zen\\control_sender.exe\" 0.25", "0.25"},
    {"\"C:\\Program Files\\control_sender.exe\"0.5", ""},
    {"\"C:\\Program Files\\con\"trol_sender.exe 0.5", "0.5"},
    {"\"unterminated quote 0.5", ""},
    {" prog 0.5", "prog 0.5"},
    {"prog 0.5 ", "0.5 "},
    {"prog 0.5\t\t", "0.5\t\t"},
    {"prog \"0.5\"", "\"0.5\""},
    {"prog 1 2", "1 2"},
    {"\"C:\\dir\\\" 0.5", "0.5"},
    {"C:\\dir\\\"x y\" 0.5", "0.5"},
    {"", ""},
    // Bytes from 0x80 up are never separators.
    {"C:\\Donn\xe9"
     "es\\control_sender.exe 0.5",
     "0.5"},
    {"prog\xa0"
     "0.5 1",
     "1"},
    {"\"a\x81\" b\" 0.5", "b\" 0.5"},
};

void PrintTo(const tail_case& c, std::ostream* out) {
  *out << testing::PrintToString(c.command_line);
}

class tail_rule : public testing::TestWithParam<tail_case> {};

TEST_P(tail_rule, finds_where_the_tail_starts) {
  const auto& c = GetParam();
  // An exact-size copy, so that reading past the terminating zero shows under AddressSanitizer.
  const auto line = std::make_unique<char[]>(c.command_line.size() + 1);
  std::memcpy(line.get(), c.command_line.c_str(), c.command_line.size() + 1);
  const char* tail = command_line_tail(line.get());
  EXPECT_GE(tail, line.get());
  EXPECT_LE(tail, line.get() + c.command_line.size());
  EXPECT_EQ(std::string(tail), c.tail) << c.command_line;
}

INSTANTIATE_TEST_SUITE_P(command_line, tail_rule, testing::ValuesIn(tail_cases));

// Windows' wide command line, in UTF-16 units: the same rule, and no character above 0x7F is a
// separator or a quote, not even those that a best-fit conversion to ANSI makes into one.
struct wide_tail_case {
  std::u16string command_line;
  std::u16string tail;
};

const wide_tail_case wide_tail_cases[] = {
    {u"prog 0.5", u"0.5"},
    {u"prog\t\x01 0.5 ", u"0.5 "},
    {u"\"C:\\Program Files\\control_sender.exe\" 0.25", u"0.25"},
    {u"C:\\a\u2002b\\control_sender.exe 0.5", u"0.5"},                         // en space
    {u"C:\\a\uff02 b\\control_sender.exe 0.5", u"b\\control_sender.exe 0.5"},  // fullwidth quote
    {u"\"C:\\a\uff02 b\\control_sender.exe\" 0.5", u"0.5"},
    {u"C:\\\u00a0\u3000\\control_sender.exe 0.5", u"0.5"},  // no-break and ideographic space
    {u"C:\\Donn\u00e9es\\\u4e2d\u6587\\control_sender.exe 0.5", u"0.5"},
    {u"C:\\\U0001F600\\control_sender.exe 0.5", u"0.5"},  // a surrogate pair
    {u"C:\\\u0120\u0122\u0220\\x 0.5", u"0.5"},           // low bytes 0x20 and 0x22
    {u"\"unterminated \u4e2d 0.5", u""},
    {u"", u""},
};

void PrintTo(const wide_tail_case& c, std::ostream* out) {
  for (char16_t unit : c.command_line) {
    if (unit < 0x80) {
      *out << static_cast<char>(unit);
    } else {
      *out << "\\u" << std::hex << static_cast<unsigned>(unit) << std::dec;
    }
  }
}

class wide_tail_rule : public testing::TestWithParam<wide_tail_case> {};

TEST_P(wide_tail_rule, finds_where_the_tail_starts) {
  const auto& c = GetParam();
  const auto line = std::make_unique<char16_t[]>(c.command_line.size() + 1);
  std::copy(c.command_line.c_str(), c.command_line.c_str() + c.command_line.size() + 1, line.get());
  const char16_t* tail = command_line_tail(line.get());
  EXPECT_GE(tail, line.get());
  EXPECT_LE(tail, line.get() + c.command_line.size());
  EXPECT_TRUE(std::u16string(tail) == c.tail);
}

INSTANTIATE_TEST_SUITE_P(command_line, wide_tail_rule, testing::ValuesIn(wide_tail_cases));

TEST(command_line, absent_line_has_an_empty_tail) {
  EXPECT_STREQ(command_line_tail(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(*command_line_tail(static_cast<const char16_t*>(nullptr)), 0);
}

// The value text is taken as ASCII; any other character makes it unreadable.
TEST(command_line, tail_is_read_as_ascii_or_not_at_all) {
  struct ascii_case {
    std::u16string tail;
    std::optional<std::string> text;
  };
  const ascii_case cases[] = {
      {u"0.5", "0.5"},
      {u"", ""},
      {u"\"1e3\" \x7f", "\"1e3\" \x7f"},
      {u"0.5\u00e9", std::nullopt},
      {u"\u2002"
       u"0.5",
       std::nullopt},
      {u"\uff10.5", std::nullopt},  // fullwidth digit zero
      {u"0\u0080", std::nullopt},
      {u"\U0001F600", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_text(c.tail.c_str()), c.text) << c.text.value_or("-");
  EXPECT_EQ(ascii_text("0.5"), "0.5");
  EXPECT_EQ(ascii_text("0.\xb5"), std::nullopt);
}

TEST(command_line, arguments_join_with_single_spaces) {
  char program[] = "control_sender", half[] = "0.5", blank[] = "";
  // Two arguments with a byte between them: joined in memory of their own.
  char apart[] = "1\0x2";
  char* none_given[] = {program};
  char* one_given[] = {program, half};
  char* two_given[] = {program, apart, apart + 3};
  char* blank_given[] = {program, blank};
  EXPECT_STREQ(tail_from_arguments(0, nullptr), "");
  EXPECT_STREQ(tail_from_arguments(1, none_given), "");
  EXPECT_STREQ(tail_from_arguments(2, one_given), "0.5");
  const char* joined = tail_from_arguments(3, two_given);
  EXPECT_STREQ(joined, "1 2");
  EXPECT_STREQ(apart, "1") << "arguments apart are left as they are";
  std::free(const_cast<char*>(joined));
  EXPECT_STREQ(tail_from_arguments(2, blank_given), "");
  // As Linux lays the arguments out: one after another, joined where they lie.
  char laid_out[] = "control_sender\0" "1\0" "\0" "2 3";
  char* adjacent[] = {laid_out, laid_out + 15, laid_out + 17, laid_out + 18};
  EXPECT_STREQ(tail_from_arguments(4, adjacent), "1  2 3");
}

}  // namespace
