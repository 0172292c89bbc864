#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace vigla {
namespace {

Status IoError(std::string_view what, const std::string& path) {
  return Error(ErrorCode::kIo, std::string(what) + " " + path + ": " + std::strerror(errno));
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, const FileWriteOptions& options) {
  const std::string tmp = path + ".tmp";
  struct stat old {};
  // lstat: a link planted under the name must not lend its target's owner.
  const bool chown_to_old = options.keep_owner && ::lstat(path.c_str(), &old) == 0;
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return IoError("silinemedi", tmp);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return IoError("açılamadı", tmp);
  // The mode is set explicitly so that the umask cannot narrow or widen it.
  bool ok = ::fchmod(fd, options.mode) == 0 && (!chown_to_old || ::fchown(fd, old.st_uid, old.st_gid) == 0) &&
            WriteAll(fd, data) && ::fsync(fd) == 0;
  Status status = ok ? Status::Ok() : IoError("yazılamadı", tmp);
  if (::close(fd) != 0 && status.ok()) status = IoError("kapatılamadı", tmp);
  if (status.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) status = IoError("taşınamadı", tmp);
  if (!status.ok()) {
    ::unlink(tmp.c_str());
    return status;
  }
  // The rename itself is only durable once the directory is flushed.
  int dir = ::open(ParentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Status::Ok();
}

Status OverwriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Status status = IoError("açılamadı", path);
    return errno == ENOENT ? Error(ErrorCode::kNotFound, status.message()) : status;
  }
  bool ok = true;
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::ftruncate(fd, static_cast<off_t>(data.size())) == 0 && ::fdatasync(fd) == 0;
  Status status = ok ? Status::Ok() : IoError("yazılamadı", path);
  if (::close(fd) != 0 && status.ok()) status = IoError("kapatılamadı", path);
  return status;
}

namespace {

// Reads the open file to its end and closes it.
Result<std::string> ReadAndClose(int fd, const std::string& path, size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Status s = IoError("okunamadı", path);
      ::close(fd);
      return s;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return Error(ErrorCode::kIo, "dosya çok büyük: " + path);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoError("açılamadı", path);
  return ReadAndClose(fd, path, max_bytes);
}

Result<std::string> ReadFileOfFolderOwner(const std::string& path, size_t max_bytes) {
  struct stat folder {};
  if (::stat(ParentDir(path).c_str(), &folder) != 0) {
    return Error(errno == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo, IoError("açılamadı", path).message());
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const ErrorCode code = errno == ENOENT  ? ErrorCode::kNotFound
                           : errno == ELOOP ? ErrorCode::kInvalidArgument
                                            : ErrorCode::kIo;
    return Error(code, IoError("açılamadı", path).message());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Status s = IoError("okunamadı", path);
    ::close(fd);
    return s;
  }
  // Of this user too: a file root left there, which the folder's owner
  // cannot have made.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != folder.st_uid && st.st_uid != ::geteuid())) {
    ::close(fd);
    return Error(ErrorCode::kInvalidArgument,
                 "güvenilmeyen dosya (özel dosya, başka adı olan ya da başka sahipli): " + path);
  }
  return ReadAndClose(fd, path, max_bytes);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error(ErrorCode::kInvalidArgument, "boş dizin yolu");
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return IoError("oluşturulamadı", prefix);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return IoError("dizin değil", path);
  return Status::Ok();
}

}  // namespace vigla
