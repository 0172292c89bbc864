#include "jobfiles/archive_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace vigla {
namespace {

Status TooLarge() {
  return Error(ErrorCode::kInvalidArgument, fmt::format("dosya {} bayttan büyük", kMaxJobArchiveBytes));
}

// write may take fewer bytes than it was given, so the loop drops what was taken and offers the
// rest again.
Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(ErrorCode::kIo, fmt::format("geçici dosyaya yazılamadı: {}", std::strerror(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

}  // namespace

std::optional<SliceInfo> ParseSliceInfo(const JobArchive& archive, int64_t plate) {
  if (archive.file.Get() >= 0) return ParseSliceInfoFile(archive.file.Get(), plate);
  return ParseSliceInfo(archive.bytes, plate);
}

Status ArchiveSink::Expect(uint64_t listed_bytes) {
  if (listed_bytes > kMaxJobArchiveBytes) return TooLarge();
  if (archive_.file.Get() >= 0) return Status::Ok();
  if (listed_bytes > kArchiveMemoryBytes) return Spill();
  // One buffer of the listed size: growing it as the data comes copied the
  // archive about twice over and faulted in fresh pages at each step. A
  // server that lists more than it sends costs no more than the memory
  // bound.
  archive_.bytes.reserve(listed_bytes);
  return Status::Ok();
}

Status ArchiveSink::Append(std::string_view bytes) {
  // archive_.size never passes the limit, so this difference cannot wrap below zero.
  if (bytes.size() > kMaxJobArchiveBytes - archive_.size) return TooLarge();
  // With 16777211 bytes held, a piece of 5 reaches the bound exactly and stays in memory; a piece
  // of 6 moves everything to a file first.
  if (archive_.file.Get() < 0 && archive_.size + bytes.size() > kArchiveMemoryBytes) {
    if (Status s = Spill(); !s.ok()) return s;
  }
  if (archive_.file.Get() >= 0) {
    if (Status s = WriteAll(archive_.file.Get(), bytes); !s.ok()) return s;
  } else {
    archive_.bytes.append(bytes);
  }
  // Counted only after the bytes are stored. After a failed write the file may hold part of a
  // piece that size leaves out.
  archive_.size += bytes.size();
  return Status::Ok();
}

JobArchive ArchiveSink::Take() && { return std::move(archive_); }

Status ArchiveSink::Spill() {
  // mkostemp replaces the X's in place, so path must be a writable string; the unlink below then
  // uses the real name.
  std::string path = JoinPath(dir_, std::string(kArchiveFilePrefix) + "XXXXXX");
  // mkostemp makes the file 0600 and never opens one that was there.
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (fd.Get() < 0) return Error(ErrorCode::kIo, fmt::format("geçici dosya açılamadı: {}", std::strerror(errno)));
  ::unlink(path.c_str());
  if (Status s = WriteAll(fd.Get(), archive_.bytes); !s.ok()) return s;
  // Handed over only after the copy succeeded, so on a failure the archive is still the one in
  // memory.
  archive_.file = std::move(fd);
  // The swap gives the memory back, where clear() could keep its capacity.
  std::string().swap(archive_.bytes);
  return Status::Ok();
}

void RemoveLeftoverArchiveFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, kArchiveFilePrefix.size()) == kArchiveFilePrefix) ::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace vigla
