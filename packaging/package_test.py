#!/usr/bin/python3
"""Tests the Debian package of a build (the build folder is the argument).

The package is made with CPack from the build, its files, modes, control data
and unit are read with dpkg-deb, and real dpkg installs, removes and purges
it in a temporary root (dpkg --root, scripts run without chroot and see the
root as $DPKG_ROOT), whatever the package's architecture. systemctl,
deb-systemd-invoke, journalctl, id, useradd, userdel, hostname and sleep are
stand-ins that record how they were called; deb-systemd-helper is the real
one, which works below $DPKG_ROOT. These machines do not run systemd, so a
stand-in folder run/systemd/system makes the scripts believe it runs.
The package's unit is checked with systemd-analyze, the package with lintian.
"""

import io
import re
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

UNIT = "sparvel-vigla.service"
ENABLE_LINK = "/etc/systemd/system/multi-user.target.wants/" + UNIT
PANEL_HEAD = (
    "\n✅ Sparvel Vigla kuruldu ve çalışıyor (açılışta kendiliğinden başlar).\n\n"
    "Telefondan veya bilgisayardan paneli açın:\n"
    "   http://printerpi.local:8765\n"
    "   http://192.168.1.20:8765\n"
    "   http://10.0.0.5:8765\n\n")
SIGN_IN_LINE = "Sonra Sparvel hesabınızla giriş yapın.\n"
PURGE_LINE = "Kaldırmak için:  sudo apt purge sparvel-vigla\n"
NO_CODE_LINE = ("Panelde önce bir panel şifresi oluşturun (kurulum kodu için: sudo "
                "sparvel-vigla setup-code).\n")
PASSWORD_KEPT_LINE = ("Panel şifreniz değişmedi; panele onunla girin (unuttuysanız: sudo sparvel-vigla "
                      "reset-panel).\n")
NOT_RUNNING_LINE = "systemd çalışmıyor; Sparvel Vigla bir sonraki açılışta başlayacak.\n"
JOURNAL = "Panel portu 8765 kullanımda: http://127.0.0.1:8765/ adresinde başka bir program yanıt veriyor"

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
  journalctl)
    echo "Sparvel Vigla 0.4.0 başlıyor"
    echo "$STUB_JOURNAL" ;;
  sleep)
    # The service writes its settings with the setup code after the
    # $STUB_CODE_AFTER-th wait.
    echo x >> "$STUB_LOG.sleeps"
    if [ "$(wc -l < "$STUB_LOG.sleeps")" = "$STUB_CODE_AFTER" ]; then
      mkdir -p "$DPKG_ROOT/var/lib/sparvel-vigla"
      printf '{\n  "panelHost": "0.0.0.0",\n  "setupCode": "004711"\n}' > "$DPKG_ROOT/var/lib/sparvel-vigla/settings.json"
    fi ;;
