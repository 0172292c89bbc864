#pragma once

#include <zip.h>
#include <memory>
#include <string_view>

namespace vigla {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using UniqueZip = std::unique_ptr<zip_t, ZipCloser>;
using UniqueZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// A source over bytes in memory, which must outlive it; null on failure.
zip_source_t* MemorySource(std::string_view archive);
// A source over a file of its own, so that reading it moves nothing of the
// caller's descriptor but its offset; fd stays open. Null on failure.
zip_source_t* FileSource(int fd);
// The archive the source reads, which it then owns; null when it is no
// archive or the source is null (the source is freed either way).
UniqueZip OpenZip(zip_source_t* source);

}  // namespace vigla
