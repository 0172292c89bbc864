#include "jobfiles/zip_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace vigla {

zip_source_t* MemorySource(std::string_view archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_error_fini(&error);
  return source;
}

zip_source_t* FileSource(int fd) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  FILE* file = ::fdopen(own, "rb");
  if (file == nullptr) {
    ::close(own);
    return nullptr;
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  zip_error_fini(&error);
  if (source == nullptr) std::fclose(file);
  return source;
}

UniqueZip OpenZip(zip_source_t* source) {
  if (source == nullptr) return nullptr;
  zip_error_t error;
  zip_error_init(&error);
  UniqueZip zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!zip) zip_source_free(source);
  return zip;
}

}  // namespace vigla
