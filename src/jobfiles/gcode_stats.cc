#include "jobfiles/gcode_stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/num.h"

namespace vigla {
namespace {

constexpr std::string_view kWeightComment = "; total filament weight [g]";
constexpr std::string_view kColourComment = "; filament_colour =";
constexpr std::string_view kTypeComment = "; filament_type =";
constexpr std::string_view kChangeLayer = "; CHANGE_LAYER";
constexpr std::string_view kUsedComment = "; filament";
constexpr std::string_view kDensityComment = "; filament_density";
constexpr std::string_view kDiameterComment = "; filament_diameter";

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

// The numbers of a list split at ","; NaN for an entry that is not one.
std::vector<double> SplitNumbers(std::string_view text) {
  std::vector<double> out;
  for (;;) {
    size_t comma = text.find(',');
    Number n = ParseDecimal(TrimSpace(text.substr(0, comma)));
    out.push_back(n.ok && std::isfinite(n.value) ? n.value : std::nan(""));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// The text after a header key and its ':' or '=' ("; filament_density: 1.24"
// and "; filament_density = 1.24" alike); none for another key.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view rest = line.substr(key.size());
  size_t at = 0;
  while (at < rest.size() && rest[at] == ' ') ++at;
  if (at == rest.size() || (rest[at] != ':' && rest[at] != '=')) return std::nullopt;
  return TrimSpace(rest.substr(at + 1));
}

// Layers the passes tell apart by a rise of Z: less is noise of the figures.
constexpr double kZRise = 1e-4;

}  // namespace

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
        if (line.starts_with("M73 ")) {
          std::optional<double> l = GcodeArg(line, 'L');
          if (l && *l >= 0 && *l <= kMaxLayer) StartMarkedLayer(static_cast<uint32_t>(*l));
        }
        return;
      case 'G':
        if (line.starts_with("G92")) {
          if (std::optional<double> e = GcodeArg(line, 'E')) last_e_ = *e;
        } else if (line.size() >= 3 && line[2] == ' ' && line[1] >= '0' && line[1] <= '3') {
          if (!marked_) {
            if (std::optional<double> z = GcodeArg(line, 'Z')) z_ = *z;
          }
          if (std::optional<double> e = GcodeArg(line, 'E')) Extrude(*e);
        }
        return;
      default:
        return;
    }
  }

  GcodeStats Take() {
    EndLayer();
    return std::move(stats_);
  }

 private:
  static constexpr double kMaxLayer = 1e7;

  void Comment(std::string_view line) {
    if (line.starts_with(kWeightComment)) {
      size_t sep = line.find_last_of(":=");
      if (sep == std::string_view::npos) return;
      stats_.weights = SplitNumbers(TrimSpace(line.substr(sep + 1)));
      stats_.total_g = 0;
      for (double w : stats_.weights) stats_.total_g += w;
      // A figure that does not parse leaves the list unusable.
      if (std::isnan(stats_.total_g)) {
        stats_.weights.clear();
        stats_.total_g = 0;
      }
    } else if (line.starts_with(kColourComment)) {
      stats_.colours = SplitList(TrimSpace(line.substr(kColourComment.size())));
    } else if (line.starts_with(kTypeComment)) {
      stats_.types = SplitList(TrimSpace(line.substr(kTypeComment.size())));
    } else if (line.starts_with(kChangeLayer) && TrimSpace(line.substr(kChangeLayer.size())).empty()) {
      StartMarkedLayer(marked_ ? layer_ + 1 : 1);
    } else if (std::optional<std::string_view> used = HeaderValue(line, kUsedComment)) {
      stats_.used.clear();
      for (double f : SplitNumbers(*used)) {
        if (!(f >= 1 && f <= 64) || f != std::trunc(f)) {
          stats_.used.clear();
          return;
        }
        stats_.used.push_back(static_cast<int64_t>(f));
      }
    } else if (std::optional<std::string_view> densities = HeaderValue(line, kDensityComment)) {
      stats_.densities = SplitNumbers(*densities);
    } else if (std::optional<std::string_view> diameters = HeaderValue(line, kDiameterComment)) {
      stats_.diameters = SplitNumbers(*diameters);
    }
  }

  void ToolChange(std::string_view number) {
    Integer n = ParseInteger(number);
    if (!n.ok || n.value < 0 || n.value > 63) return;  // pseudo-tools such as T255 and T1000
    tool_ = static_cast<int>(n.value);
    tool_e_ = nullptr;
  }

  void Extrude(double e) {
    const double amount = relative_ ? e : e - last_e_;
    if (!relative_) last_e_ = e;
    // Without layer marks, extrusion at a higher Z begins a layer; a Z hop
    // moves without extruding and begins none.
    if (!marked_ && z_ && amount > 0 && (layer_ == 0 || *z_ > layer_z_ + kZRise)) {
      EndLayer();
      ++layer_;
      layer_z_ = *z_;
    }
    if (tool_e_ == nullptr) tool_e_ = &stats_.e_per_tool[tool_];
    *tool_e_ += amount;
  }

  // A layer mark: the filament fed until here belongs to the layers before
  // `layer`. The first mark drops the layers told by Z before it, which
  // were the start of the printer's own start code.
  void StartMarkedLayer(uint32_t layer) {
    if (!marked_) {
      marked_ = true;
      stats_.layers.clear();
      layer_ = 0;
    }
    if (layer == layer_) return;
    EndLayer();
    layer_ = layer;
  }

  void EndLayer() {
    if (layer_ == 0) return;
    std::vector<GcodeLayer>& layers = stats_.layers;
    if (!layers.empty() && layers.back().layer >= layer_) {
      layers.back().e_per_tool = stats_.e_per_tool;
      return;
    }
    if (layers.size() == 2 * kMaxLayerRows) {
      // Every other layer goes; each kept one stands for those before it.
      size_t kept = 0;
      for (size_t i = 1; i < layers.size(); i += 2) layers[kept++] = std::move(layers[i]);
      layers.resize(kept);
    }
    layers.push_back(GcodeLayer{layer_, stats_.e_per_tool});
  }

  GcodeStats stats_;
  int tool_ = 0;
  bool relative_ = true;
  double last_e_ = 0;
  double* tool_e_ = nullptr;  // the current tool's entry once it has one
  bool marked_ = false;       // the file marks its layers
  uint32_t layer_ = 0;        // the layer being fed, 0 before the first
  std::optional<double> z_;   // the last Z moved to, while the file marks no layer
  double layer_z_ = 0;        // the Z of the layer being fed
};

