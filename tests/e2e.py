#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""End-to-end cases for the launcher, run against one build.

Each case lays out a scratch directory (run.bat's bytes, or none), runs the
launcher there, and compares every byte of its standard output, its exit
status and what the command did to the directory.  The native build runs
directly; the Windows builds run under Wine (--emulator), against the real
msvcrt.dll and cmd.exe, so their lines end in CR LF.  Console cases run the
launcher on a pseudo-terminal, where Wine gives it a real Windows console,
and compare the screen that a terminal emulator draws from it.

  e2e.py list --build B                       names of B's cases, one a line
  e2e.py run --exe EXE [--emulator W] CASE    run one case
  e2e.py property --exe EXE [--emulator W] --seed N --count K
                                              random first lines against the rule
  e2e.py wine-prefix --emulator W             make the shared Wine prefix once, and
                                              start its Wine server for the tests
  e2e.py wine-stop --emulator W               stop that server
"""

import argparse
import errno
import fcntl
import os
import pty
import random
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WINEPREFIX = ROOT / "build" / "wineprefix"
# Debian's Wine loader is a plain executable at 0x7d000000, and the kernel
# puts its heap at random up to 1 GiB above it.  About one start in a few
# thousand the heap covers 0x7ffe0000, where Wine maps its shared user data,
# and Wine gives up at once with status 1 ("failed to map the shared user
# data: c0000018", an err: line that WINEDEBUG=-all hides).  Without address
# randomization the heap starts right after the loader, every time.
FIXED_LAYOUT = ["setarch", "--addr-no-randomize"]
BANNER = b"Vennocast"
NOT_FOUND = b"run.bat not found."
EMPTY = b"Command is empty."
NO_MEMORY = b"Not enough memory to run the command."
# The builds that the table runs on, as `list --build` names them.
NATIVE, NATIVE_ASAN = "native", "native-asan"
WINDOWS_X64, WINDOWS_X86 = "windows-x64", "windows-x86"
POSIX, WINDOWS = (NATIVE, NATIVE_ASAN), (WINDOWS_X64, WINDOWS_X86)
BUILDS = POSIX + WINDOWS
MIB = 1024 * 1024


class Per:
    """A value that differs between the POSIX and the Windows builds."""

    def __init__(self, posix, windows):
        self.posix, self.windows = posix, windows


class Big:
    """Bytes too many to hold in memory at will, written and compared a
    block at a time: `start`, then `fill` up to `size` bytes, then `end`."""

    def __init__(self, start, fill, size, end=b""):
        self.start, self.fill, self.size, self.end = start, fill, size, end

    def blocks(self):
        yield self.start
        block = self.fill * (MIB // len(self.fill))
        for offset in range(len(self.start), self.size, len(block)):
            yield block[:self.size - offset]
        yield self.end


def pick(value, windows):
    return (value.windows if windows else value.posix) if isinstance(value, Per) else value


def blocks(parts):
    """The bytes of `parts` (bytes or Big), a block at a time."""
    for part in parts:
        yield from part.blocks() if isinstance(part, Big) else [part]


class Case:
    def __init__(self, name, runbat, out, *, args=(), quiet=True, absent=(),
                 present=(), stdout="pipe", layout=None, check=None, only=BUILDS,
                 prefix=False, during=None, locale=None, memory_limit=None,
                 time_limit=None, peak_memory=None):
        self.name = name
        self.runbat = runbat          # bytes (or Big) of run.bat, or None for no file
        self.out = out                # expected stdout: lines, bytes or Big (text on a console)
        self.args = list(args)        # the launcher's own arguments
        self.quiet = quiet            # nothing at all on stderr
        self.absent = absent          # files the command must not leave
        self.present = present        # files the command must leave
        self.stdout = stdout          # pipe, file, closed, full (/dev/full), gone or console
        self.layout = layout          # extra setup: layout(dir, exe) -> exe
        self.check = check            # extra check: check(dir) -> failures
        self.only = only              # the builds it runs on
        self.prefix = prefix          # stdout need only start with `out`
        self.during = during          # run beside the launcher (see start_during)
        self.locale = locale          # LC_ALL, which sets Wine's ANSI code page
        self.memory_limit = memory_limit  # the launcher's address space, in bytes
        self.time_limit = time_limit  # seconds the launcher may take; then it is killed
        self.peak_memory = peak_memory  # bytes its resident set may reach


def exe_in_bin_with_runbat(work, exe):
    """The launcher in its own folder beside a run.bat of its own."""
    bin_dir = work / "bin"
    bin_dir.mkdir()
    (bin_dir / "run.bat").write_bytes(b"echo wrong run.bat\n")
    copy = bin_dir / exe.name
    shutil.copy2(exe, copy)
    return copy


def as_user(user):
    """The prefix that runs a command as `user` (None: as this process's user)."""
    return ["setpriv", f"--reuid={user}", "--regid=nogroup", "--clear-groups"] if user else []


def runbat_directory(work, exe):
    (work / "run.bat").mkdir()
    return exe


def runbat_dangling_link(work, exe):
    (work / "run.bat").symlink_to(work / "no-such-file")
    return exe


def runbat_unreadable(work, exe):
    """run.bat without read permission, for a user it applies to: as root,
    the launcher runs as nobody (see run_case)."""
    (work / "run.bat").write_bytes(b"echo ran> ran.txt\n")
    (work / "run.bat").chmod(0)
    work.chmod(0o777)
    copy = work / exe.name
    shutil.copy2(exe, copy)
    return copy


def sparse_runbat(start, size):
    """A layout: run.bat is `start` and then NULs, up to `size` bytes, which
    take no room on the disk."""
    def layout(work, exe):
        with open(work / "run.bat", "wb") as f:
            f.write(start)
            f.truncate(size)
        return exe
    return layout


def fifo_runbat(start, size):
    """A layout: run.bat is a FIFO that yields `start` and then NULs, up to
    `size` bytes, to the launcher, which cannot know the size up front."""
    def layout(work, exe):
        os.mkfifo(work / "run.bat")
        threading.Thread(target=feed_fifo, args=(work / "run.bat", start, size),
                         daemon=True).start()
        return exe
    return layout


def feed_fifo(path, start, size):
    """Write to the FIFO once a reader opens it, until `size` bytes or until
    the reader closes it; give up after a minute with no reader."""
    deadline = time.monotonic() + 60
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as error:  # ENXIO: no reader yet
            if error.errno != errno.ENXIO or time.monotonic() > deadline:
                return
            time.sleep(0.01)
    os.set_blocking(fd, True)
    block = bytes(MIB)
    try:
        os.write(fd, start)
        for offset in range(len(start), size, len(block)):
            os.write(fd, block[:size - offset])
    except BrokenPipeError:
        pass
    finally:
        os.close(fd)


def runbat_fifo_without_writer(work, exe):
    os.mkfifo(work / "run.bat")
    return exe


FIFO_COMMAND = b"echo after the wait\n"


def banner_while_open_blocks(work, pid, output, ended):
    """While the launcher waits in its open of run.bat, a FIFO with no
    writer, the banner must be out already; then a writer brings a command."""
    deadline = time.monotonic() + 5
    failures = []
    while not output().startswith(BANNER + b"\n"):
        if time.monotonic() > deadline or ended.is_set():
            failures.append(f"while the open of run.bat blocked, stdout held {output()!r}, "
                            "expected the banner")
            break
        time.sleep(0.02)
    feed_fifo(work / "run.bat", FIFO_COMMAND, len(FIFO_COMMAND))
    return failures


def signal_once_started(signum, shown=None):
    """Once the command has made started.txt (and the output shows `shown`),
    `signum` to the launcher's process group, as a terminal sends SIGINT for
    Ctrl-C (which Wine turns into a console's Ctrl-C event) and SIGQUIT for
    Ctrl-\\."""
    def during(work, pid, output, ended):
        while not (work / "started.txt").exists() or shown and shown not in output():
            if ended.wait(0.02):
                return ["the launcher ended before the command had started"]
        os.killpg(pid, signum)
        return []
    return during


def signal_case(name, signum):
    """The command traps `signum`, and ends a moment after it comes: the
    launcher must still be waiting then.  A signal that the command started
    with ignored (handed on by the launcher) cannot be trapped: it would
    run on until its time limit."""
    line = (f"trap 'sleep 0.3; echo > interrupted.txt; exit 3' {signum.name[3:]}; "
            "echo > started.txt; while :; do sleep 0.05; done").encode()
    # The shell says "Quit" of its sleep, which SIGQUIT ends too.
    return Case(name, line + b"\n", [BANNER, line], during=signal_once_started(signum),
                present=["interrupted.txt"], time_limit=30, only=POSIX,
                quiet=signum != signal.SIGQUIT)


# The command is interrupted while it waits for a key, which none will
# press, before it makes after.txt.  (cmd.exe's own pause: a program that it
# started could be interrupted while it starts, which cmd.exe reports as a
# program not found, and goes on.)
WINDOWS_INTERRUPTED = b"echo x> started.txt& pause& echo y> after.txt"
PAUSE = "Press any key to continue..."  # as Wine's cmd.exe words it


def holds_no_runbat(work):
    """The command listed its descriptors in fds.txt, as `ls -l` shows them."""
    listing = (work / "fds.txt").read_text() if (work / "fds.txt").exists() else ""
    if "fds.txt" not in listing:
        return [f"fds.txt holds {listing!r}, expected the command's descriptors"]
    if "run.bat" in listing:
        return [f"the command inherited a descriptor of run.bat:\n{listing}"]
    return []


def sigpipe_at_default(work):
    """The command's shell wrote its ignored-signal mask to sigign.txt."""
    line = (work / "sigign.txt").read_text() if (work / "sigign.txt").exists() else ""
    if not line.startswith("SigIgn:"):
        return [f"sigign.txt holds {line!r}, expected the command's SigIgn line"]
    if int(line.split()[1], 16) & (1 << (signal.SIGPIPE - 1)):
        return ["the command started with SIGPIPE ignored, expected its default"]
    return []


def made(expected):
    """A check that the command made each name in `expected` (bytes: Wine
    stores Windows names as UTF-8), holding the given bytes where not None."""
    def check(work):
        names = os.listdir(bytes(work))
        failures = [f"{name!r} not made; the folder holds {sorted(names)}"
                    for name in expected if name not in names]
        failures += [f"{name!r} holds {(work / os.fsdecode(name)).read_bytes()!r}, "
                     f"expected {content!r}"
                     for name, content in expected.items()
                     if name in names and content is not None
                     and (work / os.fsdecode(name)).read_bytes() != content]
        return failures
    return check


# The locales (LC_ALL) under which Wine's ANSI code page is 1252 and 932.
ANSI_1252, ANSI_932 = "C.UTF-8", "ja_JP.UTF-8"


def windows_line(name, line, makes, locale, *, shows=None, **extra):
    """A Windows case: run.bat's CR LF line makes the files or folders named
    in `makes` (with their bytes where not None), under a locale that pins
    the ANSI code page.  Redirected, the line is echoed as its bytes; on a
    console (where `shows` is given), the screen shows it as those characters."""
    out, stdout = (([BANNER, line], "pipe") if shows is None
                   else ([BANNER.decode(), shows], "console"))
    return Case(name, line + b"\r\n", out, only=WINDOWS, locale=locale, stdout=stdout,
                check=made({entry.encode(): content for entry, content in makes.items()}), **extra)


def program_in_utf8_folder(work, exe):
    """A batch file in a folder whose name is not ASCII, in UTF-8 as Wine
    expects it, whatever Python's own locale.  It writes its first argument
    quotes and all, so that a quote lost on the way shows."""
    folder = work / os.fsdecode(b"Zo\xc3\xab tools")
    folder.mkdir()
    (folder / "say.bat").write_bytes(b"@echo %1> said.txt\r\n")
    return exe


def garbage(seed, size):
    """Seeded random bytes with no line feed, and no Ctrl-Z, which ends a
    Windows text-mode file."""
    rng = random.Random(seed)
    return bytes(b for b in rng.randbytes(size * 2) if b not in b"\n\x1a")[:size]


# A command that runs and does nothing, whatever follows it on the line, and
# a comment, which the interpreter does not even parse.
NOTHING = Per(b": ", b"rem ")
COMMENT = Per(b"# ", b"rem ")
GARBAGE = garbage(1, 4000)
RAN = b"echo ran> ran.txt\n"
LONG = 300 * 1024
HUGE = 100 * MIB
# Beyond the address space that the native over-memory cases give the launcher.
MEMORY_LIMIT, OVER_MEMORY_LIMIT = 300 * MIB, 400 * MIB
TIB = 1024 * 1024 * MIB


# A UTF-8 line that a 32-bit process under Wine can hold but not also widen
# to UTF-16 (twice its size) for cmd.exe.
TOO_BIG_TO_RUN = Big("echo x> made.txt& rem ë ".encode(), b"a", 400 * MIB)
# A UTF-8 line whose UTF-16 copy would be longer than a 32-bit std::wstring
# can be (max_size() is 2^29 - 1 there), which length_error reports, not
# bad_alloc.
UTF16_PAST_MAX_SIZE = Big("echo x> made.txt& rem ë".encode(), b"a", 540_000_000)
# Not UTF-8 (0xEB starts a three-byte sequence), so run in the ANSI code
# page: its quoted copy for cmd.exe takes one allocation of its size and two
# bytes, which fits where a copy grown in steps would not.
ANSI_TOO_LONG_FOR_CMD = Big(b"echo x> made.txt& rem \xeb", b"a", 400 * MIB)


# Exactly 4095 characters: with its CR LF, one unit over a console write.
AT_WRITE_BOUNDARY = b"echo done& rem " + b"x" * (4095 - 15)


# Under cmd.exe's 8191 characters, over 4096 UTF-16 units.
LONG_UTF8 = "rem " + "".join(f"{i:04d}ë€" for i in range(900))


def behind(start, fill, size):
    """start (a Per) followed by `fill` up to `size` bytes more."""
    return Per(Big(start.posix, fill, len(start.posix) + size),
               Big(start.windows, fill, len(start.windows) + size))


CASES = [
    Case("missing-file", None, [BANNER, NOT_FOUND, EMPTY]),
    Case("empty-file", b"", [BANNER, EMPTY]),
    Case("empty-first-line", b"\necho second\necho ran> ran.txt\n", [BANNER, EMPTY],
         absent=["ran.txt"]),
    Case("empty-first-line-crlf", b"\r\necho second\r\necho ran> ran.txt\r\n", [BANNER, EMPTY],
         absent=["ran.txt"]),
    Case("crlf", b"echo hi\r\necho second\r\n", [BANNER, b"echo hi", b"hi"]),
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
         [BANNER, Per(b"rm run.bat", b"del run.bat")], absent=["run.bat"]),
    Case("command-holds-no-run-bat", b"ls -l /proc/self/fd > fds.txt\n",
         [BANNER, b"ls -l /proc/self/fd > fds.txt"], check=holds_no_runbat, only=POSIX),
    # The launcher's lines are flushed before the command writes its own.
    Case("output-order-to-file", b"echo after\n", [BANNER, b"echo after", b"after"],
         stdout="file"),
    # A quoted program with quoted arguments runs as written.
    Case("quoted-program-and-argument",
         Per(b'"sh" -c "echo x y"\n', b'"cmd.exe" /c "echo x y"\n'),
         [BANNER, Per(b'"sh" -c "echo x y"', b'"cmd.exe" /c "echo x y"'), b"x y"]),
    # run.bat that cannot be read as a command file.
    Case("run-bat-is-a-directory", None, [BANNER, NOT_FOUND, EMPTY], layout=runbat_directory),
    Case("run-bat-is-a-dangling-link", None, [BANNER, NOT_FOUND, EMPTY],
         layout=runbat_dangling_link),
    Case("run-bat-unreadable", None, [BANNER, NOT_FOUND, EMPTY], layout=runbat_unreadable,
         absent=["ran.txt"], only=POSIX),
    # Odd content: the line is echoed as read and handed on.
    Case("nul-byte-in-line", b"echo a\0b\nexit\n", [BANNER, b"echo a\0b", b"a"]),
    # A line that starts with one is not empty: it is echoed, and what the
    # interpreter sees of it, nothing, runs.
    Case("nul-first-byte", b"\0echo x> ran.txt\necho x> later.txt\n",
         [BANNER, b"\0echo x> ran.txt"], absent=["ran.txt", "later.txt"]),
    Case("binary-garbage", Per(COMMENT.posix + GARBAGE + b"\n" + garbage(2, 100),
                               COMMENT.windows + GARBAGE + b"\n" + garbage(2, 100)),
         [BANNER, Per(COMMENT.posix + GARBAGE, COMMENT.windows + GARBAGE)],
         quiet=Per(True, False)),
    Case("utf8-byte-order-mark", b"\xef\xbb\xbfecho hi\n", [BANNER, b"\xef\xbb\xbfecho hi"],
         quiet=False),
    # Windows text mode ends a file at Ctrl-Z; POSIX has no such thing.
    Case("ctrl-z", b"echo a\x1ab\n",
         [BANNER, Per(b"echo a\x1ab", b"echo a"), Per(b"a\x1ab", b"a")]),
    Case("long-line", behind(NOTHING, b"x", LONG), [BANNER, behind(NOTHING, b"x", LONG)],
         quiet=False, prefix=Per(False, True)),
    Case("huge-line", behind(NOTHING, b"x", HUGE), [BANNER, behind(NOTHING, b"x", HUGE)],
         quiet=False, only=POSIX),
    # A long line takes about its own size in memory, not what a string
    # doubling its way there would take.
    Case("huge-line-peak-memory", behind(NOTHING, b"x", HUGE), None, stdout="closed",
         quiet=False, peak_memory=HUGE * 115 // 100, only=(NATIVE,)),
    # The rest of the file is never read, however large: the command runs at once.
    Case("short-line-before-huge-tail", None, [BANNER, RAN.rstrip()], present=["ran.txt"],
         layout=sparse_runbat(RAN, TIB), time_limit=30),
    # A first line with no room in memory is reported as a file that cannot
    # be read, whether its size is known up front or not; nothing runs.
    Case("line-over-memory-limit", None, [BANNER, NOT_FOUND, EMPTY], absent=["made.txt"],
         layout=sparse_runbat(b"echo x> made.txt; : ", OVER_MEMORY_LIMIT),
         memory_limit=MEMORY_LIMIT, only=(NATIVE,)),
    Case("line-over-memory-limit-fifo", None, [BANNER, NOT_FOUND, EMPTY], absent=["made.txt"],
         layout=fifo_runbat(b"echo x> made.txt; : ", OVER_MEMORY_LIMIT),
         memory_limit=MEMORY_LIMIT, only=(NATIVE,)),
    Case("line-too-big-for-32-bit", None, [BANNER, NOT_FOUND, EMPTY], absent=["made.txt"],
         layout=sparse_runbat(b"echo x> made.txt& rem ", 700 * MIB), only=(WINDOWS_X86,)),
    # Longer than a 32-bit std::string can be (max_size() is 1 GiB there):
    # the reservation throws length_error, not bad_alloc.
    Case("line-past-max-size-32-bit", None, [BANNER, NOT_FOUND, EMPTY], absent=["made.txt"],
         layout=sparse_runbat(b"echo x> made.txt& rem ", 1200 * MIB), only=(WINDOWS_X86,)),
    # Read, but with no room left for the copy that cmd.exe is given, or
    # longer than that copy may be: the launcher says so and runs nothing.
    Case("line-too-big-to-run-32-bit", TOO_BIG_TO_RUN, [BANNER, TOO_BIG_TO_RUN, NO_MEMORY],
         absent=["made.txt"], only=(WINDOWS_X86,)),
    Case("utf16-past-max-size-32-bit", Big(UTF16_PAST_MAX_SIZE.start, b"a",
                                           UTF16_PAST_MAX_SIZE.size, b"\r\n"),
         [BANNER, UTF16_PAST_MAX_SIZE, NO_MEMORY], absent=["made.txt"], only=(WINDOWS_X86,)),
    # The copy fits: cmd.exe gets the line and turns it down itself, and the
    # launcher has nothing to say.
    Case("ansi-line-too-long-for-cmd-32-bit", ANSI_TOO_LONG_FOR_CMD,
         [BANNER, ANSI_TOO_LONG_FOR_CMD], absent=["made.txt"], quiet=False,
         only=(WINDOWS_X86,)),
    # Output that goes nowhere: the command still runs, the status is still 0.
    Case("stdout-closed", RAN, None, present=["ran.txt"], stdout="closed"),
    Case("stdout-full-device", RAN, None, present=["ran.txt"], stdout="full"),
    Case("stdout-reader-gone", Per(b"grep ^SigIgn: /proc/$$/status > sigign.txt\n", RAN), None,
         present=Per(["sigign.txt"], ["ran.txt"]), check=Per(sigpipe_at_default, None),
         stdout="gone"),
    # Windows: a line that is UTF-8 (and not ASCII) reaches cmd.exe decoded
    # as UTF-8; any other line through the ANSI code page, as system() does.
    windows_line("utf8-latin", b"echo x> Zo\xc3\xab.txt", {"Zoë.txt": b"x\r\n"}, ANSI_1252),
    windows_line("utf8-cjk", b"mkdir \xe6\x97\xa5\xe6\x9c\xac", {"日本": None}, ANSI_1252),
    windows_line("utf8-cjk-code-page-932", b"mkdir \xe6\x97\xa5\xe6\x9c\xac", {"日本": None},
                 ANSI_932),
    windows_line("utf8-quoted-program-path", b'"Zo\xc3\xab tools\\say.bat" "hello there"',
                 {"said.txt": b'"hello there"\r\n'}, ANSI_1252, layout=program_in_utf8_folder),
    # A file saved in the ANSI code page runs as it always has: 0xEB is ë in
    # 1252, and 0x5C, a backslash in ASCII, is the second byte of 表 in 932.
    windows_line("ansi-latin", b"echo x> Zo\xeb.txt", {"Zoë.txt": b"x\r\n"}, ANSI_1252),
    windows_line("ansi-shift-jis", b"mkdir \x95\x5c\x8e\xa6", {"表示": None}, ANSI_932),
    # Not valid UTF-8 as a whole, so all of it is ANSI: a 1252 file may well
    # hold Ã« (0xC3 0xAB), and one stray byte does not make the rest UTF-8.
    windows_line("utf8-and-stray-byte", b"echo x> Zo\xc3\xab-\xeb.txt", {"ZoÃ«-ë.txt": b"x\r\n"},
                 ANSI_1252),
    # On a console the echo shows the characters that cmd.exe gets, whatever
    # the console's own code page.  (Under Wine that is the ANSI one, so a
    # line in the ANSI code page would look right with a byte echo as well.)
    windows_line("console-utf8-latin", b"echo x> Zo\xc3\xab.txt", {"Zoë.txt": b"x\r\n"}, ANSI_1252,
                 shows="echo x> Zoë.txt"),
    windows_line("console-utf8-cjk", "mkdir 日本語".encode(), {"日本語": None}, ANSI_1252,
                 shows="mkdir 日本語"),
    windows_line("console-utf8-quoted-program-path", b'"Zo\xc3\xab tools\\say.bat" "hello there"',
                 {"said.txt": b'"hello there"\r\n'}, ANSI_1252, layout=program_in_utf8_folder,
                 shows='"Zoë tools\\say.bat" "hello there"'),
    windows_line("console-ansi-latin", b"echo x> Zo\xeb.txt", {"Zoë.txt": b"x\r\n"}, ANSI_1252,
                 shows="echo x> Zoë.txt"),
    # In a double-byte code page, where the line's bytes written as they are
    # would split characters: 0x5C, a backslash in ASCII, is the second
    # byte of 表.
    windows_line("console-ansi-shift-jis", b"mkdir \x95\x5c\x8e\xa6\0\x95\x5c", {"表示": None},
                 ANSI_932, shows="mkdir 表示?表"),
    # More than one console write (8 KiB of UTF-16) of two- and three-byte
    # characters, numbered so that a piece lost or written twice shows.
    windows_line("console-utf8-long-line", LONG_UTF8.encode(), {}, ANSI_1252, shows=LONG_UTF8),
    # The line's CR LF is cut across two writes; the command's output starts
    # on a row of its own.
    Case("console-line-at-write-boundary", AT_WRITE_BOUNDARY + b"\r\n",
         [BANNER.decode(), AT_WRITE_BOUNDARY.decode(), "done"], stdout="console", only=WINDOWS,
         locale=ANSI_1252),
    # A NUL ends the line that cmd.exe gets: the encoding is judged, and the
    # quotes are put, on the part before it, whatever follows.  The echo
    # shows all of it (Wine's console draws the NUL as "?").
    windows_line("nul-then-invalid-utf8", b"echo x> Zo\xc3\xab.txt\0\xff\xfe",
                 {"Zoë.txt": b"x\r\n"}, ANSI_1252),
    windows_line("console-nul-then-invalid-utf8", b"echo x> Zo\xc3\xab.txt\0\xff\xfe",
                 {"Zoë.txt": b"x\r\n"}, ANSI_1252, shows="echo x> Zoë.txt?\ufffd\ufffd"),
    windows_line("ansi-nul-then-quote", b'echo "x"> Zo\xeb.txt\0"', {"Zoë.txt": b'"x"\r\n'},
                 ANSI_1252),
    windows_line("utf8-quoted-program-path-nul",
                 b'"Zo\xc3\xab tools\\say.bat" "hello there"\0\xff"',
                 {"said.txt": b'"hello there"\r\n'}, ANSI_1252, layout=program_in_utf8_folder),
    # Ctrl-C, and Ctrl-\\ on POSIX, while the command runs reach the command,
    # which handles them as it sees fit; the launcher outlives it, waits for
    # it and exits 0.  (Under Wine, Ctrl-C ends whatever cmd.exe runs.)
    *[signal_case(name, signum) for name, signum in [
        ("interrupt-reaches-command", signal.SIGINT),
        ("quit-reaches-command", signal.SIGQUIT)]],
    Case("console-interrupt-reaches-command", WINDOWS_INTERRUPTED + b"\r\n",
         [BANNER.decode(), WINDOWS_INTERRUPTED.decode(), PAUSE], stdout="console",
         only=WINDOWS, locale=ANSI_1252, present=["started.txt"], absent=["after.txt"],
         during=signal_once_started(signal.SIGINT, PAUSE.encode()), time_limit=15),
    # The banner is out before run.bat is opened, which can block.
    Case("banner-before-blocking-open", None,
         [BANNER, FIFO_COMMAND.rstrip(), b"after the wait"], layout=runbat_fifo_without_writer,
         during=banner_while_open_blocks, time_limit=60, only=POSIX),
]


class Run:
    """What one run of the launcher gave."""

    def __init__(self, status, stdout, stderr, seconds, peak=None, failures=()):
        self.status = status      # exit status
        self.stdout = stdout      # its file, None if it went nowhere, a console's rows
        self.stderr = stderr
        self.seconds = seconds    # how long it took
        self.peak = peak          # peak resident set, in bytes
        self.failures = list(failures)  # what the case's `during` found


def start_during(during, work, pid, output):
    """Run a case's `during(work, pid, output, ended)` beside the launcher,
    where output() is what it has written so far and `ended` an Event set
    once it has ended; return what to call then, which gives the failures
    that `during` found."""
    if during is None:
        return lambda: []
    ended = threading.Event()
    failures = []
    thread = threading.Thread(target=lambda: failures.extend(during(work, pid, output, ended)),
                              daemon=True)
    thread.start()

    def finish():
        ended.set()
        thread.join(timeout=120)
        return failures
    return finish


def launch(command, work, env, case, out_path):
    """Run the launcher in a process group of its own, its standard output
    to `out_path` (or as the case's `stdout` says), killed after the case's
    time limit (15 minutes if none)."""
    if case.stdout == "console":
        return launch_on_terminal(command, work, env, case)
    with open(out_path, "wb") as out_file, tempfile.TemporaryFile() as err_file:
        extra = {}
        stdout = out_file.fileno()
        if case.stdout == "closed":
            stdout = subprocess.DEVNULL
            extra["preexec_fn"] = lambda: os.close(1)
        elif case.stdout == "full":
            stdout = os.open("/dev/full", os.O_WRONLY)
        elif case.stdout == "gone":
            reader, stdout = os.pipe()
            os.close(reader)
        started = time.monotonic()
        proc = subprocess.Popen(command, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=err_file,
                                start_new_session=True, **extra)
        if case.stdout in ("full", "gone"):
            os.close(stdout)
        timer = threading.Timer(case.time_limit or 900, kill_group, (proc.pid,))
        timer.start()
        finish = start_during(case.during, work, proc.pid, out_path.read_bytes)
        # wait4 rather than wait: it also tells the peak memory.
        _, wait_status, usage = os.wait4(proc.pid, 0)
        timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
        err_file.seek(0)
        return Run(proc.returncode, out_path if case.stdout in ("pipe", "file") else None,
                   err_file.read(), time.monotonic() - started, usage.ru_maxrss * 1024,
                   finish())


def kill_group(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:  # ended just now
        pass


# The terminal of the console cases: a line of up to 80 characters takes
# one row, and the longest line in the table never scrolls the banner away.
COLUMNS, ROWS = 80, 100


def launch_on_terminal(command, work, env, case):
    """Run the launcher with standard input and output on a new
    pseudo-terminal, where Wine gives it a real console; return its exit
    status, the screen's rows as a terminal emulator draws them (trailing
    blanks and blank rows at the bottom dropped) as stdout."""
    try:
        import pyte
    except ImportError:
        sys.exit("console cases need pyte: Debian's python3-pyte (scripts/install-deps "
                 "installs it)")
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    with tempfile.TemporaryFile() as err_file:
        started = time.monotonic()
        proc = subprocess.Popen(command, cwd=work, env=env, stdin=slave, stdout=slave,
                                stderr=err_file, start_new_session=True)
        os.close(slave)
        timer = threading.Timer(case.time_limit or 900, kill_group, (proc.pid,))
        timer.start()
        drawn = bytearray()
        finish = start_during(case.during, work, proc.pid, lambda: bytes(drawn))
        # Until the launcher has ended and the terminal is quiet: a Wine
        # server started by this run would keep it open a while longer.
        while True:
            if select.select([master], [], [], 0.5)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: nothing has the terminal open any more
                    break
                drawn += chunk
            elif proc.poll() is not None:
                break
        os.close(master)
        status = proc.wait(timeout=900)
        timer.cancel()
        seconds = time.monotonic() - started
        err_file.seek(0)
        stderr = err_file.read()
    screen = pyte.Screen(COLUMNS, ROWS)
    pyte.ByteStream(screen).feed(bytes(drawn))
    return Run(status, trim_rows(screen.display), stderr, seconds, failures=finish())


def terminal_rows(lines):
    """The rows in which the terminal shows these lines (of characters one
    column wide where a line wraps)."""
    return trim_rows(line[i:i + COLUMNS] for line in lines
                     for i in range(0, max(len(line), 1), COLUMNS))


def trim_rows(rows):
    rows = [row.rstrip() for row in rows]
    while rows and not rows[-1]:
        rows.pop()
    return rows


def run_case(case, exe, emulator, windows, winedebug="-all"):
    nl = b"\r\n" if windows else b"\n"
    env = dict(os.environ, WINEPREFIX=str(WINEPREFIX), WINEDEBUG=winedebug)
    if case.locale:
        env.update(locale_env(case.locale))
    with tempfile.TemporaryDirectory(prefix="vennocast-e2e-") as tmp, \
            tempfile.TemporaryDirectory(prefix="vennocast-e2e-out-") as out:
        work = Path(tmp)
        if case.layout:
            exe = case.layout(work, exe)
        runbat = pick(case.runbat, windows)
        if runbat is not None:
            with open(work / "run.bat", "wb") as f:
                for block in blocks([runbat]):
                    f.write(block)
        command = (FIXED_LAYOUT + emulator if emulator else []) + [str(exe)] + case.args
        if case.layout is runbat_unreadable and os.geteuid() == 0:
            command = as_user("nobody") + command
        if case.memory_limit:
            command = ["prlimit", f"--as={case.memory_limit}", "--"] + command
        run = launch(command, work, env, case, Path(out) / "stdout")
        stdout, stderr = run.stdout, run.stderr

        failures = []
        if case.time_limit and run.seconds >= case.time_limit:
            failures.append(f"still running after {case.time_limit} s: stopped")
        elif run.status != 0:
            failures.append(f"exit status {run.status}, expected 0")
        if case.peak_memory and run.peak > case.peak_memory:
            failures.append(f"peak memory {run.peak / MIB:.1f} MiB, expected at most "
                            f"{case.peak_memory / MIB:.1f} MiB")
        failures += run.failures
        if case.stdout == "console":
            expected = terminal_rows(pick(line, windows) for line in case.out)
            if stdout != expected:
                failures.append("screen\n  got:      " + "\n            ".join(stdout) +
                                "\n  expected: " + "\n            ".join(expected))
        elif case.out is not None:
            lines = [part for line in case.out for part in (pick(line, windows), nl)]
            difference = stdout_difference(stdout, lines, pick(case.prefix, windows))
            if difference:
                failures.append(f"stdout {difference}")
        if pick(case.quiet, windows) and stderr:
            failures.append(f"stderr not empty: {stderr!r}")
        for name in pick(case.absent, windows):
            if (work / name).exists():
                failures.append(f"{name} exists, expected it gone or never made")
        for name in pick(case.present, windows):
            if not (work / name).exists():
                failures.append(f"{name} missing, expected the command to make it")
        check = pick(case.check, windows)
        if check:
            failures += check(work)
        if failures and stderr and not any(f.startswith("stderr") for f in failures):
            failures.append(f"stderr: {shorten(stderr)}")
    return failures


def stdout_difference(path, parts, prefix):
    """How the file differs from the bytes of `parts` (bytes or Big), or
    None; with `prefix`, what follows them is not looked at.  Read a block
    at a time: a Big may be too big to hold twice in memory."""
    if not any(isinstance(part, Big) for part in parts):
        expected = b"".join(parts)
        got = path.read_bytes()
        if (got[:len(expected)] if prefix else got) != expected:
            return f"\n  got:      {shorten(got)}\n  expected: {shorten(expected)}"
        return None
    offset = 0
    with open(path, "rb") as f:
        for block in blocks(parts):
            got = f.read(len(block))
            if got != block:
                at = next((i for i, (a, b) in enumerate(zip(got, block)) if a != b),
                          min(len(got), len(block)))
                return (f"differs from byte {offset + at} on: got {got[at:at + 60]!r}, "
                        f"expected {block[at:at + 60]!r}")
            offset += len(block)
        rest = f.read(200)
    if rest and not prefix:
        return f"holds the {offset} bytes expected, then more: {rest!r}"
    return None


def shorten(data):
    return repr(data) if len(data) < 400 else f"{data[:200]!r} ... {len(data)} bytes"


def first_line(data):
    """The launch command the rule gives for a run.bat's bytes: up to the
    first LF, less one CR right before it."""
    line, lf, _ = data.partition(b"\n")
    return line[:-1] if lf and line.endswith(b"\r") else line


def run_property(exe, emulator, windows, seed, count):
    """Random first lines of letters, blanks, tabs, CR and LF behind a
    command that does nothing: the echoed line must follow the rule.  Each
    line is a run of its own."""
    rng = random.Random(seed)
    alphabet = b"abcXYZ \t\r\n"
    files = [pick(NOTHING, windows) +
             bytes(rng.choice(alphabet) for _ in range(rng.randrange(0, 24)))
             for _ in range(count)]

    return [f"run.bat {data!r}: {failure}" for data in files
            for failure in run_case(Case("random", data, [BANNER, first_line(data)]), exe,
                                    emulator, windows)]


def locale_env(name, locales=ROOT / "build" / "locale"):
    """The environment that gives Wine (or any program) the locale `name`.
    C.UTF-8 is always there; another is built once into the folder
    `locales` from Debian's locales package, so that no locale need be
    installed on the machine."""
    if name == "C.UTF-8":
        return {"LC_ALL": name}
    locales.mkdir(parents=True, exist_ok=True)
    with open(locales / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (locales / name).exists():
            source, charmap = name.split(".")
            partial = locales / f"{name}.partial"
            shutil.rmtree(partial, ignore_errors=True)
            subprocess.run(["localedef", "-i", source, "-f", charmap, str(partial)], check=True)
            partial.rename(locales / name)
    return {"LC_ALL": name, "LOCPATH": str(locales)}


def require_emulator(emulator):
    if emulator and not os.access(emulator[0], os.X_OK):
        sys.exit(f"{emulator[0]} not found: the Windows builds are tested under Wine. "
                 "Install Debian's wine, wine64 and wine32:i386 (scripts/install-deps does).")


def wine_env():
    return dict(os.environ, WINEPREFIX=str(WINEPREFIX), WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=")


def make_wine_prefix(emulator):
    """Make the Wine prefix that both Windows builds share, once, and start
    a Wine server on it that stays up until wine-stop: no test then starts
    one of its own, or meets one that is shutting down.

    Builds tested side by side may ask at the same time: a lock serialises them."""
    require_emulator(emulator)
    wine64 = Path(emulator[0]).with_name("wine64")
    wineserver = Path(emulator[0]).with_name("wineserver")
    ready = WINEPREFIX / ".vennocast-ready"
    WINEPREFIX.parent.mkdir(parents=True, exist_ok=True)
    with open(WINEPREFIX.parent / "wineprefix.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not ready.exists():
            shutil.rmtree(WINEPREFIX, ignore_errors=True)
            subprocess.run(FIXED_LAYOUT + [str(wine64), "wineboot", "--init"], env=wine_env(),
                           check=True, stdin=subprocess.DEVNULL, timeout=900)
            subprocess.run([str(wineserver), "--wait"], env=wine_env(), check=True, timeout=900)
            ready.touch()
        # Status 2: one is up already.  Its standard streams go nowhere, or
        # CTest would wait for it to close them.
        status = subprocess.run([str(wineserver), "--persistent"], env=wine_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode
        if status not in (0, 2):
            sys.exit(f"{wineserver} --persistent failed with status {status}")


def stop_wine_server(emulator):
    require_emulator(emulator)
    subprocess.run([str(Path(emulator[0]).with_name("wineserver")), "--kill"], env=wine_env(),
                   stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    lister = sub.add_parser("list")
    lister.add_argument("--build", choices=BUILDS, required=True)
    runner = sub.add_parser("run")
    runner.add_argument("--exe", type=Path, required=True)
    runner.add_argument("--emulator", default="")
    runner.add_argument("case")
    prop = sub.add_parser("property")
    prop.add_argument("--exe", type=Path, required=True)
    prop.add_argument("--emulator", default="")
    prop.add_argument("--seed", type=int, required=True)
    prop.add_argument("--count", type=int, required=True)
    for action in ("wine-prefix", "wine-stop"):
        sub.add_parser(action).add_argument("--emulator", required=True)
    opts = parser.parse_args()

    if opts.action == "list":
        for case in CASES:
            if opts.build in case.only:
                print(case.name)
        return
    emulator = [opts.emulator] if opts.emulator else []
    if opts.action == "wine-prefix":
        make_wine_prefix(emulator)
        return
    if opts.action == "wine-stop":
        stop_wine_server(emulator)
        return
    require_emulator(emulator)
    if opts.action == "property":
        failures = run_property(opts.exe.resolve(), emulator, bool(emulator), opts.seed,
                                opts.count)
        print("\n".join(failures) or f"{opts.count} random first lines, seed {opts.seed}: all "
              "echoed by the rule")
        sys.exit(1 if failures else 0)
    case = next((c for c in CASES if c.name == opts.case), None)
    if case is None:
        sys.exit(f"no case named {opts.case!r}")
    failures = run_case(case, opts.exe.resolve(), emulator, windows=bool(emulator))
    for failure in failures:
        print(f"{case.name}: {failure}")
    if failures and emulator:
        # Wine keeps quiet under WINEDEBUG=-all; once more with its own
        # messages on, to show what it said.  The verdict stands either way.
        again = run_case(case, opts.exe.resolve(), emulator, True, winedebug="err+all")
        print(f"{case.name}: once more with Wine's messages on:")
        for failure in again or ["passed"]:
            print(f"  {failure}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
