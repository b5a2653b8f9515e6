# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""What the checks of what is shipped share: tables of checks and their
failures, the skip that CTest reports, the package step run as CMake runs
it, and a package as the archivers that users have unpack it."""

import functools
import importlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The release program, for the tests that need to read one of its records
# in order to check something else.
sys.path.insert(0, str(ROOT))
from release import in_c_locale, root  # noqa: E402 (found by the line above)

SKIPPED = 77  # the exit status that CTest reports as a skipped test
SIGN_VARIABLES = [*root.SECRET_FILES, *root.SECRET_VALUES]


class Failures(list):
    """What a check found wrong, in words."""

    def expect(self, ok, what):
        if not ok:
            self.append(what)
        return bool(ok)


def run_table(table, subject):
    """Each row (what, check) of a table on `subject`: its failures, named."""
    return [f"{what}: {failure}" for what, check in table for failure in check(subject)]


def conclude(failures):
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


def skip(why):
    print(f"skipped: {why}")
    sys.exit(SKIPPED)


def require_module(name, package):
    """The Python module `name`, or a skip that names the Debian package
    that holds it: the check cannot run here, and does not pass."""
    try:
        return importlib.import_module(name)
    except ImportError:
        skip(f"needs the Python module {name}: Debian's {package} (scripts/install-deps "
             "installs it)")


def require_git_history():
    """Skip where the tree has no git history."""
    if (ROOT / "COMMIT").exists():
        skip("this tree was unpacked from a source archive and has no git history")


def require_root():
    if os.geteuid() != 0 or not shutil.which("mmdebstrap"):
        skip("this needs root and mmdebstrap, to make a Debian root")


def stdout_of(*command, env=None, **options):
    """What a command that must succeed writes to its standard output, in
    the words of the C locale, whatever the language of whoever runs the
    tests."""
    return subprocess.run([str(word) for word in command], check=True, stdout=subprocess.PIPE,
                          text=True, env=in_c_locale(env), **options).stdout


def os_release():
    """/etc/os-release's fields (ID, VERSION_CODENAME, PRETTY_NAME, ...),
    read as the shell reads them."""
    said = stdout_of("sh", "-c", ". /etc/os-release && printf '%s\\n' \"$ID\" "
                     "\"$VERSION_CODENAME\" \"$PRETTY_NAME\"")
    return dict(zip(("ID", "VERSION_CODENAME", "PRETTY_NAME"), said.split("\n")))


def glibc_failures(binary):
    """Where the program `binary` needs a newer glibc than README promises
    that the native package runs with ("glibc X.Y or later")."""
    found = re.search(r"glibc\s+(\d+)\.(\d+)\s+or\s+later", (ROOT / "README.md").read_text())
    if not found:
        return ["README.md promises no glibc version (\"glibc X.Y or later\")"]
    promised = int(found[1]), int(found[2])
    versions = re.findall(r"Name: GLIBC_(\d+)\.(\d+)", stdout_of("readelf", "--version-info",
                                                                 "--wide", binary))
    newest = max((tuple(map(int, v)) for v in versions), default=(0, 0))
    if newest > promised:
        return [f"{binary} needs glibc {newest[0]}.{newest[1]}, and README promises "
                f"{promised[0]}.{promised[1]}"]
    return []


def dpkg_lists():
    """{file name: [(path, package)]} of every file that dpkg's database
    lists as installed by a package (/var/lib/dpkg/info/PACKAGE.list)."""
    found = {}
    for listing in Path("/var/lib/dpkg/info").glob("*.list"):
        for line in listing.read_text(errors="replace").splitlines():
            found.setdefault(os.path.basename(line), []).append((line, listing.stem))
    return found


DPKG_LISTS = functools.cache(dpkg_lists)


def dpkg_holder(path):
    """The installed package whose list of files, in dpkg's database, holds
    the file at path: the file itself, by device and inode, under whatever
    name the package installed it."""
    for listed, package in DPKG_LISTS().get(os.path.basename(os.path.realpath(path)), []) + \
            DPKG_LISTS().get(os.path.basename(path), []):
        if os.path.isfile(listed) and os.path.samefile(listed, path):
            return package
    return None


def git(*args, cwd=None):
    return stdout_of("git", "-C", cwd or ROOT, *args).strip()


def clone_of_tree(target):
    """A clone of this tree at `target` whose HEAD holds the tree as it is,
    what no commit holds yet included (in a commit of the clone's own), so
    that what a test makes of a commit is made of the tree under test."""
    target = Path(target)
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", str(ROOT), str(target)], check=True)
    for name in filter(None, stdout_of("git", "-C", target, "ls-files", "-z").split("\0")):
        (target / name).unlink()
    for name in filter(None, stdout_of("git", "-C", ROOT, "ls-files", "-z", "--cached",
                                       "--others", "--exclude-standard").split("\0")):
        if os.path.lexists(ROOT / name):  # not one removed from the tree
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, target / name, follow_symlinks=False)
    git("add", "--all", cwd=target)
    if git("status", "--porcelain", cwd=target):
        when = f"@{git('log', '-1', '--format=%ct', cwd=target)}"
        subprocess.run(["git", "-C", str(target), "-c", "user.name=Vennocast tests",
                        "-c", "user.email=tests@vennocast.invalid", "commit", "-q",
                        "-m", "The tree under test, as it is"], check=True,
                       env=dict(os.environ, GIT_AUTHOR_DATE=when, GIT_COMMITTER_DATE=when))
    return target


def packager_env(extra=None):
    """This process's environment with nothing in it that changes what the
    package step makes (no signing variables, no SOURCE_DATE_EPOCH), and
    `extra` on top."""
    env = {name: value for name, value in os.environ.items()
           if name not in SIGN_VARIABLES + ["SOURCE_DATE_EPOCH"]}
    env.update(extra or {})
    return env


def release_program(*args, env=None, trace=None, **options):
    """`python3 -m release ARGS` of this tree (under strace, which writes
    every command line that it starts to `trace`, where given); its exit
    status and output."""
    command = [sys.executable, "-P", "-m", "release", *map(str, args)]
    if trace:
        command = strace(trace) + command
    result = subprocess.run(command, env=dict(env or packager_env(), PYTHONPATH=str(ROOT)),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)
    return result.returncode, result.stdout.decode(errors="replace")


def strace(trace):
    return ["strace", "--follow-forks", "--quiet=all", "--string-limit=1000000",
            "--trace=execve", "--signal=none", f"--output={trace}"]


def package_step(build, env=None, trace=None, path_first=None):
    """The package target of the build folder, with `env` on top of
    packager_env(); under strace, where `trace` is given; with the folder
    `path_first` first on PATH.  Its exit status and output."""
    env = packager_env(dict(env or {}, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1"))
    if path_first:
        env["PATH"] = f"{path_first}{os.pathsep}{env['PATH']}"
    command = ["cmake", "--build", str(build), "--target", "package"]
    if trace:
        command = strace(trace) + command
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return result.returncode, result.stdout.decode(errors="replace")


class Entry:
    """A member of a package as a user has it once it is unpacked: its
    bytes (None for a folder), Unix mode, time stamp and whether it is a
    symbolic link."""

    def __init__(self, data, mode, mtime, link=False):
        self.data, self.mode, self.mtime, self.link = data, mode, mtime, link

    def __eq__(self, other):
        return vars(self) == vars(other)


def unpacked(package):
    """{name: Entry} of a zip or tar.gz, as Info-ZIP's unzip or GNU tar
    unpack it (a zip's times read as UTC, as the package step writes them)."""
    with tempfile.TemporaryDirectory(prefix="vennocast-unpacked-") as folder:
        if str(package).endswith(".zip"):
            command = ["unzip", "-q", str(package), "-d", folder]
        else:
            command = ["tar", "-xzf", str(package), "-C", folder, "--no-same-owner"]
        subprocess.run(command, check=True, env=dict(os.environ, TZ="UTC"),
                       preexec_fn=lambda: os.umask(0))
        entries = {}
        for path in sorted(Path(folder).rglob("*")):
            status = path.lstat()
            entries[str(path.relative_to(folder))] = Entry(
                path.read_bytes() if stat.S_ISREG(status.st_mode) else None,
                stat.S_IMODE(status.st_mode), int(status.st_mtime), stat.S_ISLNK(status.st_mode))
        return entries


def same_text(one, other):
    """Whether two texts are the same, line ends aside."""
    return one.replace(b"\r\n", b"\n") == other.replace(b"\r\n", b"\n")


def mounts_under(folder):
    return [line.split()[1] for line in Path("/proc/self/mounts").read_text().splitlines()
            if line.split()[1].startswith(f"{folder}/")]


def left_behind(scratch):
    """What a script left: files in its scratch folder, mounts under it."""
    return sorted(path.name for path in Path(scratch).iterdir()) + mounts_under(scratch)
