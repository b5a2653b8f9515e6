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
and compare the screen that a terminal emulator draws from it (and, where
the screen cannot tell, the launcher's console writes as Wine traces them).

  e2e.py list [--windows] [--32-bit] [--sanitized]
                                        names of the cases for such a build
  e2e.py run --exe EXE [WINE] CASE      run one case
  e2e.py property --exe EXE [WINE] --seed N --count K
                                        random first lines against the rule
      where WINE, for a Windows build, is
      --emulator W --waiter X --interrupter Y --ticker Z
  e2e.py wine-prefix --emulator W       make the shared Wine prefix once, and
                                        start its Wine server for the tests
  e2e.py wine-stop --emulator W         stop that server
"""

import argparse
import contextlib
import errno
import fcntl
import hashlib
import os
import pty
import pwd
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
from collections import namedtuple
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WINEPREFIX = ROOT / "build" / "wineprefix"
# Wine's display drivers look for a display server in XDG_RUNTIME_DIR, and
# a newer Wine's complain on standard error where it is not set: it is a
# folder of the tests' own, the user's alone, where there is none.
RUNTIME = ROOT / "build" / "xdg-runtime"
# What the tests keep from one run to the next outside any clone, where
# they run as root: copies of new Wine prefixes (see cached_prefix), and
# release.root's apt downloads (tests/releases.py).
CACHES = Path("/var/cache/vennocast")
# Debian's Wine loader is a plain executable at 0x7d000000, and the kernel
# puts its heap at random up to 1 GiB above it.  About one start in a few
# thousand the heap covers 0x7ffe0000, where Wine maps its shared user data,
# and Wine gives up at once with status 1 ("failed to map the shared user
# data: c0000018", an err: line that WINEDEBUG=-all hides).  Without address
# randomization the heap starts right after the loader, every time.
FIXED_LAYOUT = ["setarch", "--addr-no-randomize"]
# Wine's messages stay off but one: the console's default handler names a
# process that it ends for want of a handler of its own, which the launcher
# must never be (see ended_by_console_event).
WINEDEBUG = "-all,fixme+console"
BANNER = b"Vennocast"
NOT_FOUND = b"run.bat not found."
EMPTY = b"Command is empty."
NO_MEMORY = b"Not enough memory to run the command."
MIB = 1024 * 1024

# What a case needs of the build it runs on.
Build = namedtuple("Build", "windows bits32 sanitized")


def EVERY(build):
    return True


def POSIX(build):
    return not build.windows


def WINDOWS(build):
    return build.windows


def WINDOWS_32_BIT(build):
    return build.windows and build.bits32


def POSIX_UNSANITIZED(build):
    """Where the launcher's memory is its own: limits and peaks mean nothing
    under AddressSanitizer's shadow memory."""
    return not build.windows and not build.sanitized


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


class Starts(list):
    """Expected output lines after which anything may follow."""


def pick(value, windows):
    return (value.windows if windows else value.posix) if isinstance(value, Per) else value


def blocks(parts):
    """The bytes of `parts` (bytes or Big), a block at a time."""
    for part in parts:
        yield from part.blocks() if isinstance(part, Big) else [part]


# A case's bounds: its time (then it is stopped); on POSIX, the launcher's
# address space (RLIMIT_AS); on 32-bit Windows, the largest block of its
# address space that it finds free as it starts (tests/waiter.c, confine),
# so that what fits in memory is the case's to say, never the machine's;
# and the peak of its resident memory, judged once it has ended.
Limits = namedtuple("Limits", "seconds address_space largest_free peak_memory",
                    defaults=(None, None, None, None))


class Case:
    def __init__(self, name, runbat, out, *, only=EVERY, stdout="pipe", stdin=None, locale=None,
                 layout=None, during=None, limits=Limits(), after=(), quiet=True, writes=None,
                 status=0):
        self.name = name
        self.runbat = runbat    # bytes (or Big) of run.bat, or None for no file
        self.out = out          # stdout's lines (Starts: then anything), None: not looked at
        self.only = only        # whether it runs on a Build
        self.stdout = stdout    # pipe, file, closed, full (/dev/full), gone, console, or reader
        #                         (a pipe that the case's `during` reads: see Launch.reader)
        self.stdin = stdin or ("console" if stdout == "console" else "null")  # or console
        self.locale = locale    # LC_ALL, which sets Wine's ANSI code page
        self.layout = layout    # more set-up: layout(dir, launch), which may change launch
        self.during = during    # run beside the launcher (see start_during)
        self.limits = limits    # see Limits
        self.after = after      # checks of the folder once it has ended: check(dir) -> failures
        self.quiet = quiet      # nothing at all on stderr
        self.writes = writes    # Windows console: the lines that the launcher writes, judged
        #                         write by write as Wine traces them (see console_writes)
        self.status = status    # exit status; None where a case ends the launcher itself


class Launch:
    """How a case starts the launcher: the program, its arguments, the user
    it runs as (None: this process's), and the console event that reaches
    it as it exits, if any (Windows only: see event_at_exit).  Then, as it
    runs: the Unix process that was started (the waiter's on Windows), and
    on Windows the Wine and the waiter's record (see tests/waiter.c), and
    the waiter's options that give the launcher a file for one of its
    standard input and output and a console for the other.  Where a case's
    standard output is a reader, the pipe's end that it reads."""

    def __init__(self, exe, wine=None, status=None, largest_free=None):
        self.exe, self.args, self.user = exe, [], None
        self.largest_free = largest_free
        self.event_at_exit = None
        self.pid, self.wine, self.status = None, wine, status
        self.streams, self.reader = [], None


def as_user(user):
    """The prefix that runs a command as `user` (None: as this process's user)."""
    return ["setpriv", f"--reuid={user}", "--regid=nogroup", "--clear-groups"] if user else []


# Layouts: what a case lays out beside run.bat, and what the launch needs.

def exe_in_bin_with_runbat(work, launch):
    """The launcher in its own folder beside a run.bat of its own."""
    bin_dir = work / "bin"
    bin_dir.mkdir()
    (bin_dir / "run.bat").write_bytes(b"echo wrong run.bat\n")
    copy = bin_dir / launch.exe.name
    shutil.copy2(launch.exe, copy)
    launch.exe = copy


def arguments(*args, files=None):
    """A layout: the launcher gets `args`; `files` {name: bytes} lie beside run.bat."""
    def layout(work, launch):
        launch.args = list(args)
        for name, data in (files or {}).items():
            (work / name).write_bytes(data)
    return layout


def runbat_directory(work, launch):
    (work / "run.bat").mkdir()


def runbat_dangling_link(work, launch):
    (work / "run.bat").symlink_to(work / "no-such-file")


def runbat_unreadable(work, launch):
    """run.bat without read permission, for a user it applies to: as root,
    the launcher runs as nobody, from a copy that nobody may run."""
    (work / "run.bat").write_bytes(b"echo ran> ran.txt\n")
    (work / "run.bat").chmod(0)
    if os.geteuid() == 0:
        work.chmod(0o777)
        shutil.copy2(launch.exe, work / launch.exe.name)
        launch.exe, launch.user = work / launch.exe.name, "nobody"


def sparse_runbat(start, size):
    """A layout: run.bat is `start` and then NULs, up to `size` bytes, which
    take no room on the disk."""
    def layout(work, launch):
        with open(work / "run.bat", "wb") as f:
            f.write(start)
            f.truncate(size)
    return layout


def fifo_runbat(start, size):
    """A layout: run.bat is a FIFO that yields `start` and then NULs, up to
    `size` bytes, to the launcher, which cannot know the size up front."""
    def layout(work, launch):
        os.mkfifo(work / "run.bat")
        threading.Thread(target=feed_fifo, args=(work / "run.bat", start, size),
                         daemon=True).start()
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


def runbat_fifo_without_writer(work, launch):
    os.mkfifo(work / "run.bat")


def event_at_exit(event):
    """A layout: the launcher gets `event` ("ctrl-c" or "ctrl-break") once
    the command has ended, as it is about to exit, every time:
    tests/interrupter.c starts it as a debugger, holds it at ExitProcess
    and runs its Ctrl-C routine with the event then."""
    def layout(work, launch):
        launch.event_at_exit = event
    return layout


def ticker(name):
    """A layout (Windows): tests/ticker.c beside run.bat, as ticker.exe,
    and the empty file `name`, which it appends a line to every quarter
    second for as long as the file is there."""
    def layout(work, launch):
        shutil.copy2(launch.wine.ticker, work / "ticker.exe")
        (work / name).write_bytes(b"")
    return layout


def program_in_utf8_folder(work, launch):
    """A batch file in a folder whose name is not ASCII, in UTF-8 as Wine
    expects it, whatever Python's own locale.  It writes its first argument
    quotes and all, so that a quote lost on the way shows."""
    folder = work / os.fsdecode(b"Zo\xc3\xab tools")
    folder.mkdir()
    (folder / "say.bat").write_bytes(b"@echo %1> said.txt\r\n")


def programs_named_e_diaeresis(work, launch):
    """Two batch files, named as Wine stores Windows names, in UTF-8: ë.bat
    makes ran.txt; Ã«.bat, which is what the two bytes of ë in UTF-8 are in
    1252, makes ansi.txt."""
    for name, makes in ((b"\xc3\xab", b"ran.txt"), ("Ã«".encode(), b"ansi.txt")):
        (work / os.fsdecode(name + b".bat")).write_bytes(b"@echo x> " + makes + b"\r\n")


# Checks of the folder after the run.

def made(*names):
    """The command made each of these names (bytes: Wine stores Windows
    names as UTF-8), or {name: bytes it holds}."""
    expected = names[0] if names and isinstance(names[0], dict) else dict.fromkeys(names)

    def look(work):
        found = os.listdir(bytes(work))
        failures = [f"{name!r} not made; the folder holds {sorted(found)}"
                    for name in map(os.fsencode, expected) if name not in found]
        failures += [f"{name!r} holds {(work / os.fsdecode(name)).read_bytes()!r}, expected "
                     f"{content!r}" for name, content in expected.items()
                     if content is not None and (work / os.fsdecode(name)).exists()
                     and (work / os.fsdecode(name)).read_bytes() != content]
        return failures
    return look


def not_made(*names):
    """None of these names is in the folder: never made, or gone."""
    def look(work):
        return [f"{name} exists, expected it gone or never made"
                for name in names if os.path.lexists(work / name)]
    return look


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


# A process ended with the launcher is gone once Wine's server has killed
# its Unix process; one that outlives the launcher runs on.  How long a case
# waits for the first before it says that it sees the second.
GONE_WITHIN = 60


def processes_in(folder):
    """The command lines of the live processes that work in `folder`:
    under Wine, the Unix process of each Windows process whose current
    folder it is (Wine keeps the two in step)."""
    folder, found = os.path.realpath(folder), []
    for entry in os.scandir("/proc"):
        try:
            if entry.name.isdigit() and os.readlink(f"{entry.path}/cwd") == folder:
                found.append(Path(entry.path, "cmdline").read_bytes().replace(b"\0", b" ").strip())
        except OSError:  # gone, or a zombie, whose folder went with it
            pass
    return found


def left_running_in(folder):
    """What still works in `folder` GONE_WITHIN seconds on, or nothing once
    all of it has ended."""
    deadline = time.monotonic() + GONE_WITHIN
    while (left := processes_in(folder)) and time.monotonic() < deadline:
        time.sleep(0.05)
    return left


def outlives_launcher(name):
    """A check: the program that the command started writes to `name` after
    the launcher's end, as a program that it ended could not.  Then the
    case ends it, removing `name`."""
    def look(work):
        path = work / name
        written, deadline = path.stat().st_size, time.monotonic() + GONE_WITHIN
        while path.stat().st_size == written and time.monotonic() < deadline:
            time.sleep(0.05)
        failures = ([] if path.stat().st_size > written else
                    [f"nothing written to {name} in {GONE_WITHIN} s since the launcher ended: "
                     "what the command started to outlive it does not run"])
        path.unlink()
        left = left_running_in(work)
        return failures + ([f"still running once {name} was removed: {left}"] if left else [])
    return look


# What runs beside the launcher: during(work, launch, output, ended) -> failures.

FIFO_COMMAND = b"echo after the wait\n"


def banner_while_open_blocks(work, launch, output, ended):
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


def leave_after_banner(command):
    """A reader of the launcher's output that reads the banner and closes
    its end of the pipe while the launcher waits in its open of run.bat, a
    FIFO with no writer; then a writer brings `command`, whose echo goes to
    a pipe that no one reads any more."""
    def during(work, launch, output, ended):
        read = b""
        with open(launch.reader, "rb", buffering=0) as reader:
            while not read.endswith(b"\n") and (chunk := reader.read(1)):
                read += chunk
        failures = ([] if read == BANNER + b"\n" else
                    [f"stdout held {read!r} before its reader left, expected the banner"])
        feed_fifo(work / "run.bat", command, len(command))
        return failures
    return during


def signal_once_started(signum, shown=None):
    """Once the command has made started.txt (and the output shows `shown`),
    `signum` to the launcher's process group, as a terminal sends SIGINT for
    Ctrl-C (which Wine turns into a console's Ctrl-C event) and SIGQUIT for
    Ctrl-\\."""
    def during(work, launch, output, ended):
        while not (work / "started.txt").exists() or shown and shown not in output():
            if ended.wait(0.02):
                return ["the launcher ended before the command had started"]
        os.killpg(launch.pid, signum)
        return []
    return during


def recorded_pid(launch):
    """The launcher's Windows PID, once the waiter has recorded it."""
    record = launch.status.read_text() if launch.status.exists() else ""
    return int(record.split()[0]) if record.endswith("\n") else None


def end_launcher_once_ticking(name):
    """Once the command's ticker has written to `name`, end the launcher
    from outside (taskkill /F /PID); once it has ended, every process of
    its command must end too, and with them the writing.  The case then
    removes `name`, which ends a ticker that outlived it."""
    def during(work, launch, output, ended):
        while not (work / name).stat().st_size or recorded_pid(launch) is None:
            if ended.wait(0.02):
                return [f"the launcher ended before its command had written to {name}"]
        failures = launch.wine.end(recorded_pid(launch))
        ended.wait()
        left = left_running_in(work)
        if left:
            failures.append(f"the command ran on after the launcher was ended: {left}")
        (work / name).unlink()
        return failures
    return during


def signal_case(name, signum):
    """The command traps `signum`, and ends a moment after it comes: the
    launcher must still be waiting then.  A signal that the command started
    with ignored (handed on by the launcher) cannot be trapped: it would
    run on until its time limit."""
    line = (f"trap 'sleep 0.3; echo > interrupted.txt; exit 3' {signum.name[3:]}; "
            "echo > started.txt; while :; do sleep 0.05; done").encode()
    # The shell says "Quit" of its sleep, which SIGQUIT ends too.
    return Case(name, line + b"\n", [BANNER, line], only=POSIX, during=signal_once_started(signum),
                limits=Limits(seconds=30), after=[made("interrupted.txt")],
                quiet=signum != signal.SIGQUIT)


# The command is interrupted while it waits for a key, which none will
# press, before it makes after.txt.  (cmd.exe's own pause: a program that it
# started could be interrupted while it starts, which cmd.exe reports as a
# program not found, and goes on.)
WINDOWS_INTERRUPTED = b"echo x> started.txt& pause& echo y> after.txt"
PAUSE = "Press any key to continue..."  # as Wine's cmd.exe words it


# The locales (LC_ALL) under which Wine's ANSI code page is 1252 and 932.
ANSI_1252, ANSI_932 = "C.UTF-8", "ja_JP.UTF-8"


def windows_line(name, line, makes, locale, *, shows=None, after=(), **extra):
    """A Windows case: run.bat's CR LF line makes the files or folders named
    in `makes` (with their bytes where not None), under a locale that pins
    the ANSI code page.  Redirected, the line is echoed as its bytes; on a
    console (where `shows` is given), the screen shows it as those characters."""
    out, stdout = (([BANNER, line], "pipe") if shows is None
                   else ([BANNER.decode(), shows], "console"))
    return Case(name, line + b"\r\n", out, only=WINDOWS, stdout=stdout, locale=locale,
                after=[made({entry.encode(): content for entry, content in makes.items()}),
                       *after], **extra)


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
# The command's shell writes its ignored-signal mask to sigign.txt.
SIGIGN = b"grep ^SigIgn: /proc/$$/status > sigign.txt\n"
LONG = 300 * 1024
HUGE = 100 * MIB
# Beyond the address space that the native over-memory cases give the launcher.
MEMORY_LIMIT, OVER_MEMORY_LIMIT = 300 * MIB, 400 * MIB
TIB = 1024 * 1024 * MIB


# The 32-bit memory cases each give the launcher one free block of this
# size (Limits.largest_free), or of LARGE_FREE: too small for a line of
# TOO_BIG_FOR_FREE, and for a line of TOO_BIG_TO_RUN and its copy for
# cmd.exe (in UTF-16, twice its size, for the UTF-8 line; of its own size
# for the ANSI one); large enough for a line of TOO_LONG_FOR_CMD and
# its ANSI copy, but not for that line and one made in UTF-16, or grown in
# steps (a copy of its size, then one of twice that).
FREE, LARGE_FREE = 256 * MIB, 448 * MIB
TOO_BIG_FOR_FREE = 320 * MIB
TOO_BIG_TO_RUN = {"utf8": Big("echo x> made.txt& rem ë ".encode(), b"a", 160 * MIB),
                  "ansi": Big(b"echo x> made.txt& rem \xeb", b"a", 160 * MIB)}
# A UTF-8 line whose UTF-16 copy would be longer than a 32-bit std::wstring
# can be (max_size() is 2^29 - 1 there), which length_error reports, not
# bad_alloc.
UTF16_PAST_MAX_SIZE = Big("echo x> made.txt& rem ë".encode(), b"a", 540_000_000)
# Lines too long for cmd.exe that are not UTF-8 (0xEB starts a three-byte
# sequence) or plain ASCII, so run in the ANSI code page: their quoted copy
# for cmd.exe takes one allocation of their size and two bytes, which fits
# where a copy grown in steps, or one in UTF-16, would not.
TOO_LONG_FOR_CMD = {"ansi": Big(b"echo x> made.txt& rem \xeb", b"a", 176 * MIB),
                    "ascii": Big(b"echo x> made.txt& rem ", b"a", 176 * MIB)}


# A UTF-8 line that runs the same on every build.
ZOE = b"echo x> Zo\xc3\xab.txt"


# Exactly 4095 characters: with its CR LF, one unit over a console write.
AT_WRITE_BOUNDARY = b"echo done& rem " + b"x" * (4095 - 15)


# The first half of a surrogate pair as the 4096th UTF-16 unit, the last
# of a console write.
PAIR_AT_WRITE_BOUNDARY = "echo x> ran.txt& rem "
PAIR_AT_WRITE_BOUNDARY += "x" * (4095 - len(PAIR_AT_WRITE_BOUNDARY)) + "\U0001F600 and more"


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
         after=[not_made("ran.txt")]),
    Case("empty-first-line-crlf", b"\r\necho second\r\necho ran> ran.txt\r\n", [BANNER, EMPTY],
         after=[not_made("ran.txt")]),
    Case("crlf", b"echo hi\r\necho second\r\n", [BANNER, b"echo hi", b"hi"]),
    Case("lf-only", b"echo hi\necho second\n", [BANNER, b"echo hi", b"hi"]),
    Case("no-line-end", b"echo whole file", [BANNER, b"echo whole file", b"whole file"]),
    # Only the CR right before the first LF belongs to the line end.
    Case("cr-cr-lf", b"echo hi\r\r\n", [BANNER, b"echo hi\r", b"hi\r"]),
    Case("cr-at-end-of-file", b"echo hi\r", [BANNER, b"echo hi\r", b"hi\r"]),
    Case("cr-inside-line", b"echo a\rb\r\n", [BANNER, b"echo a\rb", b"a\rb"]),
    Case("blanks-only", b"   \n", [BANNER, b"   "], quiet=Per(True, False)),
    Case("blanks-kept", b"  echo hi  \r\n", [BANNER, b"  echo hi  ", Per(b"hi", b"hi  ")]),
    Case("command-writes-file", RAN, [BANNER, RAN.rstrip()], after=[made("ran.txt")]),
    Case("failing-command", b"exit 7\n", [BANNER, b"exit 7"]),
    Case("unknown-command", b"vennocast-no-such-command\n",
         [BANNER, b"vennocast-no-such-command"], quiet=False),
    # The shell that runs the command dies of a signal: that is the
    # command's affair, not a failure of the launcher's own.
    Case("command-killed-by-signal", b"kill -9 $$\n", [BANNER, b"kill -9 $$"], only=POSIX),
    # Not even an argument that names a file of commands is looked at.
    Case("arguments-ignored", b"echo hi\n", [BANNER, b"echo hi", b"hi"],
         layout=arguments("--help", "-x", "other.bat", "", files={"other.bat": b"echo other\n"})),
    # run.bat is looked up in the working directory, never beside the exe.
    Case("working-directory-not-exe-directory", b"echo right run.bat\n",
         [BANNER, b"echo right run.bat", b"right run.bat"], layout=exe_in_bin_with_runbat),
    Case("exe-directory-ignored", None, [BANNER, NOT_FOUND, EMPTY],
         layout=exe_in_bin_with_runbat),
    # The file is closed before the command runs (Windows refuses to delete
    # an open file).
    Case("command-deletes-run-bat", Per(b"rm run.bat\n", b"del run.bat\n"),
         [BANNER, Per(b"rm run.bat", b"del run.bat")], after=[not_made("run.bat")]),
    Case("command-holds-no-run-bat", b"ls -l /proc/self/fd > fds.txt\n",
         [BANNER, b"ls -l /proc/self/fd > fds.txt"], only=POSIX, after=[holds_no_runbat]),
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
    Case("run-bat-unreadable", None, [BANNER, NOT_FOUND, EMPTY], only=POSIX,
         layout=runbat_unreadable, after=[not_made("ran.txt")]),
    # Odd content: the line is echoed as read and handed on.
    Case("nul-byte-in-line", b"echo a\0b\nexit\n", [BANNER, b"echo a\0b", b"a"]),
    # A line that starts with one is not empty: it is echoed, and what the
    # interpreter sees of it, nothing, runs.
    Case("nul-first-byte", b"\0echo x> ran.txt\necho x> later.txt\n",
         [BANNER, b"\0echo x> ran.txt"], after=[not_made("ran.txt", "later.txt")]),
    Case("binary-garbage", Per(COMMENT.posix + GARBAGE + b"\n" + garbage(2, 100),
                               COMMENT.windows + GARBAGE + b"\n" + garbage(2, 100)),
         [BANNER, Per(COMMENT.posix + GARBAGE, COMMENT.windows + GARBAGE)],
         quiet=Per(True, False)),
    Case("utf8-byte-order-mark", b"\xef\xbb\xbfecho hi\n", [BANNER, b"\xef\xbb\xbfecho hi"],
         quiet=False),
    # Windows text mode ends a file at Ctrl-Z; POSIX has no such thing.
    Case("ctrl-z", b"echo a\x1ab\n",
         [BANNER, Per(b"echo a\x1ab", b"echo a"), Per(b"a\x1ab", b"a")]),
    Case("long-line", behind(NOTHING, b"x", LONG),
         Per([BANNER, behind(NOTHING, b"x", LONG).posix],
             Starts([BANNER, behind(NOTHING, b"x", LONG).windows])), quiet=False),
    Case("huge-line", behind(NOTHING, b"x", HUGE), [BANNER, behind(NOTHING, b"x", HUGE)],
         only=POSIX, quiet=False),
    # A long line takes about its own size in memory, not what a string
    # doubling its way there would take.
    Case("huge-line-peak-memory", behind(NOTHING, b"x", HUGE), None, only=POSIX_UNSANITIZED,
         stdout="closed", limits=Limits(peak_memory=HUGE * 115 // 100), quiet=False),
    # The rest of the file is never read, however large: the command runs at once.
    Case("short-line-before-huge-tail", None, [BANNER, RAN.rstrip()],
         layout=sparse_runbat(RAN, TIB), limits=Limits(seconds=30), after=[made("ran.txt")]),
    # A first line with no room in memory is reported as a file that cannot
    # be read, whether its size is known up front or not; nothing runs.
    *[Case(name, None, [BANNER, NOT_FOUND, EMPTY], only=POSIX_UNSANITIZED,
           layout=layout(b"echo x> made.txt; : ", OVER_MEMORY_LIMIT),
           limits=Limits(address_space=MEMORY_LIMIT), after=[not_made("made.txt")])
      for name, layout in [("line-over-memory-limit", sparse_runbat),
                           ("line-over-memory-limit-fifo", fifo_runbat)]],
    Case("line-too-big-for-32-bit", None, [BANNER, NOT_FOUND, EMPTY], only=WINDOWS_32_BIT,
         layout=sparse_runbat(b"echo x> made.txt& rem ", TOO_BIG_FOR_FREE),
         limits=Limits(largest_free=FREE), after=[not_made("made.txt")]),
    # Longer than a 32-bit std::string can be (max_size() is 1 GiB there):
    # the reservation throws length_error, not bad_alloc.
    Case("line-past-max-size-32-bit", None, [BANNER, NOT_FOUND, EMPTY], only=WINDOWS_32_BIT,
         layout=sparse_runbat(b"echo x> made.txt& rem ", 1200 * MIB),
         after=[not_made("made.txt")]),
    # Read, but with no room left for the copy that cmd.exe is given, or
    # longer than that copy may be: the launcher says so and runs nothing.
    *[Case(f"{kind}-line-too-big-to-run-32-bit", line, [BANNER, line, NO_MEMORY],
           only=WINDOWS_32_BIT, limits=Limits(largest_free=FREE), after=[not_made("made.txt")])
      for kind, line in TOO_BIG_TO_RUN.items()],
    Case("utf16-past-max-size-32-bit", Big(UTF16_PAST_MAX_SIZE.start, b"a",
                                           UTF16_PAST_MAX_SIZE.size, b"\r\n"),
         [BANNER, UTF16_PAST_MAX_SIZE, NO_MEMORY], only=WINDOWS_32_BIT,
         after=[not_made("made.txt")]),
    # The copy fits: cmd.exe gets the line and turns it down itself, and the
    # launcher has nothing to say.
    *[Case(f"{kind}-line-too-long-for-cmd-32-bit", line, [BANNER, line], only=WINDOWS_32_BIT,
           limits=Limits(largest_free=LARGE_FREE), after=[not_made("made.txt")], quiet=False)
      for kind, line in TOO_LONG_FOR_CMD.items()],
    # Output that goes nowhere: the command still runs, the status is still 0.
    Case("stdout-closed", RAN, None, stdout="closed", after=[made("ran.txt")]),
    Case("stdout-full-device", RAN, None, stdout="full", after=[made("ran.txt")]),
    Case("stdout-reader-gone", Per(SIGIGN, RAN), None,
         stdout="gone", after=Per([sigpipe_at_default], [made("ran.txt")])),
    # The reader leaves between the banner and the echo: the launcher, whose
    # echo fails, is not the one that dies of SIGPIPE, and the command runs
    # with SIGPIPE at its default.
    Case("stdout-reader-gone-after-banner", None, None, only=POSIX, stdout="reader",
         layout=runbat_fifo_without_writer, during=leave_after_banner(SIGIGN),
         limits=Limits(seconds=60), after=[sigpipe_at_default]),
    # Windows: each line reaches cmd.exe by the rule that README's "Windows:
    # encodings" gives.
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
    # the console's own code page.  (Wine's msvcrt writes bytes to a console
    # in the ANSI code page, not the console's: a byte echo shows as UTF-16
    # would of a line in 1252, but not of one in 932 that a NUL cuts short.)
    windows_line("console-utf8-latin", b"echo x> Zo\xc3\xab.txt", {"Zoë.txt": b"x\r\n"}, ANSI_1252,
                 shows="echo x> Zoë.txt"),
    windows_line("console-utf8-cjk", "mkdir 日本語".encode(), {"日本語": None}, ANSI_1252,
                 shows="mkdir 日本語"),
    windows_line("console-utf8-quoted-program-path", b'"Zo\xc3\xab tools\\say.bat" "hello there"',
                 {"said.txt": b'"hello there"\r\n'}, ANSI_1252, layout=program_in_utf8_folder,
                 shows='"Zoë tools\\say.bat" "hello there"'),
    # In a double-byte code page, where the line's bytes written as they are
    # would split characters: 0x5C, a backslash in ASCII, is the second
    # byte of 表.
    windows_line("console-ansi-shift-jis", b"mkdir \x95\x5c\x8e\xa6\0\x95\x5c", {"表示": None},
                 ANSI_932, shows="mkdir 表示?表"),
    # The shortest lines that the UTF-8 rule decides on, one character each:
    # ë, whose two bytes are valid UTF-8, and ë in 1252, one byte that is
    # not.  The rule counts the whole line's UTF-16 units, which are none
    # for a line that is not UTF-8, and at least one for one that is: a
    # line that is one BMP character is the one with exactly one (a line
    # that holds more than ë, or a character outside the BMP, a surrogate
    # pair, has two or more).  cmd.exe runs either line as a program's name,
    # and which ran shows the code page (see programs_named_e_diaeresis).
    *[windows_line(name, line, {"ran.txt": b"x\r\n"}, ANSI_1252, shows="ë",
                   layout=programs_named_e_diaeresis, after=[not_made("ansi.txt")])
      for name, line in [("one-character-utf8-line", b"\xc3\xab"),
                         ("one-character-ansi-line", b"\xeb")]],
    # More than one console write (8 KiB of UTF-16) of two- and three-byte
    # characters, numbered so that a piece lost or written twice shows.
    windows_line("console-utf8-long-line", LONG_UTF8.encode(), {}, ANSI_1252, shows=LONG_UTF8),
    # The echo goes where standard output goes, and takes the form that fits
    # it there, whatever standard input is: on a console the characters
    # that the command gets, to a file the line's bytes.  (A console for
    # standard input alone is `vennocast > out.txt` typed in one; for
    # standard output alone, `vennocast < nul`.)
    *[Case(f"stdin-{stdin}-stdout-{stdout}", ZOE + b"\r\n",
           [BANNER.decode(), ZOE.decode()] if stdout == "console" else [BANNER, ZOE],
           stdin=stdin, stdout=stdout, locale=ANSI_1252, after=[made("Zoë.txt".encode())])
      for stdin in ("console", "null") for stdout in ("console", "file")],
    # The line's CR LF is cut across two writes; the command's output starts
    # on a row of its own.
    Case("console-line-at-write-boundary", AT_WRITE_BOUNDARY + b"\r\n",
         [BANNER.decode(), AT_WRITE_BOUNDARY.decode(), "done"], only=WINDOWS, stdout="console",
         locale=ANSI_1252),
    # A character outside the BMP whose surrogate pair would straddle the end
    # of a console write goes whole into the next.  Wine's console draws each
    # half of a pair as U+FFFD, whether or not they came in one write, so the
    # case judges the writes themselves too.
    windows_line("console-pair-at-write-boundary", PAIR_AT_WRITE_BOUNDARY.encode(),
                 {"ran.txt": b"x\r\n"}, ANSI_1252,
                 shows=PAIR_AT_WRITE_BOUNDARY.replace("\U0001F600", "\ufffd\ufffd"),
                 writes=[BANNER.decode(), PAIR_AT_WRITE_BOUNDARY]),
    # A NUL ends the line that cmd.exe gets: the encoding is judged, and the
    # quotes are put, on the part before the first, whatever follows.  The
    # echo shows all of it (Wine's console draws the NUL as "?").
    windows_line("nul-then-invalid-utf8", b"echo x> Zo\xc3\xab.txt\0\xff\xfe\0",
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
    # it and exits 0.  (Under Wine, Ctrl-C ends whatever cmd.exe runs; that
    # the launcher handled it shows in Wine's message, see run_case.)
    *[signal_case(name, signum) for name, signum in [
        ("interrupt-reaches-command", signal.SIGINT),
        ("quit-reaches-command", signal.SIGQUIT)]],
    # The same for a UTF-8 line, which the launcher runs through another call
    # (_wsystem) than an ANSI one (system).
    *[Case(name, line + b"\r\n", [BANNER.decode(), line.decode(), PAUSE], only=WINDOWS,
           stdout="console", locale=ANSI_1252,
           during=signal_once_started(signal.SIGINT, PAUSE.encode()), limits=Limits(seconds=60),
           after=[made("started.txt", *makes), not_made("after.txt")])
      for name, line, makes in [
          ("console-interrupt-reaches-command", WINDOWS_INTERRUPTED, []),
          ("console-interrupt-reaches-utf8-command",
           b"echo x> Zo\xc3\xab.txt& " + WINDOWS_INTERRUPTED, ["Zoë.txt".encode()])]],
    # Windows may deliver the launcher a Ctrl-C or a Ctrl-Break that came
    # while the command ran only once the command has ended: the launcher, on
    # its way out, still handles it, and exits 0.  A Ctrl-C after each line's
    # command, ANSI and UTF-8.
    *[windows_line(name, line, {made: b"x\r\n"}, ANSI_1252, layout=event_at_exit(event))
      for name, event, line, made in [
          ("interrupt-after-ansi-command", "ctrl-c", b"echo x> ran.txt", "ran.txt"),
          ("interrupt-after-utf8-command", "ctrl-c", b"echo x> Zo\xc3\xab.txt", "Zoë.txt"),
          # The launcher answers a Ctrl-Break as it answers a Ctrl-C.  (Wine's
          # GenerateConsoleCtrlEvent refuses to send one while the command
          # runs, and a terminal has no key for it.)
          ("ctrl-break-after-command", "ctrl-break", b"echo x> ran.txt", "ran.txt")]],
    # Windows: ended from outside while its command runs (taskkill /F, End
    # task, a parent's TerminateProcess), the launcher takes the command with
    # it: cmd.exe and what cmd.exe runs.  Its exit status is then the kill's.
    Case("ended-launcher-ends-command", b"ticker ticks.txt\r\n", [BANNER, b"ticker ticks.txt"],
         only=WINDOWS, layout=ticker("ticks.txt"), during=end_launcher_once_ticking("ticks.txt"),
         limits=Limits(seconds=300), status=None),
    # What the command started to outlive it runs on after the launcher's
    # normal end: started with `start`, or by a program that asks to leave
    # the job as it starts it (CREATE_BREAKAWAY_FROM_JOB), which would fail
    # in a job that forbids it.
    *[Case(name, line + b"\r\n", [BANNER, line], only=WINDOWS, layout=ticker("alive.txt"),
           after=[outlives_launcher("alive.txt")])
      for name, line in [("started-program-outlives-launcher", b"start ticker alive.txt"),
                         ("breakaway-program-outlives-launcher", b"ticker --breakaway alive.txt")]],
    # The banner is out before run.bat is opened, which can block.
    Case("banner-before-blocking-open", None,
         [BANNER, FIFO_COMMAND.rstrip(), b"after the wait"], only=POSIX,
         layout=runbat_fifo_without_writer, during=banner_while_open_blocks,
         limits=Limits(seconds=60)),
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


def start_during(during, work, launch, output):
    """Run a case's `during(work, launch, output, ended)` beside the launcher,
    where output() is what it has written so far and `ended` an Event set
    once it has ended; return what to call then, which gives the failures
    that `during` found."""
    if during is None:
        return lambda: []
    ended = threading.Event()
    failures = []
    thread = threading.Thread(target=lambda: failures.extend(during(work, launch, output, ended)),
                              daemon=True)
    thread.start()

    def conclude():
        ended.set()
        thread.join(timeout=120)
        return failures + (["what ran beside the launcher did not finish"]
                           if thread.is_alive() else [])
    return conclude


def launch_command(command, work, env, case, launch, out_path):
    """Run the launcher in a process group of its own, its standard output
    to `out_path` (or as the case's `stdout` says), killed after the case's
    time limit (15 minutes if none)."""
    if "console" in (case.stdin, case.stdout):
        return launch_on_terminal(command, work, env, case, launch, out_path)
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
        elif case.stdout == "reader":
            launch.reader, stdout = os.pipe()
        started = time.monotonic()
        proc = subprocess.Popen(command, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=err_file,
                                start_new_session=True, **extra)
        if case.stdout in ("full", "gone", "reader"):
            os.close(stdout)
        timer = threading.Timer(case.limits.seconds or 900, kill_group, (proc.pid,))
        timer.start()
        launch.pid = proc.pid
        conclude = start_during(case.during, work, launch, out_path.read_bytes)
        # wait4 rather than wait: it also tells the peak memory.
        _, wait_status, usage = os.wait4(proc.pid, 0)
        timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
        err_file.seek(0)
        return Run(proc.returncode, out_path if case.stdout in ("pipe", "file") else None,
                   err_file.read(), time.monotonic() - started, usage.ru_maxrss * 1024,
                   conclude())


def kill_group(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:  # ended just now
        pass


# The terminal of the console cases: a line of up to 80 characters takes
# one row, and the longest line in the table never scrolls the banner away.
COLUMNS, ROWS = 80, 100


def launch_on_terminal(command, work, env, case, launch, out_path):
    """Run the launcher with standard input, output or both on a new
    pseudo-terminal, where Wine gives it a real console, and the other on
    /dev/null or `out_path`; return its exit status, and as stdout the
    screen's rows as a terminal emulator draws them (trailing blanks and
    blank rows at the bottom dropped), or `out_path`.  Under Wine both are
    on the terminal, and the waiter gives the launcher the file in place of
    one (see set_up): that is a console for the other, however Wine takes a
    terminal on one Unix descriptor and not the other."""
    try:
        import pyte
    except ImportError:
        sys.exit("console cases need pyte: Debian's python3-pyte (scripts/install-deps "
                 "installs it)")
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    on_terminal = launch.wine is not None or case.stdin == "console"
    with tempfile.TemporaryFile() as err_file, open(out_path, "wb") as out_file:
        started = time.monotonic()
        proc = subprocess.Popen(command, cwd=work, env=env,
                                stdin=slave if on_terminal else subprocess.DEVNULL,
                                stdout=(slave if launch.wine or case.stdout == "console"
                                        else out_file),
                                stderr=err_file, start_new_session=True)
        os.close(slave)
        timer = threading.Timer(case.limits.seconds or 900, kill_group, (proc.pid,))
        timer.start()
        drawn = bytearray()
        launch.pid = proc.pid
        conclude = start_during(case.during, work, launch, lambda: bytes(drawn))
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
    return Run(status, trim_rows(screen.display) if case.stdout == "console" else out_path,
               stderr, seconds, failures=conclude())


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


class Wine:
    """Runs a Windows build: through tests/waiter.c, a 64-bit Wine process
    (which needs no qemu), which tells the launcher's Windows exit code
    whatever becomes of its Unix process; or, for a Ctrl-C or Ctrl-Break as
    it exits, through tests/interrupter.c, of the build's own bitness, which
    tells that too.  `emulator` is the build's own Wine loader; wine64 and
    wineserver are beside it.  `ticker` is tests/ticker.c, for commands
    that show whether they still run."""

    def __init__(self, emulator, waiter=None, interrupter=None, ticker=None):
        folder = Path(emulator).parent
        self.wine64, self.wineserver = folder / "wine64", folder / "wineserver"
        self.waiter = waiter and Path(waiter).resolve()
        self.interrupter = interrupter and Path(interrupter).resolve()
        self.ticker = ticker and Path(ticker).resolve()
        for program in (self.wine64, self.wineserver):
            if not os.access(program, os.X_OK):
                sys.exit(f"{program} not found: the Windows builds are tested under Wine. "
                         "Install Debian's wine, wine64 and wine32:i386 (scripts/install-deps "
                         "does).")

    def command(self, launch, status):
        bound = ["--largest-free", str(launch.largest_free)] if launch.largest_free else []
        starter = ([str(self.interrupter), windows_path(status), launch.event_at_exit]
                   if launch.event_at_exit else
                   [str(self.waiter), *bound, *launch.streams, windows_path(status)])
        return (FIXED_LAYOUT + [str(self.wine64)] + starter + [windows_path(launch.exe)] +
                launch.args)

    def end(self, pid):
        """End Windows process `pid` from outside, as Windows' own tools do
        (taskkill /F: TerminateProcess); return taskkill's failures."""
        run = subprocess.run(FIXED_LAYOUT + [str(self.wine64), "taskkill", "/F", "/PID", str(pid)],
                             env=wine_env(), stdin=subprocess.DEVNULL, capture_output=True)
        return ([] if run.returncode == 0 else
                [f"taskkill /F /PID {pid} failed with status {run.returncode}: "
                 f"{shorten(run.stdout + run.stderr)}"])


def windows_path(path):
    """The path as Wine's drive Z:, the root of the file system, names it."""
    return "Z:" + str(path).replace("/", "\\")


# Wine's message for a process that a console event ended, for want of a
# handler of its own: "0123:fixme:console:default_ctrl_handler Terminating
# process 12c on event 0" (its process's ID first, under WRITES_TRACED).
ENDED_BY_EVENT = re.compile(rb"^(?:[0-9a-f]+:)?[0-9a-f]+:fixme:console:default_ctrl_handler "
                            rb"Terminating process ([0-9a-f]+) on event \d+\n", re.MULTILINE)
# Where a case judges the launcher's console writes, Wine traces every
# console call, each line with its process's and thread's IDs first; a
# WriteConsoleW call as "00e8:00ec:trace:console:WriteConsoleW
# (0000000000000030,L"echo \d83d\de00\r\n",8,...)": the first units written,
# escaped (\r, \n, \t, \", \\, and \XXXX for a unit outside printable ASCII;
# "..." after them where there are more than about 290), then how many.
WRITES_TRACED = ",trace+console,+pid"
TRACE = re.compile(rb"^[0-9a-f]+:[0-9a-f]+:trace:.*\n", re.MULTILINE)
CONSOLE_WRITE = re.compile(rb'^([0-9a-f]+):[0-9a-f]+:trace:console:WriteConsoleW '
                           rb'\([0-9A-Fa-f]+,L"((?:[^"\\]|\\.)*)"(\.\.\.)?,(\d+),', re.MULTILINE)
TRACED_UNIT = re.compile(r'\\([0-9a-fA-F]{4}|[nrt"\\])|(.)', re.DOTALL)
ESCAPED = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


def traced_units(text):
    """The UTF-16 units that a trace shows, escaped, in `text`."""
    return [int(escape, 16) if len(escape) == 4 else ord(ESCAPED[escape]) if escape
            else ord(plain) for escape, plain in TRACED_UNIT.findall(text)]


def console_writes(stderr, pid, lines):
    """How the console writes of process `pid`, as Wine traced them, are
    not `lines`, each with CR LF, in pieces cut between characters: each
    write goes on where the one before it ended, and none ends with the
    first half of a surrogate pair, which would reach the console alone."""
    whole = "".join(line + "\r\n" for line in lines).encode("utf-16-le")
    units = struct.unpack(f"<{len(whole) // 2}H", whole)
    writes = [(traced_units(m[2].decode("ascii")), m[3], int(m[4]))
              for m in CONSOLE_WRITE.finditer(stderr) if int(m[1], 16) == pid]
    failures, offset = [], 0
    for number, (head, cut, length) in enumerate(writes, 1):
        expected = list(units[offset:offset + len(head)])
        if head != expected or not cut and len(head) != length:
            return failures + [f"console write {number} of {len(writes)}, at UTF-16 unit "
                               f"{offset}: {length} units from {shown(head)}, expected the "
                               f"units from {shown(expected)}"]
        offset += length
        if offset <= len(units) and 0xD800 <= units[offset - 1] <= 0xDBFF:
            failures.append(f"console write {number} of {len(writes)} (UTF-16 units "
                            f"{offset - length} to {offset - 1}) ends with "
                            f"U+{units[offset - 1]:04X}, the first half of a surrogate pair, "
                            "whose second half starts the next write")
    if offset != len(units):
        failures.append(f"the console writes hold {offset} UTF-16 units, expected {len(units)}, "
                        "the lines' and their CR LF's")
    return failures


def shown(units, most=40):
    return repr("".join(map(chr, units[:most]))) + ("..." if len(units) > most else "")


def run_case(case, exe, wine, winedebug=WINEDEBUG):
    """Run one case against the launcher `exe`, under Wine where `wine` is
    a Wine; return its failures."""
    windows = wine is not None
    env = dict(wine_base(),
               WINEDEBUG=winedebug + (WRITES_TRACED if traces_writes(case, windows) else ""))
    if case.locale:
        env.update(locale_env(case.locale))
    with tempfile.TemporaryDirectory(prefix="vennocast-e2e-") as tmp, \
            tempfile.TemporaryDirectory(prefix="vennocast-e2e-out-") as out:
        work, out = Path(tmp), Path(out)
        launch = set_up(case, exe, wine, work, out)
        command = (wine.command(launch, launch.status) if windows else
                   [str(launch.exe)] + launch.args)
        command = as_user(launch.user) + command
        if case.limits.address_space:
            command = ["prlimit", f"--as={case.limits.address_space}", "--"] + command
        run = launch_command(command, work, env, case, launch, out / "stdout")
        return judge(case, launch, run, work)


def traces_writes(case, windows):
    """Whether Wine traces the launcher's console writes, for the case to judge."""
    return windows and case.writes is not None


def set_up(case, exe, wine, work, out):
    """Lay out the folder `work` for `case` (its layout, then run.bat);
    return its Launch, whose record (on Windows) goes to `out`."""
    launch = Launch(exe, wine, out / "status", case.limits.largest_free)
    if wine and case.stdin != ("console" if case.stdout == "console" else "null"):
        launch.streams = (["--stdout", windows_path(out / "stdout")] if case.stdin == "console"
                          else ["--stdin", "NUL"])
    if case.layout:
        case.layout(work, launch)
    runbat = pick(case.runbat, wine is not None)
    if runbat is not None:
        with open(work / "run.bat", "wb") as f:
            for block in blocks([runbat]):
                f.write(block)
    return launch


def judge(case, launch, run, work):
    """The failures of `case`, which ran as `launch` in the folder `work`
    and gave `run`."""
    windows = launch.wine is not None
    nl = b"\r\n" if windows else b"\n"
    traced = traces_writes(case, windows)
    stdout, stderr = run.stdout, run.stderr
    failures = []
    if windows:
        # The waiter's (or interrupter's) record, not its Unix status: see
        # tests/waiter.c.
        recorded = launch.status.read_text().split() if launch.status.exists() else None
        run.status = int(recorded[1]) if recorded and len(recorded) > 1 else None
        # The interrupter's third word: whether the launcher was still
        # there once its Ctrl-C routine had run.
        if recorded and launch.event_at_exit and recorded[2:] != ["outlived"]:
            failures.append(f"a {launch.event_at_exit.title()} that came once the command "
                            "had ended ended the launcher, which had no handler of its own "
                            "for it then")
        ended = [int(pid, 16) for pid in ENDED_BY_EVENT.findall(stderr)]
        if recorded and int(recorded[0]) in ended:
            failures.append("a console event ended the launcher, which has no handler "
                            "of its own for it")
        stderr = ENDED_BY_EVENT.sub(b"", stderr)
        if traced:
            failures += (console_writes(stderr, int(recorded[0]), case.writes)
                         if recorded else [])
            stderr = TRACE.sub(b"", stderr)
    if case.limits.seconds and run.seconds >= case.limits.seconds:
        failures.append(f"still running after {case.limits.seconds} s: stopped")
    elif run.status is None:
        starter = "interrupter" if launch.event_at_exit else "waiter"
        failures.append(f"the {starter} recorded no exit status")
    elif case.status is not None and run.status != case.status:
        failures.append(f"exit status {run.status}, expected {case.status}")
    if case.limits.peak_memory and run.peak > case.limits.peak_memory:
        failures.append(f"peak memory {run.peak / MIB:.1f} MiB, expected at most "
                        f"{case.limits.peak_memory / MIB:.1f} MiB")
    failures += run.failures
    expected = pick(case.out, windows)
    if case.stdout == "console":
        expected = terminal_rows(pick(line, windows) for line in expected)
        if stdout != expected:
            failures.append("screen\n  got:      " + "\n            ".join(stdout) +
                            "\n  expected: " + "\n            ".join(expected))
    elif expected is not None:
        lines = [part for line in expected for part in (pick(line, windows), nl)]
        difference = stdout_difference(stdout, lines, isinstance(expected, Starts))
        if difference:
            failures.append(f"stdout {difference}")
    if pick(case.quiet, windows) and stderr:
        failures.append(f"stderr not empty: {stderr!r}")
    for check in pick(case.after, windows):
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


def run_property(exe, wine, seed, count):
    """Random first lines of letters, blanks, tabs, CR and LF behind a
    command that does nothing: the echoed line must follow the rule.  Each
    line is a run of its own; on Windows, all of them through one waiter."""
    rng = random.Random(seed)
    alphabet = b"abcXYZ \t\r\n"
    files = [pick(NOTHING, wine is not None) +
             bytes(rng.choice(alphabet) for _ in range(rng.randrange(0, 24)))
             for _ in range(count)]
    cases = [Case("random", data, [BANNER, first_line(data)]) for data in files]
    if wine:
        failures, each = run_through_one_waiter(cases, exe, wine)
    else:
        failures, each = [], [run_case(case, exe, wine) for case in cases]
    return failures + [f"run.bat {data!r}: {failure}" for data, found in zip(files, each)
                       for failure in found]


# How long the one waiter of run_through_one_waiter may take before it is
# taken for hung, and ended: under CTest's limit, so that the test says so.
ONE_WAITER_SECONDS = 840


def run_through_one_waiter(cases, exe, wine):
    """Run `cases` (each with its output to a file, and nothing beside or
    around the launcher) one after another through one waiter (see
    tests/waiter.c, --runs), and judge each as run_case does; return the
    failures of the waiter itself, and each case's.  Wine's own messages
    are the waiter's, of no one run: each run's standard error is its own
    followed by them."""
    for case in cases:
        if (case.stdout not in ("pipe", "file") or case.stdin != "null" or case.locale or
                case.writes is not None or case.during or case.limits != Limits()):
            raise ValueError(f"case {case.name} needs a run of its own")
    env = dict(wine_base(), WINEDEBUG=WINEDEBUG)
    with tempfile.TemporaryDirectory(prefix="vennocast-e2e-runs-") as tmp, \
            contextlib.ExitStack() as stack:
        runs = []
        for case in cases:
            work, out = (Path(stack.enter_context(tempfile.TemporaryDirectory(prefix=prefix)))
                         for prefix in ("vennocast-e2e-", "vennocast-e2e-out-"))
            launch = set_up(case, exe, wine, work, out)
            # As run_case's, there before the launcher runs: the waiter
            # makes them anew, and a run that it never started has them empty.
            for name in ("stdout", "stderr"):
                (out / name).touch()
            if launch.exe != exe or launch.args or launch.user or launch.event_at_exit:
                raise ValueError(f"case {case.name} needs a run of its own")
            runs.append((case, launch, work, out))
        listing = Path(tmp) / "runs"
        listing.write_text("".join(f"{windows_path(work)}\t{windows_path(out)}\n"
                                   for _, _, work, out in runs), encoding="utf-8")
        command = (FIXED_LAYOUT + [str(wine.wine64), str(wine.waiter), "--runs",
                                   windows_path(listing), windows_path(exe)])
        with tempfile.TemporaryFile() as err_file:
            waiter = subprocess.Popen(command, cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=err_file,
                                      start_new_session=True)
            try:
                status, hung = waiter.wait(timeout=ONE_WAITER_SECONDS), False
            except subprocess.TimeoutExpired:
                kill_group(waiter.pid)
                status, hung = waiter.wait(), True
            err_file.seek(0)
            wine_says = err_file.read()
        failures = []
        recorded = sum(len(launch.status.read_text().split()) == 2 for _, launch, _, _ in runs
                       if launch.status.exists())
        if hung or recorded < len(runs):
            failures.append((f"the waiter did not end in {ONE_WAITER_SECONDS} s, and was ended"
                             if hung else f"the waiter ended with Unix status {status}")
                            + f" with {recorded} of {len(runs)} runs recorded"
                            + (f"; it said: {shorten(wine_says)}" if wine_says else ""))
        each = [judge(case, launch,
                      Run(None, out / "stdout", (out / "stderr").read_bytes() + wine_says, None),
                      work)
                for case, launch, work, out in runs]
    return failures, each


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


def wine_base():
    """os.environ, with the tests' Wine prefix and runtime folder."""
    RUNTIME.mkdir(mode=0o700, parents=True, exist_ok=True)
    return dict(os.environ, WINEPREFIX=str(WINEPREFIX), XDG_RUNTIME_DIR=str(RUNTIME))


def wine_env():
    return dict(wine_base(), WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=")


def make_wine_prefix(wine):
    """Make the Wine prefix that both Windows builds share, once, and start
    a Wine server on it that stays up until wine-stop: no test then starts
    one of its own, or meets one that is shutting down.  A prefix made
    before from the same packages and settings is unpacked from its copy
    (see cached_prefix), not made anew.

    Builds tested side by side may ask at the same time: a lock serialises them."""
    ready = WINEPREFIX / ".vennocast-ready"
    WINEPREFIX.parent.mkdir(parents=True, exist_ok=True)
    with open(WINEPREFIX.parent / "wineprefix.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not ready.exists():
            shutil.rmtree(WINEPREFIX, ignore_errors=True)
            cached = cached_prefix(wine)
            if cached and cached.exists():
                WINEPREFIX.mkdir()
                subprocess.run(["tar", "-C", str(WINEPREFIX), "-xf", str(cached)], check=True)
            else:
                subprocess.run(FIXED_LAYOUT + [str(wine.wine64), "wineboot", "--init"],
                               env=wine_env(), check=True, stdin=subprocess.DEVNULL, timeout=900)
                subprocess.run([str(wine.wineserver), "--wait"], env=wine_env(), check=True,
                               timeout=900)
                if cached:
                    keep_prefix(cached)
            ready.touch()
        # Status 2: one is up already.  Its standard streams go nowhere, or
        # CTest would wait for it to close them.
        status = subprocess.run([str(wine.wineserver), "--persistent"], env=wine_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode
        if status not in (0, 2):
            sys.exit(f"{wine.wineserver} --persistent failed with status {status}")


def cached_prefix(wine):
    """Where in CACHES a copy of the prefix that `wineboot --init` makes
    here is kept (a tar, which may not be there yet), named by what decides
    its contents: the installed Wine packages' versions, the Wine that makes
    it and wine_env's DLL overrides; the user, whose name and home folder it
    holds (drive_c/users/USER, links to the home folder and the desktop
    folders that user-dirs.dirs names), the host name, and the locale and
    time zone, which its registry holds.  Nothing in it names the clone.
    None where CACHES cannot be written (not root), or no Wine package is
    installed."""
    try:
        (CACHES / "wineprefix").mkdir(parents=True, exist_ok=True)
    except OSError:
        return None
    if not os.access(CACHES / "wineprefix", os.W_OK):
        return None
    query = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${binary:Package} "
                            "${Version}\n", "wine*", "libwine*"],
                           capture_output=True, text=True)
    packages = sorted(line[4:] for line in query.stdout.splitlines() if line.startswith("ii "))
    if not packages:
        return None
    home = Path.home()
    user_dirs = Path(os.environ.get("XDG_CONFIG_HOME") or home / ".config") / "user-dirs.dirs"
    facts = [*packages, f"wine64 {wine.wine64}", f"wineserver {wine.wineserver}",
             f"WINEDLLOVERRIDES={wine_env()['WINEDLLOVERRIDES']}",
             f"user {pwd.getpwuid(os.getuid()).pw_name}", f"home {home}",
             f"user-dirs {user_dirs.read_bytes() if user_dirs.exists() else None!r}",
             f"host {socket.gethostname()}",
             *(f"{name}={value}" for name, value in sorted(os.environ.items())
               if name in ("LANG", "LANGUAGE", "TZ") or name.startswith("LC_"))]
    key = hashlib.sha256("\n".join(facts).encode()).hexdigest()[:32]
    return CACHES / "wineprefix" / f"{key}.tar"


def keep_prefix(cached):
    """Copy the new prefix to `cached`, all at once: another clone that
    looks for it at the same time finds it whole or not at all.  Less the
    file that names the running Wine server's folder.  The copies of other
    keys go: the cache holds the last prefix made, as release.root's holds
    the last root's packages."""
    fd, partial = tempfile.mkstemp(dir=cached.parent, prefix=f"{cached.name}.")
    os.close(fd)
    try:
        subprocess.run(["tar", "-C", str(WINEPREFIX), "--exclude=./wineserver", "-cf",
                        partial, "."], check=True)
        os.replace(partial, cached)
    finally:
        Path(partial).unlink(missing_ok=True)
    for other in cached.parent.glob("*.tar"):
        if other != cached:
            other.unlink(missing_ok=True)


def stop_wine_server(wine):
    subprocess.run([str(wine.wineserver), "--kill"], env=wine_env(), stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    lister = sub.add_parser("list")
    lister.add_argument("--windows", action="store_true")
    lister.add_argument("--32-bit", dest="bits32", action="store_true")
    lister.add_argument("--sanitized", action="store_true")
    runner = sub.add_parser("run")
    prop = sub.add_parser("property")
    for action in (runner, prop):
        action.add_argument("--exe", type=Path, required=True)
        action.add_argument("--emulator")
        action.add_argument("--waiter")
        action.add_argument("--interrupter")
        action.add_argument("--ticker")
    runner.add_argument("case")
    prop.add_argument("--seed", type=int, required=True)
    prop.add_argument("--count", type=int, required=True)
    for action in ("wine-prefix", "wine-stop"):
        sub.add_parser(action).add_argument("--emulator", required=True)
    opts = parser.parse_args()

    if opts.action == "list":
        build = Build(opts.windows, opts.bits32, opts.sanitized)
        print("\n".join(case.name for case in CASES if case.only(build)))
        return
    wine = (Wine(opts.emulator, getattr(opts, "waiter", None), getattr(opts, "interrupter", None),
                 getattr(opts, "ticker", None)) if opts.emulator else None)
    if opts.action == "wine-prefix":
        make_wine_prefix(wine)
        return
    if opts.action == "wine-stop":
        stop_wine_server(wine)
        return
    if wine and not (wine.waiter and wine.interrupter and wine.ticker):
        sys.exit("--emulator needs --waiter, --interrupter and --ticker, the programs that run "
                 "the launcher under Wine and its commands there")
    if opts.action == "property":
        failures = run_property(opts.exe.resolve(), wine, opts.seed, opts.count)
        print("\n".join(failures) or f"{opts.count} random first lines, seed {opts.seed}: all "
              "echoed by the rule")
        sys.exit(1 if failures else 0)
    case = next((c for c in CASES if c.name == opts.case), None)
    if case is None:
        sys.exit(f"no case named {opts.case!r}")
    failures = run_case(case, opts.exe.resolve(), wine)
    for failure in failures:
        print(f"{case.name}: {failure}")
    if failures and wine:
        # Wine keeps quiet under WINEDEBUG=-all; once more with its own
        # messages on, to show what it said.  The verdict stands either way.
        again = run_case(case, opts.exe.resolve(), wine, winedebug="err+all")
        print(f"{case.name}: once more with Wine's messages on:")
        for failure in again or ["passed"]:
            print(f"  {failure}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