namespace {}  // namespace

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

GcodeParser::GcodeParser() : pass_(std::make_unique<GcodePass>()) {}
GcodeParser::~GcodeParser() = default;
GcodeParser::GcodeParser(GcodeParser&&) noexcept = default;
GcodeParser& GcodeParser::operator=(GcodeParser&&) noexcept = default;

bool GcodeParser::Feed(std::string_view bytes) {
  if (ended_) return false;
  const char* at = bytes.data();
  const char* const end = bytes.data() + bytes.size();
  if (!partial_.empty()) {
    const void* lf = std::memchr(at, '\n', static_cast<size_t>(end - at));
    if (lf == nullptr) {
      if (partial_.size() + bytes.size() >= kGcodeLineBufferMax) return End();
      partial_.append(bytes);
      return true;
    }
    const char* line_end = static_cast<const char*>(lf);
    if (partial_.size() + static_cast<size_t>(line_end - at) >= kGcodeLineBufferMax) return End();
    partial_.append(at, line_end);
    pass_->Line(partial_);
    partial_.clear();
    at = line_end + 1;
  }
  while (const void* lf = std::memchr(at, '\n', static_cast<size_t>(end - at))) {
    const char* line_end = static_cast<const char*>(lf);
    pass_->Line(std::string_view(at, static_cast<size_t>(line_end - at)));
    at = line_end + 1;
  }
  if (static_cast<size_t>(end - at) >= kGcodeLineBufferMax) return End();
  partial_.assign(at, end);
  return true;
}

bool GcodeParser::End() {
  ended_ = true;
  partial_.clear();
  return false;
}

GcodeStats GcodeParser::Finish(bool whole) {
  if (whole && !ended_ && !partial_.empty()) pass_->Line(partial_);
  partial_.clear();
  return pass_->Take();
}

GcodeStats ParseGcode(ByteReader& data) {
  GcodeParser parser;
  std::string buf(kGcodeReadBytes, '\0');
  for (;;) {
    Result<size_t> n = data.Read(buf.data(), buf.size());
    // A read error ends the pass: the line it cut does not count.
    if (!n) return parser.Finish(false);
    if (*n == 0) return parser.Finish(true);
    if (!parser.Feed(std::string_view(buf.data(), *n))) return parser.Finish(false);
  }
}

