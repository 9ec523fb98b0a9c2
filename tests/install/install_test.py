#!/usr/bin/env python3
"""Tonwick as users get it: the programs' options, the manual pages, an
installed tree moved elsewhere, the Debian package, and the scripts of a
fresh checkout.

    install_test.py --build DIR --source DIR --version V --speaker PATH GROUP

DIR is the build tree (tonwick, tonwick-speaker, man/) and the source tree;
V is the project's version; PATH is where the build installs the service.
GROUP is one of the test classes below. Exits 0 when the group passes, 1
when it fails, 77 when it cannot run here.

Every run of tonwick has a private XDG_RUNTIME_DIR and SDL's dummy audio
driver, and whatever a test starts (tmux servers, speaker services) is
ended before it returns. Trees that are built or changed (the package, the
scripts) are copies in a temporary folder, never the source tree.
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from processes import wait_for_value  # noqa: E402
from screens import TITLE  # noqa: E402
from test_groups import SKIP, find_group, run_group  # noqa: E402

NOBODY = 65534

BUILD = SOURCE = VERSION = SPEAKER = None

# What `cmake --install` puts under the prefix.
INSTALLED = {
    "bin/tonwick",
    "libexec/tonwick/tonwick-speaker",
    "libexec/tonwick/tonwick-speaker-service",
    "libexec/tonwick/tonwick-speaker-sdl.so",
    "share/man/man1/tonwick.1",
    "share/man/man1/tonwick-speaker.1",
}


def wait_for(what, probe, timeout=10.0):
    return wait_for_value(what, probe, timeout, step=0.05)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return None


def files_under(root):
    """Every file and symlink under root, as paths relative to it."""
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def copy_source_tree(destination):
    """The source tree as a fresh checkout has it: the files git knows (and
    new ones it does not ignore), without build trees."""
    listed = None
    if shutil.which("git"):
        listed = subprocess.run(
            ["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            capture_output=True,
        )
    if listed is not None and listed.returncode == 0:
        os.makedirs(destination)
        for name in listed.stdout.decode().split("\0"):
            source = os.path.join(SOURCE, name)
            if not name or not os.path.lexists(source):
                continue  # deleted in the work tree, not yet in the index
            target = os.path.join(destination, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target, follow_symlinks=False)
    else:
        shutil.copytree(SOURCE, destination, symlinks=True,
                        ignore=shutil.ignore_patterns(".git", "build", "obj-*"))


class Speaker:
    """A private runtime directory, the environment that leads tonwick to
    it, and the services started in it."""

    def __init__(self):
        # Short, so that the socket path stays far below the 108-byte limit.
        self.root = tempfile.mkdtemp(prefix="tw-", dir="/tmp")
        os.chmod(self.root, 0o700)
        self.env = dict(os.environ)
        self.env.pop("TMUX", None)
        self.env["SHELL"] = "/bin/sh"
        self.env["XDG_RUNTIME_DIR"] = self.root
        self.env["SDL_AUDIODRIVER"] = "dummy"
        # In a sanitizer build, the reports of the detached service (whose
        # stderr is /dev/null) land here, and fail the test.
        self.reports = os.path.join(self.root, "sanitizer")
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            old = self.env.get(name, "")
            self.env[name] = (old + ":" if old else "") + "log_path=" + self.reports
        self.pids = set()

    def service_pid(self):
        text = read(os.path.join(self.root, "tonwick", "speaker.pid"))
        if not text or not text.strip().isdigit():
            return None
        pid = int(text)
        if alive(pid):
            self.pids.add(pid)
            return pid
        return None

    def service_program(self):
        """The program of the running service, as the kernel has it."""
        pid = wait_for("a speaker service", self.service_pid)
        return os.readlink(f"/proc/{pid}/exe")

    def command(self, speaker, *args):
        return subprocess.run([speaker, *args], env=self.env, capture_output=True, text=True,
                              timeout=20)

    def clean_up(self):
        for pid in self.pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        reports = ""
        for name in sorted(os.listdir(self.root)):
            if name.startswith("sanitizer"):
                reports += read(os.path.join(self.root, name)) or ""
        shutil.rmtree(self.root, ignore_errors=True)
        if reports:
            raise AssertionError("sanitizer reports:\n" + reports)


# The pane's script: runs the program with its output in files, then records
# its status where the shell's prompt would come.
PANE = r"""
cd "$PANE_WORK" || exit 1
"$PANE_PROGRAM" > stdout 2> stderr
echo $? > status.new && mv status.new status
exec sleep 600
"""


class Pane:
    """A tmux server of its own with one 80x25 pane running a program."""

    def __init__(self, work, program, env):
        self.work = work
        self.env = dict(env)
        self.env["PANE_WORK"] = work
        self.env["PANE_PROGRAM"] = program
        self.socket = "tonwick-install-%d-%d" % (os.getpid(), id(self))
        script = os.path.join(work, "pane.sh")
        with open(script, "w") as f:
            f.write(PANE)
        self.tmux("new-session", "-d", "-x", "80", "-y", "25", "-s", "test",
                  "exec /bin/sh " + shlex.quote(script), ";", "set-option", "-g", "status", "off")
        self.socket_path = self.tmux("display-message", "-p", "#{socket_path}").strip()

    def tmux(self, *args):
        result = subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args],
                                env=self.env, capture_output=True, text=True, timeout=20)
        if result.returncode != 0:
            raise AssertionError("tmux %s: %s" % (" ".join(args), result.stderr.strip()))
        return result.stdout

    def screen(self):
        rows = [row.rstrip() for row in self.tmux("capture-pane", "-p", "-t", "test").split("\n")]
        return (rows + [""] * 25)[:25]

    def send_keys(self, *keys):
        self.tmux("send-keys", "-t", "test", *keys)

    def wait_for_title(self, timeout=20):
        expected = (TITLE + [""] * 25)[:25]
        # A program that ended shows no title however long one waits.
        try:
            wait_for("the title", lambda: self.screen() == expected or self.file("status"),
                     timeout)
            if self.screen() != expected:
                raise AssertionError("ended")
        except AssertionError:
            raise AssertionError("no title; the screen shows\n%s\nstderr: %r" % (
                "\n".join(self.screen()), self.file("stderr")))

    def file(self, name):
        return read(os.path.join(self.work, name))

    def status(self, timeout=10):
        return int(wait_for("the program to end", lambda: self.file("status"), timeout))

    def kill(self):
        subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "kill-server"],
                       env=self.env, capture_output=True, timeout=20)
        # tmux leaves its socket behind.
        if self.socket_path and os.path.exists(self.socket_path):
            os.unlink(self.socket_path)


class TempCase(unittest.TestCase):
    """A temporary folder, a private speaker, and tmux panes, all ended and
    removed after each test."""

    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="tonwick-install-")
        self.speaker = Speaker()
        self.addCleanup(self.speaker.clean_up)
        self.addCleanup(shutil.rmtree, self.temp, True)

    def folder(self, name):
        path = os.path.join(self.temp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def pane(self, program, env=None):
        pane = Pane(self.folder("pane-%d" % len(os.listdir(self.temp))), program,
                    env or self.speaker.env)
        self.addCleanup(pane.kill)
        return pane

    def play_and_stop(self, tonwick, speaker, title_timeout=20):
        """Runs tonwick in a pane: the title shows, the service that it
        started is `speaker`, status sees the tone after the title, and ESC
        ends the run with status 0 and the service after it."""
        pane = self.pane(tonwick)
        pane.wait_for_title(title_timeout)
        # tonwick-speaker runs the service program that lies beside it.
        self.assertEqual(self.speaker.service_program(), os.path.realpath(speaker) + "-service")
        pid = self.speaker.service_pid()
        pane.send_keys("x")
        wait_for("the tone", lambda: self.speaker.command(speaker, "status").stdout.startswith(
            "sounding at 15103.6 Hz (divisor 79)"))
        pane.send_keys("Escape")
        self.assertEqual(pane.status(), 0, pane.file("stderr"))
        self.assertEqual(pane.file("stdout"), "")
        wait_for("the service to end", lambda: not alive(pid), timeout=20)


# ---- the programs' options --------------------------------------------------


class Options(TempCase):
    def test_help_and_version_answer_on_stdout_and_start_nothing(self):
        for program, name in (("tonwick", "tonwick"), ("tonwick-speaker", "tonwick-speaker")):
            path = os.path.join(BUILD, program)
            for argument, out in (("--help", "usage: " + name),
                                  ("--version", f"{name} {VERSION}\n")):
                with self.subTest(program=program, argument=argument):
                    # A session of its own: without the option, tonwick would
                    # end for want of a terminal, with status 1.
                    r = subprocess.run([path, argument, "and", "more"], env=self.speaker.env,
                                       capture_output=True, text=True, timeout=20,
                                       stdin=subprocess.DEVNULL, start_new_session=True)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(r.stdout.startswith(out), r.stdout)
                    self.assertEqual(r.stderr, "")
            self.assertEqual(os.listdir(self.speaker.root), [], "a service was started")

    def test_a_full_stdout_fails_help(self):
        with open("/dev/full", "w") as full:
            for program in ("tonwick", "tonwick-speaker"):
                r = subprocess.run([os.path.join(BUILD, program), "--help"], stdout=full,
                                   stderr=subprocess.PIPE, timeout=20)
                self.assertEqual(r.returncode, 1, program)

    def test_any_other_argument_is_one_line_that_names_it_and_status_2(self):
        cases = [
            ("tonwick", ["-h"], "'-h'"),
            ("tonwick", ["--help=me"], "'--help=me'"),
            ("tonwick", ["status"], "'status'"),
            ("tonwick", [""], "''"),
            ("tonwick", ["two\nlines"], "'two?lines'"),
            ("tonwick-speaker", ["-h"], "'-h'"),
            ("tonwick-speaker", ["loud"], "'loud'"),
            ("tonwick-speaker", ["off", "now"], "'now'"),
            ("tonwick-speaker", ["two\nlines"], "'two?lines'"),
        ]
        for program, args, named in cases:
            with self.subTest(program=program, args=args):
                r = subprocess.run([os.path.join(BUILD, program), *args], env=self.speaker.env,
                                   capture_output=True, text=True, timeout=20,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith(program + ": "), r.stderr)
                self.assertIn(named, r.stderr)
        self.assertEqual(os.listdir(self.speaker.root), [], "a service was started")


# ---- the manual pages ---------------------------------------------------------


class ManPages(unittest.TestCase):
    PAGES = ("tonwick.1", "tonwick-speaker.1")

    def test_groff_has_nothing_to_say(self):
        for page in self.PAGES:
            with self.subTest(page=page):
                r = subprocess.run(["groff", "-man", "-ww", "-z", os.path.join(BUILD, "man", page)],
                                   capture_output=True, text=True, timeout=20)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

    def test_the_build_filled_in_the_service_path(self):
        for page in self.PAGES:
            with self.subTest(page=page):
                text = read(os.path.join(BUILD, "man", page))
                self.assertIsNone(re.search(r"@[A-Z_]+@", text))
                self.assertIn(SPEAKER, text)

    def test_each_option_of_the_usage_is_in_its_page(self):
        for program in ("tonwick", "tonwick-speaker"):
            usage = subprocess.run([os.path.join(BUILD, program), "--help"], capture_output=True,
                                   text=True, timeout=20).stdout
            page = read(os.path.join(BUILD, "man", program + ".1")).replace("\\-", "-")
            for option in sorted(set(re.findall(r"--[a-z-]+", usage))):
                with self.subTest(program=program, option=option):
                    self.assertIn(".B " + option, page)


# ---- an installed tree, moved -------------------------------------------------


class Relocation(TempCase):
    def test_an_installed_tree_runs_wherever_it_is_copied(self):
        first = self.folder("first")
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", first], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(files_under(first), INSTALLED)
        # The first tree stays, so that the copy shows which one it uses.
        moved = os.path.join(self.temp, "elsewhere", "moved")
        shutil.copytree(first, moved, symlinks=True)
        linked = os.path.join(self.folder("links"), "tonwick")
        os.symlink(os.path.join(moved, "bin", "tonwick"), linked)
        speaker = os.path.join(moved, "libexec", "tonwick", "tonwick-speaker")
        for how, tonwick in (("the copy", os.path.join(moved, "bin", "tonwick")),
                             ("a symlink to the copy", linked)):
            with self.subTest(how=how):
                self.play_and_stop(tonwick, speaker)

    def test_without_the_service_anywhere_tonwick_says_so_before_its_title(self):
        if os.path.exists(SPEAKER):
            self.skipTest(SPEAKER + " is installed on this machine")
        alone = os.path.join(self.folder("alone"), "tonwick")
        shutil.copy2(os.path.join(BUILD, "tonwick"), alone)
        pane = self.pane(alone)
        self.assertEqual(pane.status(), 1)
        self.assertIn("tonwick-speaker", pane.file("stderr"))
        self.assertEqual(len(pane.file("stderr").splitlines()), 1, pane.file("stderr"))
        self.assertEqual(pane.screen(), [""] * 25)


# ---- the Debian package -------------------------------------------------------


def debian_architecture():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


class Package(TempCase):
    def test_the_package_builds_passes_lintian_and_runs_unpacked(self):
        tree = os.path.join(self.temp, "tonwick-%s" % VERSION)
        copy_source_tree(tree)
        env = dict(os.environ)
        env["DEB_BUILD_OPTIONS"] = "parallel=%d" % len(os.sched_getaffinity(0))
        build = subprocess.run(["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=tree, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               timeout=900)
        self.assertEqual(build.returncode, 0, build.stdout[-6000:])
        arch = debian_architecture()
        deb = os.path.join(self.temp, f"tonwick_{VERSION}_{arch}.deb")
        changes = os.path.join(self.temp, f"tonwick_{VERSION}_{arch}.changes")

        lintian = subprocess.run(["lintian", "--fail-on", "error,warning", "--info", "--pedantic",
                                  "--display-experimental", "--show-overrides", changes],
                                 capture_output=True, text=True, timeout=600)
        print("lintian's output:\n" + (lintian.stdout or "(nothing)\n"), flush=True)
        tags = [line for line in lintian.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(tags, [])
        self.assertEqual(lintian.returncode, 0, lintian.stdout + lintian.stderr)

        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                                 check=True).stdout
        print("the package's files:\n" + listing, flush=True)
        files = {line.split(None, 5)[5].lstrip(".") for line in listing.splitlines()
                 if not line.startswith("d")}
        expected = {
            "/usr/bin/tonwick",
            "/usr/libexec/tonwick/tonwick-speaker",
            "/usr/libexec/tonwick/tonwick-speaker-service",
            "/usr/libexec/tonwick/tonwick-speaker-sdl.so",
            "/usr/share/man/man1/tonwick.1.gz",
            "/usr/share/man/man1/tonwick-speaker.1.gz",
            "/usr/share/doc/tonwick/README.md.gz",
            "/usr/share/doc/tonwick/changelog.gz",
            "/usr/share/doc/tonwick/copyright",
        }
        if arch in ("amd64", "i386"):
            expected.add("/usr/share/tonwick/dos/TONWICK.COM")
        self.assertEqual(files, expected)

        unpacked = self.folder("unpacked")
        subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
        self.play_and_stop(os.path.join(unpacked, "usr", "bin", "tonwick"),
                           os.path.join(unpacked, "usr", "libexec", "tonwick", "tonwick-speaker"))
        if arch in ("amd64", "i386"):
            com = os.path.join(unpacked, "usr", "share", "tonwick", "dos", "TONWICK.COM")
            self.assertGreater(os.path.getsize(com), 0)


# ---- the scripts ----------------------------------------------------------------

# Stand-ins for the tools that ensure_packages runs. dpkg-query reports the
# packages listed in $FAKE/missing as not installed; apt-get records each
# call with the DEBIAN_FRONTEND it sees, prints a lot, and fails when
# $FAKE/apt-fails exists; sudo starts its command with a fresh environment
# and only the VAR=value words given before it, as sudo's env_reset does,
# and refuses when $FAKE/sudo-refuses exists.
FAKE_DPKG_QUERY = r"""#!/bin/bash
package=${@: -1}
if grep -qx -- "$package" "$FAKE/missing"; then
    echo "dpkg-query: no packages found matching $package" >&2
    exit 1
