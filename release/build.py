# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The steps inside a Debian root, as its plan gives them.  run(): install
the recorded packages, write the source archive of each commit's tree
where asked, run each release workflow into WORK/out, the sources' own
code as an unprivileged user in namespaces of its own, and put onto each
exe the signature that the plan gives it; then, to make a release,
finish(), the one step that the signing variables reach: sign each exe,
and write the manifests and SHA256SUMS into WORK/out."""

import concurrent.futures
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import threading
from pathlib import Path

from release import (Failure, as_user, contents, manifests, output_of, plan, root,
                     snapshots, source, sums)

# Who builds the sources: their configure, build and package steps are
# code that a package's sources bring.  Each workflow runs as a user of its
# own (a uid that no account has, drawn at random from BUILDER_UIDS, so that
# what bounds its processes is its own), with no capabilities, in PID,
# mount, network, IPC and UTS namespaces of their own (their own /proc, no
# network), as Debian's builders build packages.  All that it may write is
# a file system in memory of its own, BOUNDS["disk"] in size: its copy of
# the sources, its home, and /tmp, /var/tmp and /dev/shm; it goes with the
# namespaces.  Its package is copied out by that user too, once every
# process of the build is gone, never following a link (COPIER), and
# this side takes at most a package's bound from it.
BUILDER_UIDS = range(0x60000000, 0x70000000)
MIB = 1024 * 1024
BOUNDS = {
    "processes": 2048,              # running at once, as its user
    "memory": 4096 * MIB,           # address space, of each process
    "disk": 2048 * MIB,             # all that it writes, and its log
    "seconds": 3600,                # the workflow, from its start
}
# Where a build writes what it thinks temporary: each is its own file
# system's folder, mounted over these, so that its folder cannot lie in one.
TEMP_PLACES = ("/tmp", "/var/tmp", "/dev/shm")
NAMESPACES = ["unshare", "--pid", "--fork", "--kill-child", "--mount", "--mount-proc", "--net",
              "--ipc", "--uts"]
# What the copy out's exit status says.
NOT_A_FILE, TOO_BIG, FAILED, DISK_FULL, PROCESSES_FULL = 11, 12, 13, 14, 15
# A build that ran into its bound of processes leaves nearly that many
# behind it; one that did not, far fewer.
NEARLY = 64


def install(wanted):
    """The packages [(name, version)] at their versions, where apt's
    sources (the mirror, and any snapshot given) have them, else the
    mirror's: the rebuilt BUILDINFO's
    Installed-Build-Depends then shows which, and the comparison names
    them."""
    madison = output_of("apt-cache", "madison", *sorted({name.split(":")[0]
                                                         for name, _ in wanted}))
    available = {tuple(part.strip() for part in line.split("|")[:2])
                 for line in madison.splitlines()}
    installs = [f"{name}={version}" if (name.split(":")[0], version) in available else name
                for name, version in wanted]
    output_of("apt-get", "install", "-y", "-q", "--no-install-recommends", "--allow-downgrades",
              *installs, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def as_builder(uid, command, home, bounds=None):
    """`command` as the user `uid` runs it: no capabilities, no groups,
    within `bounds` where given, and with HOME `home` and no other
    variables but PATH and the locale."""
    limits = ["prlimit", f"--nproc={bounds['processes']}", f"--as={bounds['memory']}",
              f"--fsize={bounds['disk']}", "--"] if bounds else []
    return [*limits, *as_user(uid, uid), "env", "-i", f"HOME={home}", f"PATH={root.PATH}",
            "LC_ALL=C.UTF-8", *command]


def propagation():
    """How the build's mount namespace takes the mounts of this one: made
    private, so that none of its own is seen outside it.  A chroot's / is
    no mount point, which unshare cannot make private; the step in a root
    runs in a mount namespace of its own, private already (root.step()),
    and unshare leaves it as it is."""
    # Where / is no mount point, no mount of this process's lists it as
    # its mount point (the fifth field).
    with open("/proc/self/mountinfo") as mounts:
        mounted = any(line.split()[4] == "/" for line in mounts)
    return ["--propagation", "private" if mounted else "unchanged"]


def confinement(tree, folder, package, uid, bounds, command):
    """The shell script, run as root in the build's new namespaces, that
    mounts its file system at `folder`, copies the sources `tree` in, runs
    `command` there within `bounds`, its output on standard error, then
    ends every process that it left and copies `package` (relative to the
    copy) to standard output; its exit status says how it went."""
    home, copy, tmp = f"{folder}/home", f"{folder}/src", f"{folder}/tmp"
    build = shlex.join(as_builder(uid, command, home, bounds))
    copier = shlex.join(as_builder(uid, ["python3", "-I", "-c", COPIER, package,
                                         str(contents.LIMITS["download"])], home))
    return f"""set -eu