esac
exit 0
"""
STUB_NAMES = ["systemctl", "deb-systemd-invoke", "journalctl", "id", "useradd", "userdel", "hostname", "sleep"]
# What the scripts ask systemd on a start that succeeds, before the panel's
# addresses.
START_CALLS = ["systemctl --system daemon-reload", "deb-systemd-invoke start " + UNIT,
               "systemctl --quiet is-active " + UNIT, "systemctl --quiet is-active avahi-daemon.service",
               "hostname", "hostname -I"]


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
            "etc": 0o755, "etc/default": 0o755, "etc/default/sparvel-vigla": 0o644,
            "lib": 0o755, "lib/systemd": 0o755, "lib/systemd/system": 0o755,
            "lib/systemd/system/sparvel-vigla.service": 0o644,
            "opt": 0o755, "opt/sparvel-vigla": 0o755, "opt/sparvel-vigla/sparvel-vigla": 0o755,
            "usr": 0o755, "usr/bin": 0o755, "usr/bin/sparvel-vigla": 0o777,
            "usr/share": 0o755, "usr/share/doc": 0o755, "usr/share/doc/sparvel-vigla": 0o755,
            "usr/share/doc/sparvel-vigla/changelog.gz": 0o644, "usr/share/doc/sparvel-vigla/copyright": 0o644,
            "usr/share/man": 0o755, "usr/share/man/man1": 0o755, "usr/share/man/man1/sparvel-vigla.1.gz": 0o644,
        }
        self.assertEqual({name: stat.S_IMODE(m.mode) for name, (m, _) in members.items()}, expected)
        for name, (m, _) in members.items():
            self.assertEqual((m.uid, m.gid), (0, 0), name)
        self.assertTrue(members["opt/sparvel-vigla/sparvel-vigla"][0].isfile())
        self.assertEqual(members["lib/systemd/system/sparvel-vigla.service"][1],
                         (SOURCE / "src/install/sparvel-vigla.service").read_bytes())
        # On the PATH, pointing across top-level folders with an absolute path.
        link = members["usr/bin/sparvel-vigla"][0]
        self.assertTrue(link.issym())
        self.assertEqual(link.linkname, "/opt/sparvel-vigla/sparvel-vigla")
        # The account's settings, all commented out, for the user to fill.
        default = members["etc/default/sparvel-vigla"][1].decode()
        for name in ["VIGLA_FIREBASE_API_KEY", "VIGLA_FIREBASE_PROJECT_ID"]:
            self.assertIn("#" + name + "=\n", default)
        self.assertFalse([line for line in default.splitlines() if line and not line.startswith("#")])
        self.assertIn("Copyright: Sparvel\n", members["usr/share/doc/sparvel-vigla/copyright"][1].decode())

    def test_program_is_built_for_the_packages_architecture_with_debians_hardening(self):
        program = tar_members("fsys")["opt/sparvel-vigla/sparvel-vigla"][1]
        with tempfile.NamedTemporaryFile() as f:
            f.write(program)
            f.flush()
            readelf = lambda *args: subprocess.run(["readelf", *args, f.name], check=True, capture_output=True,
                                                   text=True).stdout
            header, dynamic, segments = readelf("--file-header"), readelf("--dynamic"), readelf("-lW")
            symbols = subprocess.run(["nm", "-D", f.name], check=True, capture_output=True, text=True).stdout
        machine = {"amd64": "X86-64", "arm64": "AArch64", "armhf": "ARM"}[field(PACKAGE, "Architecture")]
        self.assertRegex(header, r"Machine:\s+(Advanced Micro Devices )?" + machine + "\n")
        self.assertRegex(header, r"Type:\s+DYN ")  # position-independent
        self.assertRegex(dynamic, r"FLAGS_1\)\s+Flags: NOW PIE")  # BIND_NOW
        self.assertIn("GNU_RELRO", segments)
        self.assertIn("__stack_chk_fail", symbols)  # the stack protector
        self.assertRegex(symbols, r"__\w+_chk@")  # fortified functions

    def test_control_data(self):
        self.assertEqual(field(PACKAGE, "Package"), "sparvel-vigla")
        self.assertEqual(field(PACKAGE, "Version"), "0.4.0")
        self.assertRegex(field(PACKAGE, "Maintainer"), r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[a-z]+>$")
        # dpkg-shlibdeps found the libraries the program links, with
        # versions; the scripts' useradd and userdel come with passwd.
        depends = [d.strip() for d in field(PACKAGE, "Depends").split(",")]
        for library in ["libc6", "libssl3", "libcurl4", "libzip4", "libpugixml1v5", "libsqlite3-0"]:
            self.assertTrue(any(d.startswith(library + " (>= ") for d in depends), (library, depends))
        # MQTT is the program's own, over OpenSSL.
        self.assertFalse(any(d.startswith("libmosquitto") for d in depends), depends)
        self.assertIn("passwd", depends)
        control = tar_members("ctrl")
        scripts = {name: stat.S_IMODE(m.mode) for name, (m, _) in control.items()
                   if name in ("preinst", "postinst", "prerm", "postrm")}
        self.assertEqual(scripts, {"preinst": 0o755, "postinst": 0o755, "prerm": 0o755, "postrm": 0o755})
        self.assertEqual(control["conffiles"][1], b"/etc/default/sparvel-vigla\n")

    def test_lintian_finds_only_the_two_opt_errors(self):
        # A program that its vendor ships keeps its own folder in /opt.
        done = subprocess.run(["lintian", "--tag-display-limit", "0", "--allow-root", str(PACKAGE)],
                              capture_output=True, text=True)
        tags = sorted(line for line in done.stdout.splitlines() if re.match(r"^[EWIXP]: ", line))
        self.assertEqual(tags, ["E: sparvel-vigla: dir-or-file-in-opt [opt/sparvel-vigla/]",
                                "E: sparvel-vigla: dir-or-file-in-opt [opt/sparvel-vigla/sparvel-vigla]"],
                         done.stdout + done.stderr)


class Unit(unittest.TestCase):
    """systemd's own checks of the unit as the package installs it."""

    @classmethod
    def setUpClass(cls):
        # The package's files over the host's units, which the unit's
        # dependencies (multi-user.target, network-online.target) come from.
        cls.root = pathlib.Path(tempfile.mkdtemp(prefix="vigla-unit-"))
        shutil.copytree("/lib/systemd/system", cls.root / "lib/systemd/system", symlinks=True)
        subprocess.run(["dpkg-deb", "-x", str(PACKAGE), str(cls.root)], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def test_verify_is_clean(self):
        # The manual page it names is the package's, which man on this
        # machine cannot see; lintian checks that page.
        done = subprocess.run(["systemd-analyze", "verify", "--root=" + str(self.root), "--man=no", UNIT],
                              capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_sandbox_exposure_is_at_most_one_and_a_half(self):
        done = subprocess.run(["systemd-analyze", "security", "--offline=true", "--root=" + str(self.root), UNIT],
                              capture_output=True, text=True)
        match = re.search(r"Overall exposure level for " + re.escape(UNIT) + r": (\d+\.\d+)", done.stdout)
        self.assertTrue(match, done.stdout + done.stderr)
        self.assertLessEqual(float(match.group(1)), 1.5, done.stdout)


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
                        STUB_FAILING="", STUB_CODE_AFTER="3", STUB_JOURNAL=JOURNAL)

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

    def assert_enabled(self):
        # What systemctl enable makes, by deb-systemd-helper.
        self.assertEqual(os.readlink(self.under(ENABLE_LINK)), "/lib/systemd/system/" + UNIT)

    def assert_no_trace_of_systemd_state(self):
        self.assertFalse(os.path.lexists(self.under(ENABLE_LINK)))
        self.assertFalse(os.path.lexists(self.under("/etc/systemd/system/" + UNIT)))  # no mask
        state = self.under("/var/lib/systemd/deb-systemd-helper-enabled")
        self.assertEqual([p.name for p in state.rglob("*") if p.is_file() or p.is_symlink()], [])

    def test_install_creates_user_enables_starts_and_shows_the_panel_once_it_runs(self):
        self.env["STUB_FAILING"] = "id"  # no user vigla yet
        out, calls = self.install()
        self.assertEqual(calls, [
            "id -u vigla",
            "useradd --system --no-create-home --shell /usr/sbin/nologin vigla",
            *START_CALLS, "sleep 0.25", "sleep 0.25", "sleep 0.25",
        ])
        self.assertIn(PANEL_HEAD + "Panelde önce bu KURULUM KODUYLA bir panel şifresi oluşturun:   004711\n"
                      + SIGN_IN_LINE + PURGE_LINE, out)
        self.assert_enabled()
        self.assertEqual(stat.S_IMODE(self.under("/opt/sparvel-vigla/sparvel-vigla").stat().st_mode), 0o755)
        self.assertEqual(os.readlink(self.under("/usr/bin/sparvel-vigla")), "/opt/sparvel-vigla/sparvel-vigla")

    def test_install_with_existing_user_a_slow_service_and_no_mdns(self):
        self.env["STUB_CODE_AFTER"] = "never"
        self.env["STUB_FAILING"] = "systemctl --quiet is-active avahi-daemon.service"
        out, calls = self.install()
        self.assertNotIn("useradd", " ".join(calls))
        self.assertEqual(calls.count("sleep 0.25"), 20)
        # Without an mDNS responder no .local name reaches this machine.
        self.assertIn(PANEL_HEAD.replace("   http://printerpi.local:8765\n", "") + NO_CODE_LINE + SIGN_IN_LINE
                      + PURGE_LINE, out)

    def test_a_service_that_does_not_start_is_reported_with_systemds_reason_and_the_package_is_configured(self):
        for failing in ["deb-systemd-invoke start " + UNIT, "systemctl --quiet is-active " + UNIT]:
            with self.subTest(failing=failing):
                self.env["STUB_FAILING"] = failing
                out, calls = self.install()
                self.assertIn("journalctl --unit=sparvel-vigla.service --lines=5 --output=cat --no-pager", calls)
                self.assertIn("Sparvel Vigla kuruldu, ancak servis başlatılamadı. systemd'nin kaydı:\n"
                              "   Sparvel Vigla 0.4.0 başlıyor\n   " + JOURNAL + "\n"
                              "Nedeni giderip başlatın:  sudo systemctl restart sparvel-vigla\n", out)
                self.assertNotIn("kuruldu ve çalışıyor", out)
                self.assertNotIn("8765\n", out.replace(JOURNAL, ""))  # no addresses, no code
                self.assert_enabled()
                self.dpkg("--purge", "sparvel-vigla")

    def test_install_where_systemd_does_not_run_enables_for_the_next_boot_and_purge_leaves_no_link(self):
        self.under("/run/systemd/system").rmdir()
        out, calls = self.install()
        self.assertEqual(calls, ["id -u vigla"])  # nothing asked of systemd
        self.assertIn(NOT_RUNNING_LINE, out)
        self.assert_enabled()
        self.assertTrue(self.under("/opt/sparvel-vigla/sparvel-vigla").exists())

        _, calls = self.dpkg("--remove", "sparvel-vigla")
        self.assertEqual(calls, [])
        _, calls = self.dpkg("--purge", "sparvel-vigla")
        self.assertEqual(calls, ["id -u vigla", "userdel vigla"])
        self.assert_no_trace_of_systemd_state()

    def test_remove_stops_the_service_and_keeps_the_data_purge_removes_data_user_and_links(self):
        self.install()
        settings = self.under("/var/lib/sparvel-vigla/settings.json")
        outside = self.under("/home/user/keep.txt")
        outside.parent.mkdir(parents=True)
        outside.write_text("keep")
        self.under("/var/lib/sparvel-vigla/link").symlink_to(outside.parent)

        _, calls = self.dpkg("--remove", "sparvel-vigla")
        # The stop is deb-systemd-invoke's on a real root only; below
        # --root systemd is not the root's.
        self.assertEqual(calls, ["systemctl --system daemon-reload"])
        self.assertFalse(self.under("/opt/sparvel-vigla").exists())
        self.assertFalse(os.path.lexists(self.under("/usr/bin/sparvel-vigla")))
        self.assertFalse(self.under("/lib/systemd/system/sparvel-vigla.service").exists())
        self.assertTrue(settings.exists())
        self.assertTrue(self.under("/etc/default/sparvel-vigla").exists())  # a conffile stays until purge

        _, calls = self.dpkg("--purge", "sparvel-vigla")
        self.assertEqual(calls, ["id -u vigla", "userdel vigla"])
        self.assertFalse(self.under("/var/lib/sparvel-vigla").exists())
        self.assertFalse(self.under("/etc/default/sparvel-vigla").exists())
        self.assertTrue(self.under("/var/lib").exists())
        self.assertEqual(outside.read_text(), "keep")
        self.assert_no_trace_of_systemd_state()

    def test_upgrade_restarts_the_service_and_with_the_password_set_says_so_at_once(self):
        self.install()
        settings = self.under("/var/lib/sparvel-vigla/settings.json")
        settings.write_text('{\n  "panelHost": "0.0.0.0",\n  "panelPasswordHash": "pbkdf2$x"\n}')
        out, calls = self.install()
        self.assertIn("deb-systemd-invoke restart " + UNIT, calls)
        self.assertNotIn("deb-systemd-invoke start " + UNIT, calls)
        self.assertNotIn("useradd", " ".join(calls))
        self.assertNotIn("sleep 0.25", calls)  # nothing to wait for
        self.assertIn(PANEL_HEAD + PASSWORD_KEPT_LINE + PURGE_LINE, out)
        self.assertNotIn("KURULUM KODU", out)
        self.assert_enabled()

    def test_a_disabled_service_stays_disabled_across_upgrades(self):
        self.install()
        self.under(ENABLE_LINK).unlink()  # what systemctl disable does
        self.install()
        self.assertFalse(os.path.lexists(self.under(ENABLE_LINK)))

    def test_the_users_account_configuration_survives_upgrades(self):
        self.install()
        default = self.under("/etc/default/sparvel-vigla")
        mine = "VIGLA_FIREBASE_API_KEY=AIzaExample\nVIGLA_FIREBASE_PROJECT_ID=sparvel-example\n"
        default.write_text(mine)
        self.install()
        self.assertEqual(default.read_text(), mine)

    def test_install_over_the_install_commands_setup_keeps_data_and_user(self):
        # What "sparvel-vigla install" left: its unit, enabled, its program
        # and the service's data.
        old_unit = self.under("/etc/systemd/system/sparvel-vigla.service")
        old_unit.write_bytes((SOURCE / "src/install/sparvel-vigla.service").read_bytes())
        old_link = self.under(ENABLE_LINK)
        old_link.parent.mkdir(parents=True)
        old_link.symlink_to("/etc/systemd/system/sparvel-vigla.service")
        self.under("/opt/sparvel-vigla").mkdir(parents=True)
        self.under("/opt/sparvel-vigla/sparvel-vigla").write_text("old program")
        data = self.under("/var/lib/sparvel-vigla")
        data.mkdir(mode=0o700)
        (data / "settings.json").write_text('{\n  "panelPasswordHash": "pbkdf2$x"\n}')
        (data / "vault.json").write_text('{"v":1}')

        out, calls = self.install()
        self.assertEqual(calls[0], "id -u vigla")
        self.assertNotIn("useradd", " ".join(calls))
        self.assertNotIn("userdel", " ".join(calls))
        self.assertFalse(old_unit.exists())
        self.assert_enabled()  # now the package's unit
        self.assertTrue(self.under("/lib/systemd/system/sparvel-vigla.service").exists())
        self.assertNotEqual(self.under("/opt/sparvel-vigla/sparvel-vigla").read_bytes(), b"old program")
        self.assertEqual((data / "vault.json").read_text(), '{"v":1}')
        self.assertEqual((data / "settings.json").read_text(), '{\n  "panelPasswordHash": "pbkdf2$x"\n}')
        self.assertIn(PASSWORD_KEPT_LINE, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
