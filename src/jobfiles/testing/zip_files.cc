/*
 * Writes and reads ZIP archives in memory through libzip, with no temporary files. MakeZip
 * collects entries into a growable buffer and reads the finished bytes back; ZipEntry opens such
 * bytes read-only and unpacks one entry. An archive that cannot be opened or built aborts the
 * process.
 */
#include "jobfiles/testing/zip_files.h"

#include <zip.h>
#include <cstdlib>

namespace vigla::testing {

std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (zip == nullptr) std::abort();
  // zip_close releases the archive's reference to the buffer. This extra one keeps the buffer
  // alive for reading afterwards, and zip_source_free gives it back.
  zip_source_keep(buffer);
  for (const auto& [name, data] : entries) {
    // The data is not copied: libzip reads it during zip_close, so entries must stay unchanged
    // until then.
    zip_source_t* entry = zip_source_buffer(zip, data.data(), data.size(), 0);
    if (entry == nullptr || zip_file_add(zip, name.c_str(), entry, ZIP_FL_ENC_UTF_8) < 0) std::abort();
  }
  // Compression and writing happen here; before this the buffer holds no archive.
  if (zip_close(zip) != 0) std::abort();
  std::string out;
  if (zip_source_open(buffer) != 0) std::abort();
  char chunk[65536];
  zip_int64_t n;
  while ((n = zip_source_read(buffer, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

std::string ZipEntry(std::string_view archive, const std::string& name) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (zip == nullptr) std::abort();
  zip_file_t* file = zip_fopen(zip, name.c_str(), 0);
  if (file == nullptr) std::abort();
  std::string out;
  char chunk[65536];
  zip_int64_t n;
  while ((n = zip_fread(file, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  zip_fclose(file);
  // Closes the archive without writing and frees the source with it.
  zip_discard(zip);
  zip_error_fini(&error);
  return out;
}

}  // namespace vigla::testing
