#include "monitors/creality/creality_message.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace vigla {
namespace {

constexpr size_t kMostFiles = 3;
constexpr size_t kMostNameBytes = 8;

// The state after one message, as the monitor merges it.
CrealityState StateAfter(const CrealityMessage& m) {
  CrealityState state;
  state.MergeFrom(m.top);
  state.MergeFrom(m.params);
  return state;
}

TEST(CrealityMessageTest, StateMembersAtTheTopOrInParamsWhichWin) {
  struct Case {
    const char* text;
    bool mentions_state;
    double state;  // the state code read with num()
    double err;
  } cases[] = {
      {R"({"state":2,"params":{"state":1}})", true, 1, 0},
      {R"({"params":{"state":1},"state":2})", true, 1, 0},
      // A later "params" replaces an earlier one, also when it is no object.
      {R"({"params":{"state":1},"params":5})", false, 0, 0},
      {R"({"state":"1.000000","err":{"errcode":"1001","key":3}})", true, 1, 1001},
      {R"({"err":{"key":3}})", true, 0, 0},
      {R"({"err":[1001]})", true, 0, 0},
      {R"({"params":{"err":{"errcode":7}},"err":{"errcode":9}})", true, 0, 7},
      // Members that nothing reads still make a state message.
      {R"({"deviceState":1})", true, 0, 0},
      {R"({"hostname":"K1C","fan":1})", true, 0, 0},
      {R"({"fan":1,"params":{"fan":2}})", false, 0, 0},
  };
  for (const Case& c : cases) {
    CrealityMessage m;
    ASSERT_TRUE(ReadCrealityMessage(c.text, m, kMostFiles, kMostNameBytes)) << c.text;
    EXPECT_EQ(m.mentions_state, c.mentions_state) << c.text;
    const CrealityState state = StateAfter(m);
    EXPECT_EQ(state.state.Num().value, c.state) << c.text;
    EXPECT_EQ(state.err.Num().value, c.err) << c.text;
  }
}

TEST(CrealityMessageTest, HeartBeatsAndWhatIsNoMessage) {
  CrealityMessage m;
  ASSERT_TRUE(ReadCrealityMessage(R"({"ModeCode":"heart_beat","msg":"2026-01-01"})", m, kMostFiles, kMostNameBytes));
  EXPECT_TRUE(m.heart_beat);
  ASSERT_TRUE(ReadCrealityMessage(R"({"ModeCode":{"x":"heart_beat"}})", m, kMostFiles, kMostNameBytes));
  EXPECT_FALSE(m.heart_beat);
  for (const char* text : {"ok", "[1]", "5", "{", R"({"state":1} {})", ""}) {
    EXPECT_FALSE(ReadCrealityMessage(text, m, kMostFiles, kMostNameBytes)) << text;
  }
  const std::string deep = R"({"x":)" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}";
  EXPECT_FALSE(ReadCrealityMessage(deep, m, kMostFiles, kMostNameBytes));
}

TEST(CrealityMessageTest, HistoryAndFileListWithinTheirBounds) {
  CrealityMessage m;
  ASSERT_TRUE(ReadCrealityMessage(R"({"historyList":[
      {"filename":"/a.gcode","usagematerial":"12.5"},{"filename":"","usagematerial":3},
      {"filename":"b","usagematerial":0},7,{"filename":"/a.gcode","usagematerial":20},
      {"filename":"/too-long.gcode","usagematerial":1},{"filename":"c","usagematerial":1},
      {"filename":"d","usagematerial":1},{"filename":"e","usagematerial":1}]})",
                                  m, kMostFiles, kMostNameBytes));
  ASSERT_TRUE(m.history.has_value());
  EXPECT_EQ(*m.history, (FileFigures{{"/a.gcode", 20}, {"c", 1}, {"d", 1}}));
  EXPECT_FALSE(m.file_list.has_value());
  EXPECT_FALSE(m.mentions_state);

  // One figure per filament; a list that is not all figures is none.
  ASSERT_TRUE(ReadCrealityMessage(R"({"retGcodeFileInfo2":[{"name":"x.gcode","filamentWeight":"8.74"},
      {"name":"y.gcode","filamentWeight":"8.74, 2.20","match":"T1A=T1C T1B= "},{"name":"z","filamentWeight":"1,x"},
      {"name":"w","filamentWeight":"1,-2"},{"name":"v","filamentWeight":5}]})",
                                  m, kMostFiles, kMostNameBytes));
  ASSERT_TRUE(m.file_list.has_value());
  EXPECT_EQ(*m.file_list,
            (FileList{{"x.gcode", {{8.74}, ""}}, {"y.gcode", {{8.74, 2.20}, "T1A=T1C T1B= "}}, {"v", {{5}, ""}}}));
  ASSERT_TRUE(ReadCrealityMessage(R"({"historyList":{"filename":"a"}})", m, kMostFiles, kMostNameBytes));
  EXPECT_FALSE(m.history.has_value());
  ASSERT_TRUE(ReadCrealityMessage(R"({"historyList":[]})", m, kMostFiles, kMostNameBytes));
  EXPECT_EQ(m.history, FileFigures{});
}

TEST(CrealityMessageTest, TheFileListOfAPrinterWithACfs) {
  struct Case {
    const char* capture;
    FileList want;
  } cases[] = {
      {"creality_k2plus_retGcodeFileInfo2_entry_api_doc.json",
       {{"filename.gcode", {{18.90, 0.71, 3.46}, "T1A=T1D T1B=  T1C=T1B "}}}},
      // The first entry lost its name to the paste.
      {"creality_k2pro_retGcodeFileInfo2_entries_issue45_excerpt.json",
       {{"spatula_PLA_35m2s.gcode", {{18.44}, "T1A= "}}}},
  };
  for (const Case& c : cases) {
    CrealityMessage m;
    ASSERT_TRUE(ReadCrealityMessage(ReadFile(std::string(VIGLA_CREALITY_CAPTURES_DIR) + "/" + c.capture).value(), m,
                                    kMostFiles, 256))
        << c.capture;
    EXPECT_EQ(m.file_list, c.want) << c.capture;
  }
}

TEST(MatchedSlotTest, TheCfsSlotOfEachFilament) {
  struct Case {
    const char* match;
    int64_t index;
    const char* want;
  } cases[] = {
      {"T1A=T1D T1B=  T1C=T1B ", 1, "T1D"},
      {"T1A=T1D T1B=  T1C=T1B ", 2, ""},
      {"T1A=T1D T1B=  T1C=T1B ", 3, "T1B"},
      {"T1A=T1D T1B=  T1C=T1B ", 4, ""},
      {"T1A=T1A T1B=T1D T1C=T1C ", 2, "T1D"},
      {"T1A= ", 1, ""},
      {"T1A=T2B T2A=T4D", 5, "T4D"},
      {"T1A=T9Z", 1, ""},
      {"XT1A=T1B", 1, ""},
      {"", 1, ""},
      {"T1A=T1B", 0, ""},
      {"T1A=T1B", 17, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchedSlot(c.match, c.index), c.want) << c.match << " " << c.index;
}

}  // namespace
}  // namespace vigla
