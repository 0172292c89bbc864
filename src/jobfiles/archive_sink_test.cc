/*
 * Drives ArchiveSink on both sides of its memory bound in real temporary folders, then checks its
 * errors and the cleanup of leftovers. What comes out is compared with the joined pieces, so bytes
 * lost or repeated in the move to a file would show.
 */
#include "jobfiles/archive_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

// What the archive holds, wherever it is kept.
std::string Contents(const JobArchive& archive) {
  if (archive.file.Get() < 0) return archive.bytes;
  std::string out(archive.size, '\0');
  // Reads from offset 0 whatever the file position, which stands at the end after the writes.
  EXPECT_EQ(::pread(archive.file.Get(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

std::string Bytes(size_t n, char seed) {
  std::string out(n, '\0');
  // The i * 31 part repeats every 256 bytes; the shift adds one per 4096, so byte 4096 is seed + 1
  // while byte 0 is seed. Swapped blocks would therefore differ.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i * 31 + (i >> 12));
  return out;
}

TEST(ArchiveSinkTest, KeepsSmallArchivesInMemoryAndMovesLargeOnesToAFile) {
  struct Case {
    const char* name;
    // Without a value Expect is not called, as when the server names no size.
    std::optional<uint64_t> listed;
    std::vector<size_t> pieces;
    bool in_file;
  } cases[] = {
      {"small, unlisted", std::nullopt, {1000, 64 << 10}, false},
      {"exactly the bound", std::nullopt, {kArchiveMemoryBytes - 5, 5}, false},
      {"one byte over, unlisted", std::nullopt, {kArchiveMemoryBytes, 1}, true},
      {"crosses in a piece", std::nullopt, {kArchiveMemoryBytes - 10, 64 << 10, 3}, true},
      {"listed large", kArchiveMemoryBytes + 1, {100, 200}, true},
      {"listed small", 300, {100, 200}, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ArchiveSink sink(dir.Path());
    // The "listed large" case sends only 300 bytes, so its file can come only from this call.
    if (c.listed) {
      ASSERT_TRUE(sink.Expect(*c.listed).ok()) << c.name;
    }
    std::string want;
    for (size_t n : c.pieces) {
      std::string piece = Bytes(n, static_cast<char>(want.size()));
      ASSERT_TRUE(sink.Append(piece).ok()) << c.name;
      want += piece;
    }
    JobArchive archive = std::move(sink).Take();
    EXPECT_EQ(archive.file.Get() >= 0, c.in_file) << c.name;
    EXPECT_EQ(archive.bytes.empty(), c.in_file) << c.name;
    EXPECT_EQ(archive.size, want.size()) << c.name;
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
    EXPECT_TRUE(Contents(archive) == want) << c.name;
    // Holds even while archive keeps its file open, because the name is already unlinked.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << c.name;
  }
}

TEST(ArchiveSinkTest, ListedSizeOverAGibibyteIsRefusedBeforeAnyByte) {
  TempDir dir;
  ArchiveSink sink(dir.Path());
  // The limit itself is accepted; one byte more is refused.
  EXPECT_TRUE(sink.Expect(kMaxJobArchiveBytes).ok());
  Status refused = sink.Expect(kMaxJobArchiveBytes + 1);
  EXPECT_EQ(refused.message(), "dosya 1073741824 bayttan büyük");
}

TEST(ArchiveSinkTest, AFileThatCannotBeMadeIsAnError) {
  TempDir dir;
  ArchiveSink sink(dir.File("missing"));
  // Filling memory exactly to the bound touches no disk, so the missing folder goes unnoticed
  // until the next byte forces the move to a file.
  ASSERT_TRUE(sink.Append(std::string(kArchiveMemoryBytes, 'x')).ok());
  Status failed = sink.Append("y");
  EXPECT_EQ(failed.code(), ErrorCode::kIo);
  EXPECT_EQ(failed.message(), "geçici dosya açılamadı: No such file or directory");
}

TEST(ArchiveSinkTest, LeftoversOfACrashAreRemovedAndNothingElse) {
  TempDir dir;
  // The bare prefix counts as a leftover, while "my-job-archive-1" has it in the middle and must
  // stay.
  for (const char* name : {"job-archive-a1B2c3", "job-archive-", "pending_events.json", "my-job-archive-1"}) {
    ASSERT_TRUE(WriteFileAtomic(dir.File(name), "x").ok());
  }
  RemoveLeftoverArchiveFiles(dir.Path());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) left.push_back(entry.path().filename());
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"my-job-archive-1", "pending_events.json"}));
}

}  // namespace
}  // namespace vigla
