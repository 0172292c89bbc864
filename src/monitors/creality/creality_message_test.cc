#include "monitors/creality/creality_message.h"

#include <gtest/gtest.h>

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

  ASSERT_TRUE(ReadCrealityMessage(R"({"retGcodeFileInfo2":[{"name":"x.gcode","filamentWeight":"8.74"},
      {"name":"y.gcode","filamentWeight":"8.74, 2.20"}]})",
                                  m, kMostFiles, kMostNameBytes));
  ASSERT_TRUE(m.file_list.has_value());
  EXPECT_EQ(*m.file_list, (FileFigures{{"x.gcode", 8.74}}));
  ASSERT_TRUE(ReadCrealityMessage(R"({"historyList":{"filename":"a"}})", m, kMostFiles, kMostNameBytes));
  EXPECT_FALSE(m.history.has_value());
  ASSERT_TRUE(ReadCrealityMessage(R"({"historyList":[]})", m, kMostFiles, kMostNameBytes));
  EXPECT_EQ(m.history, FileFigures{});
}

}  // namespace
}  // namespace vigla
