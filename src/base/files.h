#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vigla {

// How WriteFileAtomic creates the new file.
struct FileWriteOptions {
  unsigned mode = 0600;
  // The new file takes the owner and group of the file it replaces (of a
  // link itself, not of its target), set on the open temporary file before
  // the rename, so that root editing a service's file leaves it readable by
  // the service without ever changing the owner of a path.
  bool keep_owner = false;
};

// Writes data to path + ".tmp" (a fresh file with options.mode; a leftover
// temporary file is removed first, never written through, so a link planted
// under that name cannot redirect the write), flushes it to the disk and
// renames it onto path, so that readers see either the old or the new file
// whole, even after a power loss. On failure the old file stays and the
// temporary file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, const FileWriteOptions& options = {});

// Writes data over the file at path in place, from its first byte, cuts it
// to data's length and flushes it with fdatasync: no new file and no rename,
// so a record rewritten often costs no inode. A power loss in the middle may
// leave a mix of the old and the new bytes, so this is only for records that
// tell a whole one from a torn one. kNotFound when there is no file (a link
// under the name is not followed: ELOOP, kIo).
Status OverwriteFile(const std::string& path, std::string_view data);

// Reads a whole file; files larger than max_bytes are refused.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64u << 20);

// Reads a whole file of a folder that another user owns and may change
// under root's feet (the service's data): a link in the file's place is not
// followed, a FIFO or device is not waited on, and only a regular file of
// the folder's owner (or of this process's user) with no other name is
// read, from the descriptor that was checked. kNotFound when there is no such name; kInvalidArgument for a
// file refused so (a link among them); kIo when it cannot be read.
Result<std::string> ReadFileOfFolderOwner(const std::string& path, size_t max_bytes);

// Joins a directory and a name with one "/".
std::string JoinPath(std::string_view dir, std::string_view name);
// What follows the last "/" of a path (all of it when there is none).
std::string_view BaseName(std::string_view path);

// Creates the directory and its missing parents with the given mode.
Status MakeDirs(const std::string& path, unsigned mode);

}  // namespace vigla
