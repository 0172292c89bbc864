#!/usr/bin/python3
"""Tests the Debian package of a build (the build folder is the argument).

The package is made with CPack from the build, its files, modes, control data
and unit are read with dpkg-deb, and real dpkg installs, removes and purges
it in a temporary root (dpkg --root, scripts run without chroot and see the
root as $DPKG_ROOT), whatever the package's architecture. systemctl, id,
useradd, userdel, chown, hostname and sleep are stand-ins that record how
they were called; these machines do not run systemd, so a stand-in folder
run/systemd/system makes the scripts believe it runs.
"""

import io
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(sys.argv.pop(1)).resolve() if len(sys.argv) > 1 else SOURCE / "build"

PANEL_HEAD = (
    "\n✅ Sparvel Vigla kuruldu ve çalışıyor (açılışta kendiliğinden başlar).\n\n"
    "Telefondan veya bilgisayardan paneli açın:\n"
    "   http://printerpi.local:8765\n"
    "   http://192.168.1.20:8765\n"
    "   http://10.0.0.5:8765\n\n")
PANEL_TAIL = (
    "Sonra Sparvel hesabınızla giriş yapın.\n"
    "Kaldırmak için:  sudo apt purge sparvel-vigla\n")
NO_CODE_LINE = ("Panelde önce bir panel şifresi oluşturun (kurulum kodu için: sudo "
                "/opt/sparvel-vigla/sparvel-vigla setup-code).\n")

# One stand-in under every name: it records its name and arguments, fails
# when its name or its whole line is in $STUB_FAILING (one per line), and
# plays what the scripts read from the machine.
STUB = r"""#!/bin/sh
name=$(basename "$0")
line=$name
[ $# -eq 0 ] || line="$line $*"
echo "$line" | sed "s|$DPKG_ROOT|ROOT|g" >> "$STUB_LOG"
if printf '%s\n' "$STUB_FAILING" | grep -qxF -e "$name" -e "$name $*"; then exit 1; fi
case "$name" in
  hostname)
    if [ "$1" = "-I" ]; then echo "192.168.1.20 fe80::1 10.0.0.5 2001:db8::7 "; else echo printerpi; fi ;;
  sleep)
    # The service writes its settings with the setup code after the
    # $STUB_CODE_AFTER-th wait.
    echo x >> "$STUB_LOG.sleeps"
    if [ "$(wc -l < "$STUB_LOG.sleeps")" = "$STUB_CODE_AFTER" ]; then
      printf '{\n  "panelHost": "0.0.0.0",\n  "setupCode": "004711"\n}' > "$DPKG_ROOT/var/lib/sparvel-vigla/settings.json"
    fi ;;
esac
exit 0
"""
STUB_NAMES = ["systemctl", "id", "useradd", "userdel", "chown", "hostname", "sleep"]


