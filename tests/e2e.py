#!/usr/bin/env python3
"""End-to-end cases for the launcher, run against one build.

Each case lays out a scratch directory (run.bat's bytes, or none), runs the
launcher there, and compares every byte of its standard output, its exit
status and what the command did to the directory.  The native build runs
directly; the Windows builds run under Wine (--emulator), against the real
msvcrt.dll and cmd.exe, so their lines end in CR LF.

  e2e.py list [--set full|smoke]            names of the cases, one a line
  e2e.py run --exe EXE [--emulator W] CASE  run one case
  e2e.py wine-prefix --emulator W           make the shared Wine prefix once
"""

import argparse
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WINEPREFIX = Path(os.environ.get("VENNOCAST_WINEPREFIX", ROOT / "build" / "wineprefix"))
BANNER = b"Vennocast"
NOT_FOUND = b"run.bat not found."
EMPTY = b"Command is empty."


class Per:
    """A value that differs between the POSIX and the Windows builds."""

    def __init__(self, posix, windows):
        self.posix, self.windows = posix, windows


def pick(value, windows):
    if isinstance(value, Per):
        return value.windows if windows else value.posix
    return value


class Case:
    def __init__(self, name, runbat, out, *, args=(), smoke=False, quiet=True,
                 absent=(), present=(), stdout_to_file=False, layout=None):
        self.name = name
        self.runbat = runbat          # bytes of run.bat, or None for no file
        self.out = out                # expected stdout, one item a line
        self.args = list(args)        # the launcher's own arguments
        self.smoke = smoke            # also run on the slow 32-bit build
        self.quiet = quiet            # nothing at all on stderr
        self.absent = absent          # files the command must not leave
        self.present = present        # files the command must leave
        self.stdout_to_file = stdout_to_file
        self.layout = layout          # extra setup: layout(dir, exe) -> exe


def exe_in_bin_with_runbat(work, exe):
    """The launcher in its own folder beside a run.bat of its own."""
    bin_dir = work / "bin"
    bin_dir.mkdir()
    (bin_dir / "run.bat").write_bytes(b"echo wrong run.bat\n")
    copy = bin_dir / exe.name
    shutil.copy2(exe, copy)
    return copy


CASES = [
    Case("missing-file", None, [BANNER, NOT_FOUND, EMPTY], smoke=True),
    Case("empty-file", b"", [BANNER, EMPTY]),
    Case("empty-first-line", b"\necho second\necho ran> ran.txt\n", [BANNER, EMPTY],
         absent=["ran.txt"]),
    Case("empty-first-line-crlf", b"\r\necho second\r\necho ran> ran.txt\r\n", [BANNER, EMPTY],
         absent=["ran.txt"]),
    Case("crlf", b"echo hi\r\necho second\r\n", [BANNER, b"echo hi", b"hi"], smoke=True),
    Case("lf-only", b"echo hi\necho second\n", [BANNER, b"echo hi", b"hi"]),
    Case("no-line-end", b"echo whole file", [BANNER, b"echo whole file", b"whole file"]),
    # Only the CR right before the first LF belongs to the line end.
    Case("cr-cr-lf", b"echo hi\r\r\n",
         [BANNER, b"echo hi\r", b"hi\r"]),
    Case("cr-at-end-of-file", b"echo hi\r",
         [BANNER, b"echo hi\r", b"hi\r"]),
    Case("cr-inside-line", b"echo a\rb\r\n",
         [BANNER, b"echo a\rb", b"a\rb"]),
    Case("blanks-only", b"   \n", [BANNER, b"   "], quiet=Per(True, False)),
    Case("blanks-kept", b"  echo hi  \r\n",
         [BANNER, b"  echo hi  ", Per(b"hi", b"hi  ")]),
    Case("later-lines-never-run", b"echo first\necho ran> ran.txt\n",
         [BANNER, b"echo first", b"first"], absent=["ran.txt"]),
    Case("command-writes-file", b"echo ran> ran.txt\n", [BANNER, b"echo ran> ran.txt"],
         present=["ran.txt"]),
    Case("failing-command", b"exit 7\n", [BANNER, b"exit 7"]),
    Case("unknown-command", b"vennocast-no-such-command\n",
         [BANNER, b"vennocast-no-such-command"], quiet=False),
    Case("arguments-ignored", b"echo hi\n", [BANNER, b"echo hi", b"hi"],
         args=["--help", "-x", "other.bat", ""]),
    Case("missing-file-arguments-ignored", None, [BANNER, NOT_FOUND, EMPTY],
         args=["run.bat"]),
    # run.bat is looked up in the working directory, never beside the exe.
    Case("working-directory-not-exe-directory", b"echo right run.bat\n",
         [BANNER, b"echo right run.bat", b"right run.bat"], layout=exe_in_bin_with_runbat),
    Case("exe-directory-ignored", None, [BANNER, NOT_FOUND, EMPTY],
         layout=exe_in_bin_with_runbat),
    # The file is closed before the command runs (Windows refuses to delete
    # an open file).
    Case("command-deletes-run-bat", Per(b"rm run.bat\n", b"del run.bat\n"),
         [BANNER, Per(b"rm run.bat", b"del run.bat")], absent=["run.bat"], smoke=True),
    # The launcher's lines are flushed before the command writes its own.
    Case("output-order-to-file", b"echo after\n", [BANNER, b"echo after", b"after"],
         stdout_to_file=True),
    # A quoted program with quoted arguments runs as written.
    Case("quoted-program-and-argument",
         Per(b'"sh" -c "echo x y"\n', b'"cmd.exe" /c "echo x y"\n'),
         [BANNER, Per(b'"sh" -c "echo x y"', b'"cmd.exe" /c "echo x y"'), b"x y"]),
]


