#include "monitors/bambu/hms.h"

#include <gtest/gtest.h>

#include "monitors/bambu/state_of.h"

namespace vigla {
namespace {

// The warning of a report's only "hms" entry.
std::optional<HmsCode> Read(const char* json) {
  const BambuState state = StateOf(std::string(R"({"hms":[)") + json + "]}");
  EXPECT_EQ(state.hms.size(), 1u) << json;
  return ReadHms(state.hms[0]);
}

TEST(HmsTest, FormsTheCodeFromAttrAndCode) {
  struct Case {
    const char* entry;
    const char* text;  // nullptr: no warning
    bool report;
  } cases[] = {
      // attr 0x05000200, code 0x00020001: serious, reported.
      {R"({"attr":83886592,"code":131073})", "0500_0200_0002_0001", true},
      {R"({"attr":83886592,"code":65537})", "0500_0200_0001_0001", true},
      // Common (3) and informational (4) warnings are not reported.
      {R"({"attr":83886592,"code":196609})", "0500_0200_0003_0001", false},
      {R"({"attr":201327360,"code":196615})", "0C00_0300_0003_0007", false},
      // The warning every printer raises at start.
      {R"({"attr":83887360,"code":65543})", "0500_0500_0001_0007", false},
      {R"({"attr":"83886592","code":"131073"})", "0500_0200_0002_0001", true},
      {R"({"attr":0,"code":131073})", "0000_0000_0002_0001", true},
      {R"({"attr":4294967295.9,"code":131073})", "FFFF_FFFF_0002_0001", true},
      {R"({"attr":1e300,"code":-1})", "FFFF_FFFF_FFFF_FFFF", false},
      {R"({"attr":0,"code":0})", nullptr, false},
      {R"({"attr":"x","code":null})", nullptr, false},
      {R"({})", nullptr, false},
      {R"([83886592,131073])", nullptr, false},
      {R"("0500_0200_0002_0001")", nullptr, false},
  };
  for (const Case& c : cases) {
    std::optional<HmsCode> hms = Read(c.entry);
    if (c.text == nullptr) {
      EXPECT_FALSE(hms.has_value()) << c.entry;
      continue;
    }
    ASSERT_TRUE(hms.has_value()) << c.entry;
    EXPECT_EQ(hms->text, c.text) << c.entry;
    EXPECT_EQ(hms->WorthReporting(), c.report) << c.entry;
  }
}

TEST(HmsTest, TheWarningShowingAndThePrintError) {
  struct Case {
    const char* report;
    const char* warning;
    const char* error;
  } cases[] = {
      // A common warning does not show; the serious one after it does.
      {R"({"hms":[{"attr":201327360,"code":196615},{"attr":83886592,"code":131073}],"print_error":50348044})",
       "HMS 0500_0200_0002_0001", "Hata kodu 0300_400C"},
      {R"({"hms":[{"attr":83887360,"code":65543}],"print_error":"50364437"})", "", "Hata kodu 0300_8015"},
      {R"({"hms":[],"print_error":0})", "", ""},
      {R"({})", "", ""},
  };
  for (const Case& c : cases) {
    const BambuState state = StateOf(c.report);
    EXPECT_EQ(ShowingWarning(state), c.warning) << c.report;
    EXPECT_EQ(PrintErrorText(state), c.error) << c.report;
  }
}

}  // namespace
}  // namespace vigla