def make_package(out_dir):
    subprocess.run(["cpack", "--config", str(BUILD / "CPackConfig.cmake"), "-B", out_dir],
                   check=True, stdout=subprocess.DEVNULL)
    debs = list(pathlib.Path(out_dir).glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def setUpModule():
    global PACKAGE, PACKAGE_DIR
    PACKAGE_DIR = tempfile.mkdtemp(prefix="vigla-package-")
    PACKAGE = make_package(PACKAGE_DIR)


def tearDownModule():
    shutil.rmtree(PACKAGE_DIR)


def tar_members(kind):
    data = subprocess.run(["dpkg-deb", "--" + kind + "-tarfile", str(PACKAGE)], check=True,
                          capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return {os.path.normpath(m.name): (m, tar.extractfile(m).read() if m.isfile() else None)
                for m in tar.getmembers()}


class PackageContents(unittest.TestCase):
    def test_files_modes_and_owners(self):
        members = tar_members("fsys")
        expected = {
            "lib": 0o755, "lib/systemd": 0o755, "lib/systemd/system": 0o755,
            "lib/systemd/system/sparvel-vigla.service": 0o644,
            "opt": 0o755, "opt/sparvel-vigla": 0o755, "opt/sparvel-vigla/sparvel-vigla": 0o755,
        }
        self.assertEqual({name: stat.S_IMODE(m.mode) for name, (m, _) in members.items()}, expected)
        for name, (m, _) in members.items():
            self.assertEqual((m.uid, m.gid), (0, 0), name)
        self.assertTrue(members["opt/sparvel-vigla/sparvel-vigla"][0].isfile())
        self.assertEqual(members["lib/systemd/system/sparvel-vigla.service"][1],
                         (SOURCE / "src/install/sparvel-vigla.service").read_bytes())

    def test_program_is_built_for_the_packages_architecture(self):
        program = tar_members("fsys")["opt/sparvel-vigla/sparvel-vigla"][1]
        with tempfile.NamedTemporaryFile() as f:
            f.write(program)
            f.flush()
            header = subprocess.run(["readelf", "--file-header", f.name], check=True, capture_output=True,
                                    text=True).stdout
        machine = {"amd64": "X86-64", "arm64": "AArch64", "armhf": "ARM"}[field(PACKAGE, "Architecture")]
        self.assertRegex(header, r"Machine:\s+(Advanced Micro Devices )?" + machine + "\n")

    def test_control_data(self):
        self.assertEqual(field(PACKAGE, "Package"), "sparvel-vigla")
        self.assertEqual(field(PACKAGE, "Version"), "0.4.0")
        # dpkg-shlibdeps found the libraries the program links, with versions.
        depends = [d.strip() for d in field(PACKAGE, "Depends").split(",")]
        for library in ["libc6", "libssl3", "libcurl4", "libmosquitto1", "libzip4", "libpugixml1v5", "libsqlite3-0"]:
            self.assertTrue(any(d.startswith(library + " (>= ") for d in depends), (library, depends))
        scripts = {name: stat.S_IMODE(m.mode) for name, (m, _) in tar_members("ctrl").items()
                   if name in ("preinst", "postinst", "prerm", "postrm")}
        self.assertEqual(scripts, {"preinst": 0o755, "postinst": 0o755, "prerm": 0o755, "postrm": 0o755})


def field(package, name):
    return subprocess.run(["dpkg-deb", "--field", str(package), name], check=True, capture_output=True,
                          text=True).stdout.strip()


class MaintainerScripts(unittest.TestCase):
    """dpkg installs, removes and purges the package below a temporary root."""

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vigla-dpkg-"))
        self.root = self.dir / "root"
        admin = self.root / "var/lib/dpkg"
        for d in ["updates", "info", "triggers"]:
            (admin / d).mkdir(parents=True)
        (admin / "status").touch()
        for d in ["etc/systemd/system", "run/systemd/system", "var/lib", "usr/bin"]:
            (self.root / d).mkdir(parents=True, exist_ok=True)
        stubs = self.dir / "stubs"
        stubs.mkdir()
        for name in STUB_NAMES:
            (stubs / name).write_text(STUB)
            (stubs / name).chmod(0o755)
        self.log = self.dir / "calls"
        self.env = dict(os.environ, PATH=f"{stubs}:/usr/sbin:/usr/bin:/sbin:/bin", STUB_LOG=str(self.log),
                        STUB_FAILING="", STUB_CODE_AFTER="3")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def dpkg(self, *args):
        """Runs dpkg on the root; returns its output and the stand-ins' calls."""
        self.log.write_text("")
        pathlib.Path(str(self.log) + ".sleeps").write_text("")
        done = subprocess.run(
            ["dpkg", "--root", str(self.root), "--force-script-chrootless", "--force-depends",
             "--force-architecture", "--force-not-root", "--log=/dev/null", *args],
            env=self.env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout, self.log.read_text().splitlines()

    def install(self):
        return self.dpkg("--install", str(PACKAGE))

    def under(self, path):
        return self.root / path.lstrip("/")

    def test_install_creates_user_and_folder_enables_and_starts_and_shows_the_panel(self):
        self.env["STUB_FAILING"] = "id"  # no user vigla yet
        out, calls = self.install()
        self.assertEqual(calls, [
            "id -u vigla",
            "useradd --system --no-create-home --shell /usr/sbin/nologin vigla",
            "chown -R vigla:vigla ROOT/var/lib/sparvel-vigla",
            "systemctl daemon-reload",
            "systemctl enable --now sparvel-vigla",
            "hostname", "hostname -I", "sleep 0.25", "sleep 0.25", "sleep 0.25",
        ])
        self.assertIn(PANEL_HEAD + "Panelde önce bu KURULUM KODUYLA bir panel şifresi oluşturun:   004711\n"
                      + PANEL_TAIL, out)
        self.assertEqual(stat.S_IMODE(self.under("/var/lib/sparvel-vigla").stat().st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(self.under("/opt/sparvel-vigla/sparvel-vigla").stat().st_mode), 0o755)
        self.assertEqual(self.under("/lib/systemd/system/sparvel-vigla.service").read_bytes(),
                         (SOURCE / "src/install/sparvel-vigla.service").read_bytes())

    def test_install_with_existing_user_and_a_slow_service(self):
        self.env["STUB_CODE_AFTER"] = "never"
        out, calls = self.install()
        self.assertNotIn("useradd", " ".join(calls))
        self.assertEqual(calls.count("sleep 0.25"), 20)
        self.assertIn(PANEL_HEAD + NO_CODE_LINE + PANEL_TAIL, out)

    def test_install_where_the_service_does_not_start_or_systemd_does_not_run(self):
        self.env["STUB_FAILING"] = "systemctl enable --now sparvel-vigla"
        out, calls = self.install()
        self.assertEqual(calls[-1], "systemctl enable --now sparvel-vigla")
        self.assertIn("Servis başlatılamadı; ayrıntılar için:  systemctl status sparvel-vigla\n", out)
        self.assertNotIn("kuruldu", out)

        self.dpkg("--purge", "sparvel-vigla")
        self.under("/run/systemd/system").rmdir()
        out, calls = self.install()
        self.assertEqual(calls, ["id -u vigla", "chown -R vigla:vigla ROOT/var/lib/sparvel-vigla"])
        self.assertIn("systemd çalışmıyor; servis başlatılmadı.\n", out)
        self.assertTrue(self.under("/opt/sparvel-vigla/sparvel-vigla").exists())

    def test_remove_stops_the_service_and_keeps_the_data_purge_removes_data_and_user(self):
        self.install()
        settings = self.under("/var/lib/sparvel-vigla/settings.json")
        outside = self.under("/home/user/keep.txt")
        outside.parent.mkdir(parents=True)
        outside.write_text("keep")
        self.under("/var/lib/sparvel-vigla/link").symlink_to(outside.parent)

        _, calls = self.dpkg("--remove", "sparvel-vigla")
        self.assertEqual(calls, ["systemctl disable --now sparvel-vigla", "systemctl daemon-reload"])
        self.assertFalse(self.under("/opt/sparvel-vigla").exists())
        self.assertFalse(self.under("/lib/systemd/system/sparvel-vigla.service").exists())
        self.assertTrue(settings.exists())

        _, calls = self.dpkg("--purge", "sparvel-vigla")
        self.assertEqual(calls, ["id -u vigla", "userdel vigla"])
        self.assertFalse(self.under("/var/lib/sparvel-vigla").exists())
        self.assertTrue(self.under("/var/lib").exists())
        self.assertEqual(outside.read_text(), "keep")

    def test_upgrade_stops_the_old_program_and_starts_the_new(self):
        self.install()
        _, calls = self.install()
        self.assertEqual(calls[0], "systemctl stop sparvel-vigla")
        self.assertIn("systemctl enable --now sparvel-vigla", calls)
        self.assertNotIn("useradd", " ".join(calls))

    def test_install_over_the_install_commands_setup_keeps_data_and_user(self):
        # What "sparvel-vigla install" left: its unit, enabled, its program
        # and the service's data.
        old_unit = self.under("/etc/systemd/system/sparvel-vigla.service")
        old_unit.write_bytes((SOURCE / "src/install/sparvel-vigla.service").read_bytes())
        self.under("/opt/sparvel-vigla").mkdir(parents=True)
        self.under("/opt/sparvel-vigla/sparvel-vigla").write_text("old program")
        data = self.under("/var/lib/sparvel-vigla")
        data.mkdir(mode=0o700)
        (data / "settings.json").write_text('{\n  "panelPasswordHash": "pbkdf2$x"\n}')
        (data / "vault.json").write_text('{"v":1}')
        self.env["STUB_CODE_AFTER"] = "never"  # a panel password exists

        out, calls = self.install()
        self.assertEqual(calls[:2], ["systemctl disable --now sparvel-vigla", "id -u vigla"])
        self.assertNotIn("useradd", " ".join(calls))
        self.assertNotIn("userdel", " ".join(calls))
        self.assertFalse(old_unit.exists())
        self.assertTrue(self.under("/lib/systemd/system/sparvel-vigla.service").exists())
        self.assertNotEqual(self.under("/opt/sparvel-vigla/sparvel-vigla").read_bytes(), b"old program")
        self.assertEqual((data / "vault.json").read_text(), '{"v":1}')
        self.assertEqual((data / "settings.json").read_text(), '{\n  "panelPasswordHash": "pbkdf2$x"\n}')
        self.assertIn(NO_CODE_LINE, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
