#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

#include "jobfiles/gcode_stats.h"

namespace vigla {

// A plate's G-code is read up to this size: real ones are some hundred MB,
// and a small deflated entry can stand for a thousand times its size.
inline constexpr uint64_t kMaxPlateGcodeBytes = uint64_t{2} << 30;

// The plate's G-code as it went by during the archive's download, with what
// names its entry: its statistics stand for a second pass over the entry
// only when the archive's directory names the same entry.
struct StreamedPlate {
  std::string name;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  GcodeStats stats;
};

// Follows a job archive as it downloads, entry by entry from their local
// headers, and streams the plate's G-code ("Metadata/plate_<plate>.gcode",
// for plate -1 the first plate G-code) through the statistics on the way,
// inflating it as it comes, so that its table costs no second pass. An
// entry whose sizes only its data descriptor gives (as Bambu Studio writes
// them) is followed to the end of its deflated data, or when stored to the
// descriptor that matches what came before it. What it cannot follow
// without the archive's directory (ZIP64, encryption, another method)
// ends it, and the pass after the download does the work.
class PlateStreamer {
 public:
  explicit PlateStreamer(int64_t plate);
  ~PlateStreamer();
  PlateStreamer(const PlateStreamer&) = delete;
  PlateStreamer& operator=(const PlateStreamer&) = delete;

  void Feed(std::string_view bytes);
  // The plate streamed whole, its size and checksum as its header declared;
  // none otherwise.
  std::optional<StreamedPlate> Take() &&;

 private:
  enum class Step { kHeader, kNames, kSkip, kData, kDescriptor, kDone };

  void Header();
  void Names();
  // Takes the entry's next bytes; how many it used (an entry whose sizes
  // the descriptor gives ends where its deflated data does).
  size_t Data(std::string_view bytes);
  // The same for stored data of unknown length, which ends at a descriptor
  // (with its signature) that holds the checksum and size of what came
  // before it.
  size_t ScanStored(std::string_view bytes);
  void Output(std::string_view bytes);
  void EntryEnded();
  void Descriptor();
  // The entry's sizes and checksum held: the plate's figures if it was the
  // plate, else on to the next entry.
  void EntryChecked();
  void NextHeader();

  const int64_t plate_;
  Step step_ = Step::kHeader;
  std::string head_;         // the header, names or descriptor being collected
  std::string tail_;         // the last bytes of stored data, which may begin its descriptor
  size_t want_ = 0;          // bytes of them still to come
  uint64_t left_ = 0;        // bytes of the entry's data still to come, when known
  bool descriptor_ = false;  // the entry's sizes and checksum follow its data
  uint16_t method_ = 0;
  uint16_t name_bytes_ = 0;
  bool target_ = false;
  StreamedPlate entry_;  // the entry being read, as its header declares it
  GcodeParser parser_;
  uint32_t crc_ = 0;
  uint64_t in_ = 0;
  uint64_t out_ = 0;
  z_stream zs_{};
  bool inflate_ready_ = false;
  bool inflate_ended_ = false;
  std::optional<StreamedPlate> result_;
};

}  // namespace vigla