namespace {

// An entry of a per-filament list of the file when it is a usable figure.
std::optional<double> Entry(const std::vector<double>& list, int tool) {
  if (static_cast<size_t>(tool) >= list.size()) return std::nullopt;
  const double v = list[static_cast<size_t>(tool)];
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

// The file's weight of each tool that its weight list names: the list lines
// up with the filaments the header says are used, or without that line with
// the tools that extruded. Empty when it does not line up.
std::map<int, double> ListedWeights(const GcodeStats& stats, const std::vector<int>& tools) {
  std::map<int, double> out;
  if (stats.weights.empty()) return out;
  if (!stats.used.empty()) {
    if (stats.used.size() != stats.weights.size()) return out;
    for (size_t i = 0; i < stats.used.size(); ++i) out[static_cast<int>(stats.used[i] - 1)] = stats.weights[i];
  } else if (stats.weights.size() == tools.size() && tools.size() > 1) {
    for (size_t i = 0; i < tools.size(); ++i) out[tools[i]] = stats.weights[i];
  }
  return out;
}

}  // namespace

std::optional<SliceInfo> ToSliceInfo(const GcodeStats& stats, const FilamentDefaults& defaults) {
  std::vector<int> tools;
  for (const auto& [tool, mm] : stats.e_per_tool) {
    if (mm > 0) tools.push_back(tool);
  }
  if (tools.empty()) return std::nullopt;
  const bool one_filament = tools.size() == 1;

  // Each tool's grams by its length, then by the file's own figures.
  std::map<int, double> grams;
  double estimated = 0;
  for (int tool : tools) {
    const double density = Entry(stats.densities, tool).value_or(one_filament ? defaults.density : kFilamentDensity);
    const double diameter = Entry(stats.diameters, tool).value_or(one_filament ? defaults.diameter : 1.75);
    const double radius_cm = diameter / 20;
    grams[tool] = stats.e_per_tool.at(tool) / 10 * std::numbers::pi * radius_cm * radius_cm * density;
    estimated += grams[tool];
  }
  const std::map<int, double> listed = ListedWeights(stats, tools);
  if (!listed.empty()) {
    for (int tool : tools) {
      if (auto w = listed.find(tool); w != listed.end()) grams[tool] = w->second;
    }
  } else if (stats.total_g > 0 && estimated > 0) {
    for (int tool : tools) grams[tool] *= stats.total_g / estimated;
  }

  SliceInfo info;
  auto entry = [](const std::vector<std::string>& list, int tool) {
    return static_cast<size_t>(tool) < list.size() ? std::string(TrimSpace(list[static_cast<size_t>(tool)]))
                                                   : std::string();
  };
  std::vector<int> listed_tools;
  for (int tool : tools) {
    info.total_grams += grams[tool];
    if (grams[tool] < kMinFilamentGrams) continue;
    listed_tools.push_back(tool);
    const double mm = stats.e_per_tool.at(tool);
    info.filaments.push_back(SliceFilament{
        .index = tool + 1,
        .material = entry(stats.types, tool),
        .color_hex = entry(stats.colours, tool),
        .grams = std::trunc(grams[tool] * 100 + 0.5) / 100,
        .meters = std::trunc(mm / 10 + 0.5) / 100,
    });
  }
  if (info.filaments.empty()) return std::nullopt;
  if (!SaneFigures(info, "G-code")) return std::nullopt;

  if (!stats.layers.empty()) {
    std::vector<int64_t> columns;
    for (int tool : listed_tools) columns.push_back(tool + 1);
    LayerTableBuilder table(std::move(columns));
    std::vector<double> row(listed_tools.size());
    for (const GcodeLayer& layer : stats.layers) {
      for (size_t c = 0; c < listed_tools.size(); ++c) {
        const int tool = listed_tools[c];
        auto mm = layer.e_per_tool.find(tool);
        // Each tool's grams per millimetre as its whole figure has them.
        row[c] = mm == layer.e_per_tool.end() ? 0 : mm->second * grams[tool] / stats.e_per_tool.at(tool);
      }
      table.EndLayer(layer.layer, row);
    }
    info.layers = std::move(table).Take();
  }
  return info;
}

}  // namespace vigla