mount -t tmpfs -o size={bounds['disk']},mode=0755,nosuid,nodev vennocast-build {folder}
mkdir {copy} {home} {tmp}
chmod 1777 {tmp}
for place in {" ".join(TEMP_PLACES)}; do
  [ ! -d "$place" ] || mount --bind {tmp} "$place"
done
cp -a {shlex.quote(str(tree))}/. {copy}
chown -R {uid}:{uid} {copy} {home}
status=0
(cd {copy} && exec {build}) </dev/null >&2 || status=$?
left=$(find /proc -mindepth 1 -maxdepth 1 -name '[0-9]*' -user {uid} | wc -l)
kill -KILL -1 2>/dev/null || true
[ "$status" -eq 0 ] || echo "vennocast: the workflow exited $status" >&2
[ "$left" -lt {bounds['processes'] - NEARLY} ] || exit {PROCESSES_FULL}
if [ "$status" -ne 0 ]; then
  free=$(stat -f -c '%a * %S' {folder})
  [ $(($free)) -ge {MIB} ] || exit {DISK_FULL}
  exit {FAILED}
fi
cd {copy}
exec {copier}
"""


# The copy out, as the builder runs it: the package at the path given,
# relative to the folder it starts in, where each part of that path is what
# the build left there, a folder or at its end a file, never a link, and no
# bigger than the bound given; else its exit status says why.
COPIER = f"""
import os, stat, sys
path, bound = sys.argv[1].split("/"), int(sys.argv[2])
try:
    at = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
    for part in path[:-1]:
        at = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=at)
    fd = os.open(path[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY, dir_fd=at)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        sys.exit({NOT_A_FILE})
except OSError:
    sys.exit({NOT_A_FILE})
with os.fdopen(fd, "rb") as package:
    data = package.read(bound + 1)
if len(data) > bound:
    sys.exit({TOO_BIG})
sys.stdout.buffer.write(data)
"""


def workflow(tree, build, work, number, bounds=None):
    """The package that the release workflow makes of the sources in
    `tree`, dated as the build says, in work/building/NAME.package: built
    in a copy of them within `bounds` (default: BOUNDS), so that nothing
    that the build does reaches `tree`, another build, or this machine
    but its log, work/building/NAME.log.  The package is taken from the
    copy only where it is a file in it, and no bigger than a package may
    be."""
    print(f"Building and packaging {build.preset}", flush=True)
    bounds = bounds or BOUNDS
    name = f"{build.commit}-{build.preset}-{build.source_date}-{number}"
    building = Path(work) / "building"
    folder, log, made = (building / f"{name}{end}" for end in ("", ".log", ".package"))
    real = os.path.realpath(building)
    place = next((place for place in TEMP_PLACES
                  if real == place or real.startswith(f"{place}/")), None)
    if place:
        raise Failure(f"a build's folder cannot lie in {place}, which a build gets one of its "
                      f"own for: {building} does")
    folder.mkdir(parents=True)
    # A rebuild records the archive's times that its package records.
    dates = ([f"{snapshots.DATES_VARIABLE}={','.join(build.archive_dates)}"]
             if build.archive_dates is not None else [])
    command = [f"SOURCE_DATE_EPOCH={build.source_date}", *dates, "cmake", "--workflow",
               "--preset", build.preset]
    package = f"build/{build.preset}/{build.package}"
    uid = random.choice(BUILDER_UIDS)
    script = confinement(tree, folder, package, uid, bounds, command)
    with open(log, "wb") as said, open(made, "wb") as out:
        process = subprocess.Popen([*NAMESPACES, *propagation(), "--", "sh", "-c", script],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=said)
        reader = threading.Thread(target=bounded_copy, args=(process.stdout, out,
                                                             contents.LIMITS["download"]))
        reader.start()
        try:
            status = process.wait(timeout=bounds["seconds"])
        except subprocess.TimeoutExpired:
            # The namespace's first process, and with it every other one:
            # unshare ends once they all have.
            many = len(running_as(uid)) >= bounds["processes"] - NEARLY
            for child in children(process.pid):
                os.kill(child, signal.SIGKILL)
            process.wait()
            reader.join()
            raise Failure(f"the workflow {build.preset} ran for longer than the "
                          f"{bounds['seconds']} s that a build may take" +
                          f", having reached the {bounds['processes']} processes that a build "
                          "may run" * many + ":\n" + tail(log))
        reader.join()
    shown = {NOT_A_FILE: f"the workflow {build.preset} made no {build.package}",
             TOO_BIG: f"the workflow {build.preset} made a {build.package} of more than "
                      f"{contents.LIMITS['download']} bytes, a package's bound",
             DISK_FULL: f"the workflow {build.preset} failed, having filled the "
                        f"{bounds['disk'] // MIB} MiB that a build may write",
             PROCESSES_FULL: f"the workflow {build.preset} failed, having reached the "
                             f"{bounds['processes']} processes that a build may run"}
    if os.stat(log).st_size >= bounds["disk"]:
        raise Failure(f"the workflow {build.preset} filled the {bounds['disk'] // MIB} MiB "
                      "that a build may write, with its log")
    if status in shown:
        raise Failure(shown[status] + (":\n" + tail(log)) * (status != NOT_A_FILE))
    if status != 0:
        raise Failure(f"the workflow {build.preset} failed:\n" + tail(log))
    return made


def children(pid):
    return [int(child) for child in
            Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


def running_as(uid):
    """The processes of the user `uid`, as /proc shows them."""
    found = []
    for status in Path("/proc").glob("[0-9]*/status"):
        try:
            if re.search(r"^Uid:\s+(\d+)", status.read_text(), re.M)[1] == str(uid):
                found.append(int(status.parent.name))
        except (OSError, TypeError):
            pass  # it ended meanwhile
    return found


def bounded_copy(source, target, bound):
    """`source` into `target`, up to `bound` bytes; then the rest read and
    dropped, so that the writer is not left blocked."""
    written = 0
    while chunk := source.read(1024 * 1024):
        if written < bound:
            target.write(chunk[:bound - written])
            written += len(chunk)
    source.close()


def tail(log, size=6000):
    """The end of a build's log."""
    with open(log, "rb") as said:
        said.seek(max(0, os.fstat(said.fileno()).st_size - size))
        return said.read().decode(errors="replace")


def built_as(build):
    """What makes one workflow's package differ from another's."""
    dates = None if build.archive_dates is None else tuple(build.archive_dates)
    return build.commit, build.preset, build.source_date, dates


def run(work):
    """The builds that WORK/plan.json asks of this root, into WORK/out,
    unsigned."""
    work = Path(work)
    steps = plan.Plan.load(work)
    out = work / "out"
    out.mkdir(exist_ok=True)
    if steps.install is not None:
        print(f"Installing the {len(steps.install)} packages that BUILDINFO records", flush=True)
        install(steps.install)
    trees = {sources.commit: work / sources.tree for sources in steps.sources}
    wanted = {}
    for build in steps.builds:
        wanted.setdefault(built_as(build), build)
    # Each workflow builds in a copy of its own, and the source archives
    # only read the trees: they run side by side.
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(wanted) + 1) as pool:
        made = {key: pool.submit(workflow, trees[build.commit], build, work, number)
                for number, (key, build) in enumerate(wanted.items())}
        archived = [pool.submit(source.archive, trees[sources.commit], out, sources.time)
                    for sources in steps.sources if steps.source_archives]
    for done in archived:
        done.result()
    for build in steps.builds:
        deliver(build, made[built_as(build)], work, steps.apart)