fi
printf 'install ok installed'
"""
FAKE_APT_GET = r"""#!/bin/bash
echo "DEBIAN_FRONTEND=${DEBIAN_FRONTEND-} $*" >> "$FAKE/apt-calls"
for i in $(seq 300); do echo "Unpacking something ($i) ..."; done
if [ -e "$FAKE/apt-fails" ] && [ "$1" = install ]; then
    echo "E: Unable to locate package ${@: -1}"
    exit 100
fi
"""
FAKE_SUDO = r"""#!/bin/bash
echo "$*" >> "$FAKE/sudo-calls"
[ -e "$FAKE/sudo-refuses" ] && { echo "Sorry, try again." >&2; exit 1; }
[ "$1" = -v ] && exit 0
keep=("PATH=$PATH" "FAKE=$FAKE")
while [[ $1 == *=* ]]; do keep+=("$1"); shift; done
exec env -i "${keep[@]}" "$@"
"""
# What ensure_packages may run besides the stand-ins. PATH holds only these,
# so that no real sudo, apt-get or dpkg-query is reachable.
TOOLS = ("bash", "env", "grep", "id", "mktemp", "rm", "sed", "seq", "tail", "cat")


class Scripts(unittest.TestCase):
    """ensure_packages from scripts/packages.sh, with stand-ins for dpkg-query,
    apt-get and sudo, as root and (through setpriv) as a user who is not."""

    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="tonwick-scripts-")
        self.addCleanup(shutil.rmtree, self.temp, True)
        os.chmod(self.temp, 0o755)
        shutil.copy2(os.path.join(SOURCE, "scripts", "packages.sh"), self.temp)
        self.fake = os.path.join(self.temp, "fake")
        self.tmp = os.path.join(self.temp, "tmp")
        os.makedirs(self.fake)
        os.makedirs(self.tmp)
        self.bin = os.path.join(self.temp, "bin")
        os.makedirs(self.bin)
        for tool in TOOLS:
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
        self.add_tool("dpkg-query", FAKE_DPKG_QUERY)
        self.add_tool("apt-get", FAKE_APT_GET)
        for name in ("missing", "apt-calls", "sudo-calls"):
            open(os.path.join(self.fake, name), "w").close()
        if os.geteuid() == 0:
            for folder in (self.fake, self.tmp):
                for path in [folder] + [os.path.join(folder, n) for n in os.listdir(folder)]:
                    os.chown(path, NOBODY, NOBODY)

    def add_tool(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def fake_file(self, name, text=""):
        path = os.path.join(self.fake, name)
        with open(path, "w") as f:
            f.write(text)
        if os.geteuid() == 0:
            os.chown(path, NOBODY, NOBODY)

    def ensure(self, packages, missing, as_root):
        self.fake_file("missing", "".join(p + "\n" for p in missing))
        command = [os.path.join(self.bin, "bash"), "-c",
                   '. "$1"/packages.sh; shift; ensure_packages "$@"', "ensure", self.temp,
                   *packages]
        if not as_root:
            if os.geteuid() == 0:
                command = [shutil.which("setpriv"), "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                           "--clear-groups", *command]
        elif os.geteuid() != 0:
            self.skipTest("the root case needs root")
        env = {"PATH": self.bin, "FAKE": self.fake, "TMPDIR": self.tmp, "LC_ALL": "C.UTF-8"}
        return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60,
                              cwd=self.temp)

    def calls(self, name):
        return read(os.path.join(self.fake, name)).splitlines()

    def test_nothing_missing_runs_nothing_and_says_nothing(self):
        for as_root in (True, False):
            with self.subTest(as_root=as_root):
                r = self.ensure(["g++", "cmake"], [], as_root)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(self.calls("apt-calls"), [])

    def test_not_root_and_no_sudo_says_what_to_run_as_root(self):
        r = self.ensure(["g++", "tmux", "cmake", "xvfb"], ["tmux", "xvfb"], as_root=False)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertIn("tmux xvfb", r.stderr.splitlines()[0])
        self.assertIn("apt-get install -y --no-install-recommends tmux xvfb", r.stderr)
        self.assertIn("no sudo", r.stderr)
        self.assertEqual(self.calls("apt-calls"), [])

    def test_apt_is_told_it_is_not_interactive_and_shows_one_line(self):
        self.add_tool("sudo", FAKE_SUDO)
        cases = [
            # as root, sudo calls, the progress line
            (True, [], "Installing 1 package… done\n", ["tmux"]),
            (False, ["-v", "DEBIAN_FRONTEND=noninteractive apt-get update",
                     "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "
                     "tmux xvfb"],
             "Installing 2 packages… done\n", ["tmux", "xvfb"]),
        ]
        for as_root, sudo_calls, progress, missing in cases:
            with self.subTest(as_root=as_root):
                self.fake_file("apt-calls")
                self.fake_file("sudo-calls")
                r = self.ensure(["g++", "tmux", "xvfb"], missing, as_root)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, progress, ""))
                self.assertEqual(self.calls("apt-calls"), [
                    "DEBIAN_FRONTEND=noninteractive update",
                    "DEBIAN_FRONTEND=noninteractive install -y --no-install-recommends "
                    + " ".join(missing)])
                self.assertEqual(self.calls("sudo-calls"), sudo_calls)
                self.assertEqual(os.listdir(self.tmp), [], "the log of a good run stays")

    def test_a_failed_install_shows_the_end_of_the_log(self):
        self.add_tool("sudo", FAKE_SUDO)
        self.fake_file("apt-fails")
        r = self.ensure(["tmux"], ["tmux"], as_root=False)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "Installing 1 package… failed\n")
        self.assertIn("E: Unable to locate package tmux", r.stderr)
        self.assertLess(len(r.stderr.splitlines()), 30, "more than the log's end")
        logs = os.listdir(self.tmp)
        self.assertEqual(len(logs), 1)
        self.assertIn(os.path.join(self.tmp, logs[0]), r.stderr)
        self.assertIn("Unpacking something (300)", read(os.path.join(self.tmp, logs[0])))

    def test_sudo_that_refuses_says_what_to_run_as_root(self):
        self.add_tool("sudo", FAKE_SUDO)
        self.fake_file("sudo-refuses")
        r = self.ensure(["tmux"], ["tmux"], as_root=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("apt-get install -y --no-install-recommends tmux", r.stderr)
        self.assertEqual(self.calls("apt-calls"), [])


# A project whose tests pass, fail or skip (status 77) as named.
COUNTS_PROJECT = """cmake_minimum_required(VERSION 3.25)
project(counts NONE)
enable_testing()
"""


class Counts(unittest.TestCase):
    """The count line of scripts/test, from scripts/suite.sh on real ctest
    runs."""

    def run_suites(self, *suites):
        temp = tempfile.mkdtemp(prefix="tonwick-counts-")
        self.addCleanup(shutil.rmtree, temp, True)
        runs = []
        for number, outcomes in enumerate(suites):
            source = os.path.join(temp, "source%d" % number)
            build = os.path.join(temp, "build%d" % number)
            os.makedirs(source)
            with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
                f.write(COUNTS_PROJECT)
                for index, outcome in enumerate(outcomes):
                    code = {"pass": 0, "fail": 1, "skip": 77}[outcome]
                    f.write(f'add_test(NAME {outcome}{index} COMMAND sh -c "exit {code}")\n')
                    f.write(f"set_tests_properties({outcome}{index} PROPERTIES "
                            "SKIP_RETURN_CODE 77)\n")
            subprocess.run(["cmake", "-S", source, "-B", build], capture_output=True, check=True,
                           timeout=120)
            runs.append('suite "suite %d" --test-dir %s' % (number, shlex.quote(build)))
        script = '. "$1"; %s; count_line; exit $status' % "; ".join(runs)
        return subprocess.run(["bash", "-c", script, "counts",
                               os.path.join(SOURCE, "scripts", "suite.sh")],
                              capture_output=True, text=True, timeout=300)

    def test_the_count_line(self):
        cases = [
            ((["pass", "fail", "skip", "pass"],), "2 passed, 1 failed, 1 skipped", 1),
            ((["pass", "skip"], ["skip", "pass", "pass"]), "3 passed, 0 failed, 2 skipped", 0),
            ((["pass"], []), "1 passed, 0 failed, 0 skipped", 1),
        ]
        for suites, line, status in cases:
            with self.subTest(suites=suites):
                r = self.run_suites(*suites)
                self.assertEqual(r.stdout.splitlines()[-1], "all suites: " + line, r.stdout)
                self.assertEqual(r.returncode, status, r.stdout)
                if [] in suites:
                    self.assertIn("suite 1: no tests ran", r.stdout)


# Runs only the first two tests of a suite: what is under test is that the
# scripts' build trees have their tests, not the tests themselves (which
# would also run this test again).
CTEST_FIRST_TWO = """#!/bin/sh
exec %s "$@" -I 1,2
"""


class FreshCopy(TempCase):
    """scripts/run and scripts/test in a fresh copy of the tree, one after
    the other and twice over, with every package installed already."""

    def test_either_script_first_and_again(self):
        tree = os.path.join(self.temp, "tonwick")
        copy_source_tree(tree)
        missing = subprocess.run(["bash", "-c", '. scripts/packages.sh; missing_packages '
                                  '$TEST_PACKAGES'], cwd=tree, capture_output=True, text=True)
        if missing.stdout.strip():
            self.skipTest("packages missing: " + " ".join(missing.stdout.split()))
        wrapper = self.folder("bin")
        with open(os.path.join(wrapper, "ctest"), "w") as f:
            f.write(CTEST_FIRST_TWO % shlex.quote(shutil.which("ctest")))
        os.chmod(os.path.join(wrapper, "ctest"), 0o755)
        env = dict(self.speaker.env)
        env["PATH"] = wrapper + os.pathsep + env["PATH"]
        for round in (1, 2):
            with self.subTest(round=round, script="run"):
                pane = self.pane(os.path.join(tree, "scripts", "run"), env)
                # Building comes first; the screen is the title alone.
                pane.wait_for_title(timeout=600)
                pane.send_keys("x")
                pane.send_keys("Escape")
                self.assertEqual(pane.status(), 0, pane.file("stderr"))
                self.assertEqual(pane.file("stdout") + pane.file("stderr"), "")
                pane.kill()
            with self.subTest(round=round, script="test"):
                r = subprocess.run([os.path.join(tree, "scripts", "test"), "default"], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, timeout=1200)
                self.assertEqual(r.returncode, 0, r.stdout[-4000:])
                self.assertNotIn("no tests ran", r.stdout)
                self.assertEqual(r.stdout.splitlines()[-1],
                                 "all suites: 2 passed, 0 failed, 0 skipped", r.stdout[-4000:])


def main():
    global BUILD, SOURCE, VERSION, SPEAKER
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--speaker", required=True)
    parser.add_argument("group")
    args = parser.parse_args()
    BUILD = os.path.abspath(args.build)
    SOURCE = os.path.abspath(args.source)
    VERSION = args.version
    SPEAKER = args.speaker
    group = find_group(sys.modules[__name__], args.group)
    if group is None:
        parser.error("no such group: " + args.group)
    needs = {
        Options: [], ManPages: ["groff"], Relocation: ["tmux", "cmake"],
        Package: ["tmux", "dpkg-buildpackage", "lintian", "dpkg-deb"], Scripts: ["setpriv"],
        Counts: ["ctest", "cmake"], FreshCopy: ["tmux"],
    }[group]
    absent = [tool for tool in needs if shutil.which(tool) is None]
    if absent:
        print("not installed: %s: skipped" % " ".join(absent))
        return SKIP
    return run_group(group)


if __name__ == "__main__":
    sys.exit(main())
