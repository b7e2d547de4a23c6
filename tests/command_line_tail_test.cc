#include "sender/command_line_tail.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

bool no_lead_bytes(unsigned char) { return false; }

// Lead bytes of Shift JIS (code page 932).
bool shift_jis_lead_byte(unsigned char byte) {
  return (byte >= 0x81 && byte <= 0x9f) || (byte >= 0xe0 && byte <= 0xfc);
}

struct tail_case {
  std::string command_line;
  std::string tail;
  lead_byte_test is_lead_byte = no_lead_bytes;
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
    // A lead byte takes the byte after it into the name, even a space or a quote.
    {"a\x81 b 0.5", "0.5", shift_jis_lead_byte},
    {"\"a\x81\" b\" 0.5", "0.5", shift_jis_lead_byte},
    {"prog\x81", "", shift_jis_lead_byte},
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
  const char* tail = command_line_tail(line.get(), c.is_lead_byte);
  EXPECT_GE(tail, line.get());
  EXPECT_LE(tail, line.get() + c.command_line.size());
  EXPECT_EQ(std::string(tail), c.tail) << c.command_line;
}

INSTANTIATE_TEST_SUITE_P(command_line, tail_rule, testing::ValuesIn(tail_cases));

TEST(command_line, absent_line_has_an_empty_tail) {
  EXPECT_STREQ(command_line_tail(nullptr, no_lead_bytes), "");
}

TEST(command_line, arguments_join_with_single_spaces) {
  char program[] = "control_sender", half[] = "0.5", one[] = "1", two[] = "2", blank[] = "";
  char* none_given[] = {program};
  char* one_given[] = {program, half};
  char* two_given[] = {program, one, two};
  char* blank_given[] = {program, blank};
  EXPECT_STREQ(tail_from_arguments(0, nullptr), "");
  EXPECT_STREQ(tail_from_arguments(1, none_given), "");
  EXPECT_STREQ(tail_from_arguments(2, one_given), "0.5");
  EXPECT_STREQ(tail_from_arguments(3, two_given), "1 2");
  EXPECT_STREQ(tail_from_arguments(2, blank_given), "");
  // As Linux lays the arguments out: one after another, joined where they lie.
  char laid_out[] = "control_sender\0" "1\0" "\0" "2 3";
  char* adjacent[] = {laid_out, laid_out + 15, laid_out + 17, laid_out + 18};
  EXPECT_STREQ(tail_from_arguments(4, adjacent), "1  2 3");
}

}  // namespace
