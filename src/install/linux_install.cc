#include "install/commands.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

#include "base/files.h"
#include "base/settings.h"
#include "install/local_ips.h"
#include "install/unit_file.h"
#include "net/panel_url.h"

namespace vigla {
namespace {

// The kernel's handle on the running executable: it names the program that
// is running even when its file has been moved or replaced since it started.
constexpr char kRunningExecutable[] = "/proc/self/exe";

// Keeps the cause's error code, so the caller still sees the original kind of failure; only the
// text gains the context in front.
Status Wrap(const char* context, const Status& cause) {
  return Error(cause.code(), std::string(context) + ": " + cause.message());
}

Status CopyExecutable(const ServicePaths& paths) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The copy goes to a neighbouring name and is then renamed, so the final path never holds a
  // half-written program. This also works when the running program is the installed one, because a
  // rename replaces only the directory entry.
  fs::copy_file(kRunningExecutable, paths.executable_new, fs::copy_options::overwrite_existing, ec);
  // The mode is set before the rename, so the program never appears under its final name without
  // its execute bits.
  if (!ec) fs::permissions(paths.executable_new, fs::perms(0755), ec);
  if (!ec) fs::rename(paths.executable_new, paths.executable, ec);
  if (ec) {
    fs::remove(paths.executable_new, ec);
    return Error(ErrorCode::kIo, "program kopyalanamadı " + paths.executable + ": " + ec.message());
  }
  return Status::Ok();
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and the call gets one byte less than its size, so even a cut-off name
  // ends in a null.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

Status LinuxInstall(const Machine& m) {
  const ServicePaths paths(m.root);

  if (!m.run("id", {"-u", kServiceUser}, ChildOutput::kDiscarded).ok()) {
    Status s = m.run("useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kServiceUser},
                     ChildOutput::kJoined);
    if (!s.ok()) return Wrap("kullanıcı oluşturulamadı", s);
  }
  (void)m.run("systemctl", {"stop", kUnitName}, ChildOutput::kJoined);

  if (Status s = MakeDirs(paths.install_dir, 0755); !s.ok()) return s;
  // A restrictive umask must not keep the service user from the program.
  if (::chmod(paths.install_dir.c_str(), 0755) != 0) {
    return Error(ErrorCode::kIo, "izin verilemedi " + paths.install_dir);
  }
  if (Status s = CopyExecutable(paths); !s.ok()) return s;

  if (Status s = MakeDirs(paths.data_dir, 0700); !s.ok()) return s;
  (void)m.run("chown", {"-R", kServiceOwner, paths.data_dir}, ChildOutput::kJoined);
  (void)::chmod(paths.data_dir.c_str(), 0700);

  if (Status s = WriteFileAtomic(paths.unit_file, kUnitFile, {.mode = 0644}); !s.ok()) return s;
  (void)m.run("systemctl", {"daemon-reload"}, ChildOutput::kJoined);
  // Type=notify: the start returns once the panel listens, or has failed.
  if (Status s = m.run("systemctl", {"enable", "--now", kUnitName}, ChildOutput::kJoined); !s.ok()) {
    // systemd's record of the start says why.
    (void)m.run("journalctl", {"--unit=sparvel-vigla.service", "--lines=5", "--output=cat", "--no-pager"},
                ChildOutput::kJoined);
    return Wrap("servis başlatılamadı", s);
  }

  m.out << "\n"
        << "✅ Sparvel Vigla kuruldu ve çalışıyor (açılışta kendiliğinden başlar).\n"
        << "\n"
        << "Telefondan veya bilgisayardan paneli açın:\n";
  // The .local name is found only where an mDNS responder answers for it.
  if (m.run("systemctl", {"--quiet", "is-active", "avahi-daemon.service"}, ChildOutput::kDiscarded).ok()) {
    m.out << "   " << PanelUrl(HostName() + ".local", kDefaultPanelPort, "") << "\n";
  }
  for (const std::string& ip : LocalIPs()) m.out << "   " << PanelUrl(ip, kDefaultPanelPort, "") << "\n";
  m.out << "\n";

  // The service makes its setup code on its first start; give it a moment.
  std::string code;
  for (int attempt = 0; attempt < 20 && code.empty(); ++attempt) {
    m.sleep(std::chrono::milliseconds(250));
    code = ReadSetupCode(m);
  }
  if (!code.empty()) {
    m.out << "Panelde önce bu KURULUM KODUYLA bir panel şifresi oluşturun:   " << code << "\n";
  } else {
    m.out << "Panelde önce bir panel şifresi oluşturun (kurulum kodu için: sudo " << kInstalledExecutable
          << " setup-code).\n";
  }
  m.out << "Sonra Sparvel hesabınızla giriş yapın.\n"
        << "Kaldırmak için:  sudo " << kInstalledExecutable << " uninstall\n";
  return Status::Ok();
}

}  // namespace vigla
