/*
 * Feeds a table of line settings texts to ParseSerialSettings and checks which of them it accepts.
 * An accepted text is then printed again with FormatSerialSettings and compared with the row's
 * normalised form, so parser and printer are checked against each other. For a refused row the
 * test ends after the first check, and its normalised column is not read.
 */
#include "platform/serial_settings.h"

#include <gtest/gtest.h>

namespace qr {
namespace {

struct SettingsCase {
  const char* text;
  bool valid;
  const char* normalised;  // what the parsed settings print as
};
// The quotes keep an empty text or a leading blank visible when a case is reported.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SerialSettingsText : public testing::TestWithParam<SettingsCase> {};

TEST_P(SerialSettingsText, ParsesStrictly) {
  const SettingsCase& c = GetParam();
  auto parsed = ParseSerialSettings(c.text);
  // ASSERT, not EXPECT: if a valid row failed to parse, the dereference below would read an empty
  // optional.
  ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
  if (c.valid) {
    EXPECT_EQ(FormatSerialSettings(*parsed), c.normalised);
  }
}

// The row with a small o shows that parity is accepted in either case and printed as a capital.
// 99999999999 needs 37 bits, so it must be refused rather than wrapped into a 32-bit rate.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialSettingsText,
    testing::Values(SettingsCase{"115200,N,8,1", true, "115200,N,8,1"},
                    SettingsCase{"9600,E,7,2", true, "9600,E,7,2"},
                    SettingsCase{"57600,o,8,1", true, "57600,O,8,1"},
                    SettingsCase{"38400,M,5,1.5", true, "38400,M,5,1.5"},
                    SettingsCase{"19200,S,6,1", true, "19200,S,6,1"},
                    SettingsCase{"", false, ""},                    // nothing
                    SettingsCase{"115200,N,8", false, ""},          // three fields
                    SettingsCase{"115200,N,8,1,", false, ""},       // five fields
                    SettingsCase{"115201,N,8,1", false, ""},        // not a standard rate
                    SettingsCase{"56000,N,8,1", false, ""},         // a Windows rate Linux lacks
                    SettingsCase{"115200,X,8,1", false, ""},        // parity letter
                    SettingsCase{"115200,None,8,1", false, ""},     // parity word, not letter
                    SettingsCase{"115200,N,9,1", false, ""},        // data bits
                    SettingsCase{"115200,N,4,1", false, ""},
                    SettingsCase{"115200,N,8,3", false, ""},        // stop bits
                    SettingsCase{" 115200,N,8,1", false, ""},       // blanks
                    SettingsCase{"115200,N,8,1\n", false, ""},
                    SettingsCase{"-9600,N,8,1", false, ""},
                    SettingsCase{"99999999999,N,8,1", false, ""})); // overflow

}  // namespace
}  // namespace qr
