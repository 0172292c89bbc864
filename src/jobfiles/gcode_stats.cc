#include "jobfiles/gcode_stats.h"

#include <array>
#include <cmath>
#include <cstring>

#include "base/num.h"

namespace vigla {
namespace {

constexpr std::string_view kWeightComment = "; total filament weight [g]";
constexpr std::string_view kColourComment = "; filament_colour =";
constexpr std::string_view kTypeComment = "; filament_type =";

constexpr auto kSpaceTable = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) table[c] = true;
  return table;
}();

bool IsSpace(char c) { return kSpaceTable[static_cast<unsigned char>(c)]; }

// TrimSpace for the hot path: the same white space, without the generic
// search.
std::string_view Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    size_t semi = text.find(';');
    out.emplace_back(text.substr(0, semi));
    if (semi == std::string_view::npos) return out;
    text.remove_prefix(semi + 1);
  }
}

// The state of one pass: the accumulator plus the machine state it needs.
class GcodePass {
 public:
  void Line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (line[0] == ';') return Comment(line);
    if (const void* semi = std::memchr(line.data(), ';', line.size())) {
      line = line.substr(0, static_cast<size_t>(static_cast<const char*>(semi) - line.data()));
    }
    line = Trim(line);
    if (line.empty()) return;
    switch (line[0]) {
      case 'T':
        return ToolChange(line.substr(1));
      case 'M':
        if (line == "M82") relative_ = false;
        if (line == "M83") relative_ = true;
        return;
      case 'G':
        if (line.starts_with("G92")) {
          if (std::optional<double> e = GcodeArg(line, 'E')) last_e_ = *e;
        } else if (line.size() >= 3 && line[2] == ' ' && line[1] >= '0' && line[1] <= '3') {
          if (std::optional<double> e = GcodeArg(line, 'E')) Extrude(*e);
        }
        return;
      default:
        return;
    }
  }

  GcodeStats Take() { return std::move(stats_); }

 private:
  void Comment(std::string_view line) {
    if (line.starts_with(kWeightComment)) {
      size_t sep = line.find_last_of(":=");
      if (sep == std::string_view::npos) return;
      Number n = ParseDecimal(TrimSpace(line.substr(sep + 1)));
      stats_.total_g = n.ok ? n.value : 0;
    } else if (line.starts_with(kColourComment)) {
      stats_.colours = SplitList(TrimSpace(line.substr(kColourComment.size())));
    } else if (line.starts_with(kTypeComment)) {
      stats_.types = SplitList(TrimSpace(line.substr(kTypeComment.size())));
    }
  }

  void ToolChange(std::string_view number) {
    Integer n = ParseInteger(number);
    if (!n.ok || n.value < 0 || n.value > 63) return;  // pseudo-tools such as T255 and T1000
    tool_ = static_cast<int>(n.value);
    tool_e_ = nullptr;
  }

  void Extrude(double e) {
    if (tool_e_ == nullptr) tool_e_ = &stats_.e_per_tool[tool_];
    if (relative_) {
      *tool_e_ += e;
    } else {
      *tool_e_ += e - last_e_;
      last_e_ = e;
    }
  }

  GcodeStats stats_;
  int tool_ = 0;
  bool relative_ = true;
  double last_e_ = 0;
  double* tool_e_ = nullptr;  // the current tool's entry once it has one
};

}  // namespace

std::optional<double> GcodeArg(std::string_view line, char letter) {
  // Jumps from one occurrence of the letter to the next instead of walking
  // every word: this runs for nearly every line of files of hundreds of MB.
  size_t first_word = 0;
  while (first_word < line.size() && IsSpace(line[first_word])) ++first_word;
  size_t at = first_word;
  for (;;) {
    const void* hit = std::memchr(line.data() + at, letter, line.size() - at);
    if (hit == nullptr) return std::nullopt;
    size_t start = static_cast<size_t>(static_cast<const char*>(hit) - line.data());
    size_t end = start + 1;
    while (end < line.size() && !IsSpace(line[end])) ++end;
    at = end;
    bool word_start = start > first_word && IsSpace(line[start - 1]);
    if (!word_start || end - start < 2) continue;
    Number value = ParseDecimal(line.substr(start + 1, end - start - 1));
    if (!value.ok) return std::nullopt;
    return value.value;
  }
}

GcodeStats ParseGcode(ByteReader& data) {
  GcodePass pass;
  std::string buf(kGcodeLineBufferStart, '\0');
  size_t begin = 0;
  size_t end = 0;
  for (;;) {
    while (const void* lf = std::memchr(buf.data() + begin, '\n', end - begin)) {
      size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buf.data());
      pass.Line(std::string_view(buf.data() + begin, at - begin));
      begin = at + 1;
    }
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= kGcodeLineBufferMax) break;  // a line longer than the buffer may grow
      buf.resize(std::min(buf.size() * 2, kGcodeLineBufferMax));
    }
    Result<size_t> n = data.Read(buf.data() + end, buf.size() - end);
    if (!n) break;
    if (*n == 0) {
      if (end > 0) pass.Line(std::string_view(buf.data(), end));
      break;
    }
    end += *n;
  }
  return pass.Take();
}

std::optional<SliceInfo> ToSliceInfo(const GcodeStats& stats) {
  double sum = 0;
  for (const auto& [tool, mm] : stats.e_per_tool) {
    if (mm > 0) sum += mm;
  }
  if (sum <= 0) return std::nullopt;
  double total = stats.total_g > 0 ? stats.total_g : sum / 10 * kFilamentCrossSectionCm2 * kFilamentDensity;

  SliceInfo info;
  info.total_grams = total;
  auto entry = [](const std::vector<std::string>& list, int tool) {
    return static_cast<size_t>(tool) < list.size() ? std::string(TrimSpace(list[static_cast<size_t>(tool)]))
                                                   : std::string();
  };
  for (const auto& [tool, mm] : stats.e_per_tool) {
    if (mm <= 0) continue;
    double share = total * mm / sum;
    if (share < kMinFilamentGrams) continue;
    info.filaments.push_back(SliceFilament{
        .index = tool + 1,
        .material = entry(stats.types, tool),
        .color_hex = entry(stats.colours, tool),
        .grams = std::trunc(share * 100 + 0.5) / 100,
        .meters = std::trunc(mm / 10 + 0.5) / 100,
    });
  }
  if (info.filaments.empty()) return std::nullopt;
  if (!SaneFigures(info, "G-code")) return std::nullopt;
  return info;
}

}  // namespace vigla
