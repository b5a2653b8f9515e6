#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""What the launcher costs on top of the command it runs.

1. Launch overhead: the launcher running `true`, against `sh -c true` alone
   and against bench/floor.c, the least a launcher can do (stdio), linked
   as the launcher is (glibc from the system) and statically.
2. Scaling: first lines of growing size, no line end, stdout to /dev/null.
3. A short first line followed by a large rest of file, which is never read.

Times come from hyperfine (medians), peak memory from /usr/bin/time.
Writes the results as a Markdown table (docs/performance.md by default).
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

KIB, MIB = 1024, 1024 * 1024


def hyperfine(commands, cwd, runs, warmup, rounds=1):
    """Median wall time in seconds of each command, run without a shell.

    hyperfine times one command after another; over several rounds, drift
    in the machine's speed falls on every command alike."""
    times = [[] for _ in commands]
    for _ in range(rounds):
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            subprocess.run(
                ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup),
                 "--runs", str(runs), "--export-json", out.name, *commands],
                cwd=cwd, check=True, stdout=subprocess.DEVNULL)
            for mine, result in zip(times, json.load(open(out.name))["results"]):
                mine.extend(result["times"])
    return [statistics.median(t) for t in times]


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def peak_kib(command, cwd):
    """Peak resident set size in KiB of one run, stdout to /dev/null."""
    with tempfile.NamedTemporaryFile(mode="r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *command], cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return int(report.read().split()[-1])


def write_runbat(directory, first_line, rest=0):
    """run.bat holding first_line, then a line end and `rest` more bytes."""
    directory.mkdir(parents=True, exist_ok=True)
    with open(directory / "run.bat", "wb") as f:
        f.write(first_line)
        if rest:
            f.write(b"\n")
            block = b"echo never read\n" * (MIB // 16)
            for _ in range(rest // len(block)):
                f.write(block)
    return directory


def paragraph(text):
    """A paragraph of the page, wrapped as the project's text is."""
    return textwrap.fill(text, width=76, break_on_hyphens=False)


def size_name(n):
    return f"{n // MIB} MiB" if n >= MIB else f"{n // KIB} KiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launcher", type=Path, required=True)
    parser.add_argument("--floor", type=Path, required=True,
                        help="bench/floor.c, linked as the launcher is")
    parser.add_argument("--static-floor", type=Path, required=True,
                        help="bench/floor.c, linked statically")
    parser.add_argument("--output", type=Path, required=True)
    parser.add_argument("--quick", action="store_true",
                        help="few runs, small files: checks that the benchmark works")
    opts = parser.parse_args()
    launcher, floor, static_floor = (str(path.resolve()) for path in
                                     (opts.launcher, opts.floor, opts.static_floor))

    runs, warmup, rounds = (5, 1, 1) if opts.quick else (400, 50, 5)
    sizes = [KIB, MIB] if opts.quick else [KIB, MIB, 16 * MIB, 128 * MIB]
    big_rest = 4 * MIB if opts.quick else 512 * MIB

    # The page states its licence, as every file of the project does.
    # REUSE-IgnoreStart
    lines = ["<!-- SPDX-FileCopyrightText: 2026 The Vennocast authors -->",
             "<!-- SPDX-License-Identifier: MIT -->", "", "# Performance", "",
             paragraph(f"Measured by `bench/run` on {cpu_model()}, {os.cpu_count()} cores, "
                       f"{platform.system()} {platform.release()}"
                       f"{' (quick mode: too few runs to mean much)' if opts.quick else ''}. "
                       "Times are hyperfine medians (no shell in between); memory is the "
                       "peak resident set size from `/usr/bin/time`."), ""]
    # REUSE-IgnoreEnd

    with tempfile.TemporaryDirectory(prefix="vennocast-bench-") as tmp:
        tmp = Path(tmp)
        true_dir = write_runbat(tmp / "true", b"true\n")
        ours, sh, least, static = hyperfine([launcher, "sh -c true", floor, static_floor],
                                            true_dir, runs, warmup, rounds)
        lines += ["## Launch overhead", "",
                  paragraph("run.bat holds `true`. The floor is `bench/floor.c`: the same "
                            "steps in C with stdio, built as the launcher is (glibc from the "
                            "system, position-independent, hardened alike), and linked "
                            "statically."), "",
                  "| Command | Median | vs floor |", "|---|---:|---:|",
                  f"| `vennocast` | {ours * 1e3:.3f} ms | {ours / least:.3f} |",
                  f"| floor (`bench/floor.c`) | {least * 1e3:.3f} ms | 1.000 |",
                  f"| floor, static | {static * 1e3:.3f} ms | {static / least:.3f} |",
                  f"| `sh -c true` alone | {sh * 1e3:.3f} ms | {sh / least:.3f} |",
                  "", paragraph(f"The launcher adds {(ours - sh) * 1e3:.3f} ms to running "
                                f"`sh -c true` directly; the floor adds "
                                f"{(least - sh) * 1e3:.3f} ms, and {(static - sh) * 1e3:.3f} ms "
                                f"linked statically. {runs * rounds} runs of each, in {rounds} "
                                "interleaved rounds."), ""]

        lines += ["## Scaling with the first line", "",
                  paragraph("One line of `:` and `x`s, no line end, stdout to /dev/null. Past "
                            "128 KiB the kernel refuses so long an argument to `sh`; the "
                            "launcher's own read and echo are what is measured."), "",
                  "| First line | Median | Extra time per MiB | Peak memory "
                  "| Extra memory / line |",
                  "|---|---:|---:|---:|---:|"]
        base_time = base_peak = None
        for size in sizes:
            d = write_runbat(tmp / f"line-{size}", b": " + b"x" * (size - 2))
            (median,) = hyperfine([launcher], d, max(3, runs // 40), 1)
            peak = peak_kib([launcher], d)
            os.unlink(d / "run.bat")
            if base_time is None:
                # The smallest line: what every run costs whatever its length.
                base_time, base_peak = median, peak
                extra_time = extra_memory = "–"
            else:
                extra_time = f"{(median - base_time) * 1e3 * MIB / size:.2f} ms"
                extra_memory = f"{(peak - base_peak) * KIB / size:.2f}"
            lines.append(f"| {size_name(size)} | {median * 1e3:.1f} ms | {extra_time} | "
                         f"{peak / 1024:.1f} MiB | {extra_memory} |")
        lines += ["", "Extra: above the 1 KiB line, per MiB or per byte of the line."]

        short = write_runbat(tmp / "short", b"true")
        tail = write_runbat(tmp / "tail", b"true", big_rest)
        short_t, = hyperfine([launcher], short, max(3, runs // 4), warmup)
        tail_t, = hyperfine([launcher], tail, max(3, runs // 4), warmup)
        lines += ["", "## A short first line before a large rest of file", "",
                  "| run.bat | Median | Peak memory |", "|---|---:|---:|",
                  f"| `true` alone | {short_t * 1e3:.3f} ms | "
                  f"{peak_kib([launcher], short) / 1024:.1f} MiB |",
                  f"| `true` then {size_name(big_rest)} more | {tail_t * 1e3:.3f} ms | "
                  f"{peak_kib([launcher], tail) / 1024:.1f} MiB |", ""]

    opts.output.parent.mkdir(parents=True, exist_ok=True)
    opts.output.write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