def deliver(build, made, work, apart=False):
    """The package that the future `made` gives, into WORK/out under the
    build's name, with the signature that the plan gives it put on; where
    the plan keeps failures `apart`, one that fails, whatever the cause,
    leaves its reason beside in place of a package, and the other builds go
    on."""
    from release import authenticode  # its libraries are the root's, not the machine's
    target = work / "out" / build.output
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(made.result(), target)
        if build.signature:
            authenticode.sign_package(target, (work / build.signature).read_bytes())
    except Exception as error:  # whatever it is, it is this build's alone
        if not apart:
            raise
        target.unlink(missing_ok=True)
        said = str(error) if isinstance(error, Failure) else \
            f"{type(error).__name__}: {error}"
        target.with_name(target.name + plan.FAILED).write_text(said or type(error).__name__)


def finish(work):
    """What WORK/plan.json asks of this root once its builds are made, to
    make a release: the signatures, the manifests and SHA256SUMS, of one
    table of the files' hashes, each package read once after it is
    signed."""
    from release import authenticode
    work = Path(work)
    root.signing_variables()
    steps = plan.Plan.load(work)
    out = work / "out"
    for build in steps.builds:
        target = out / build.output
        if build.sign:
            print(authenticode.sign_package(target) if os.environ.get(authenticode.PKCS12)
                  else f"Not signing the exe in {build.output}: no certificate in "
                  f"{authenticode.PKCS12}", flush=True)
    if not (steps.publish_url or steps.sums):
        return
    read = {build.output: contents.read(out / build.output) for build in steps.builds
            if build.sign}
    if steps.publish_url:
        tree = work / steps.sources[0].tree
        print(manifests.write(out, steps.publish_url, list(read.values()), tree,
                              steps.homepage), flush=True)
    if steps.sums:
        hashes = {name: package.sha256 for name, package in read.items()}
        print(sums.write(out, hashes), flush=True)