def run_case(case, exe, emulator, windows):
    nl = b"\r\n" if windows else b"\n"
    expected = b"".join(pick(line, windows) + nl for line in case.out)
    env = dict(os.environ, WINEPREFIX=str(WINEPREFIX), WINEDEBUG="-all")
    with tempfile.TemporaryDirectory(prefix="vennocast-e2e-") as tmp:
        work = Path(tmp)
        if case.layout:
            exe = case.layout(work, exe)
        runbat = pick(case.runbat, windows)
        if runbat is not None:
            (work / "run.bat").write_bytes(runbat)
        command = emulator + [str(exe)] + case.args
        with tempfile.TemporaryFile() as out_file:
            proc = subprocess.run(
                command, cwd=work, env=env, stdin=subprocess.DEVNULL,
                stdout=out_file if case.stdout_to_file else subprocess.PIPE,
                stderr=subprocess.PIPE, timeout=900, check=False)
            out_file.seek(0)
            stdout = out_file.read() if case.stdout_to_file else proc.stdout
        failures = []
        if proc.returncode != 0:
            failures.append(f"exit status {proc.returncode}, expected 0")
        if stdout != expected:
            failures.append(f"stdout\n  got:      {stdout!r}\n  expected: {expected!r}")
        if pick(case.quiet, windows) and proc.stderr:
            failures.append(f"stderr not empty: {proc.stderr!r}")
        for name in case.absent:
            if (work / name).exists():
                failures.append(f"{name} exists, expected it gone or never made")
        for name in case.present:
            if not (work / name).exists():
                failures.append(f"{name} missing, expected the command to make it")
    return failures


def require_emulator(emulator):
    if emulator and not os.access(emulator[0], os.X_OK):
        sys.exit(f"{emulator[0]} not found: the Windows builds are tested under Wine. "
                 "Install Debian's wine, wine64 and wine32:i386 (scripts/install-deps does).")


def make_wine_prefix(emulator):
    """Make the Wine prefix that both Windows builds share, once.

    Builds tested side by side may ask at the same time: a lock serialises them."""
    require_emulator(emulator)
    wine64 = Path(emulator[0]).with_name("wine64")
    wineserver = Path(emulator[0]).with_name("wineserver")
    ready = WINEPREFIX / ".vennocast-ready"
    WINEPREFIX.parent.mkdir(parents=True, exist_ok=True)
    with open(WINEPREFIX.parent / "wineprefix.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if ready.exists():
            return
        shutil.rmtree(WINEPREFIX, ignore_errors=True)
        env = dict(os.environ, WINEPREFIX=str(WINEPREFIX), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        subprocess.run([str(wine64), "wineboot", "--init"], env=env, check=True,
                       stdin=subprocess.DEVNULL, timeout=900)
        subprocess.run([str(wineserver), "--wait"], env=env, check=True, timeout=900)
        ready.touch()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    lister = sub.add_parser("list")
    lister.add_argument("--set", choices=["full", "smoke"], default="full")
    runner = sub.add_parser("run")
    runner.add_argument("--exe", type=Path, required=True)
    runner.add_argument("--emulator", default="")
    runner.add_argument("case")
    prefix = sub.add_parser("wine-prefix")
    prefix.add_argument("--emulator", required=True)
    opts = parser.parse_args()

    if opts.action == "list":
        for case in CASES:
            if opts.set == "full" or case.smoke:
                print(case.name)
        return
    emulator = [opts.emulator] if opts.emulator else []
    if opts.action == "wine-prefix":
        make_wine_prefix(emulator)
        return
    require_emulator(emulator)
    case = next((c for c in CASES if c.name == opts.case), None)
    if case is None:
        sys.exit(f"no case named {opts.case!r}")
    failures = run_case(case, opts.exe.resolve(), emulator, windows=bool(emulator))
    for failure in failures:
        print(f"{case.name}: {failure}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
