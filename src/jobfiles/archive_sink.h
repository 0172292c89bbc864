#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "jobfiles/plate_stream.h"
#include "jobfiles/slice_info.h"
#include "net/socket.h"

namespace vigla {

// Archives up to this size are kept in memory; a larger one goes to a
// private temporary file, so that memory stays bounded whatever the size.
inline constexpr size_t kArchiveMemoryBytes = 16u << 20;  // 16 MiB
// A larger archive is refused (and logged): no real project comes near it,
// and a small board's disk must not fill up with one.
inline constexpr uint64_t kMaxJobArchiveBytes = uint64_t{1} << 30;  // 1 GiB
// The temporary files are made in the data directory under this prefix.
inline constexpr std::string_view kArchiveFilePrefix = "job-archive-";

// A downloaded job archive: its bytes in memory, or a temporary file that
// holds them. The file is unlinked as soon as it is made, so it leaves the
// disk when the archive ends, whatever ends it.
struct JobArchive {
  std::string bytes;  // the archive, when it fit in memory
  UniqueFd file;      // otherwise the file that holds it (0600)
  uint64_t size = 0;
  std::optional<StreamedPlate> plate;  // the plate's G-code as it went by, when it could be followed
};

// The per-filament usage of one plate, read from the archive wherever it is
// kept, as ParseSliceInfo reads it from memory.
std::optional<SliceInfo> ParseSliceInfo(const JobArchive& archive, int64_t plate);

// Collects one archive as it is downloaded: in memory up to
// kArchiveMemoryBytes, then in a temporary file in dir.
class ArchiveSink {
 public:
  explicit ArchiveSink(std::string dir) : dir_(std::move(dir)) {}

  // Takes the size the server listed before the data comes: a size over
  // kMaxJobArchiveBytes is refused at once, one over kArchiveMemoryBytes
  // goes to a file from the first byte.
  Status Expect(uint64_t listed_bytes);
  // Appends the next bytes. Errors: the archive grew over
  // kMaxJobArchiveBytes, or the file could not be made or written (a full
  // disk); the caller then gives the archive up.
  Status Append(std::string_view bytes);
  // The archive collected so far.
  JobArchive Take() &&;

 private:
  // Moves what is held in memory to a new temporary file.
  Status Spill();

  std::string dir_;
  JobArchive archive_;
};

// Removes the temporary archive files a crash may have left in dir (one can
// outlive its process only between its making and its unlinking).
void RemoveLeftoverArchiveFiles(const std::string& dir);

}  // namespace vigla
