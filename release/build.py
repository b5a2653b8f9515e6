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
import pwd
import shutil
import stat
import subprocess
from pathlib import Path

from release import (Failure, authenticode, contents, manifests, output_of, plan, root,
                     snapshots, source, sums)

# Who builds the sources: their configure, build and package steps are
# code that a package's sources bring, and run as this user, with no
# capabilities, in PID, mount, network, IPC and UTS namespaces of their own
# (their own /proc, no network), as Debian's builders build packages.  A
# root's / is no mount point, which unshare cannot make private: it leaves
# propagation as it is, and makes /proc, where it mounts the build's own,
# private first, so that the mount stays in the build's namespace.
BUILDER = "nobody"
CONFINED = ["unshare", "--pid", "--fork", "--kill-child", "--mount", "--propagation", "unchanged",
            "--mount-proc", "--net", "--ipc", "--uts", "--"]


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


def confined(command, home):
    """`command` as BUILDER runs it, in namespaces of its own, with HOME
    `home` and no other variables but PATH and the locale."""
    user = pwd.getpwnam(BUILDER)
    return CONFINED + ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                       "--clear-groups", "--no-new-privs", "--inh-caps=-all",
                       "--bounding-set=-all", "--", "env", "-i", f"HOME={home}",
                       f"PATH={root.PATH}", "LC_ALL=C.UTF-8", *command]


def workflow(tree, build, work, number):
    """The package that the release workflow makes of the sources in
    `tree`, dated as the build says: built by BUILDER in a copy of them
    (work/building/), with a home of its own, so that nothing that the
    build does reaches `tree` or another build.  The package is taken from
    the copy only where it is a file in it."""
    print(f"Building and packaging {build.preset}", flush=True)
    user = pwd.getpwnam(BUILDER)
    name = f"{build.commit}-{build.preset}-{build.source_date}-{number}"
    copy, home = work / "building" / name, work / "building" / f"{name}.home"
    shutil.copytree(tree, copy, symlinks=True)
    home.mkdir()
    output_of("chown", "-R", f"{user.pw_uid}:{user.pw_gid}", copy, home)
    # A rebuild records the archive's times that its package records.
    dates = ([f"{snapshots.DATES_VARIABLE}={','.join(build.archive_dates)}"]
             if build.archive_dates is not None else [])
    command = confined([f"SOURCE_DATE_EPOCH={build.source_date}", *dates, "cmake", "--workflow",
                        "--preset", build.preset], home)
    log = work / "building" / f"{name}.log"
    with open(log, "wb") as said:
        status = subprocess.run(command, cwd=copy, stdin=subprocess.DEVNULL, stdout=said,
                                stderr=subprocess.STDOUT).returncode
    if status != 0:
        raise Failure(f"the workflow {build.preset} failed:\n" +
                      log.read_text(errors="replace")[-6000:])
    return made_in(copy, build, work / "building" / f"{name}.package")


def made_in(copy, build, kept):
    """The package that the workflow made in the copy `copy`, where its
    real path is a file in the copy, copied at once to `kept`, where the
    builder cannot write: a build could make it a link to any file that
    root may read, a FIFO or a device, and another build, as the same
    user, could do so after it is checked, while this one waits for the
    others."""
    made = Path(os.path.realpath(copy / "build" / build.preset / build.package))
    try:
        # The file opened is the one checked: its path as /proc gives it.
        fd = os.open(made, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        fd = None
    try:
        if fd is None or not stat.S_ISREG(os.fstat(fd).st_mode) or not Path(
                os.readlink(f"/proc/self/fd/{fd}")).is_relative_to(os.path.realpath(copy)):
            raise Failure(f"the workflow {build.preset} made no {build.package}")
        with open(fd, "rb", closefd=False) as source, open(kept, "xb") as target:
            shutil.copyfileobj(source, target)
    finally:
        if fd is not None:
            os.close(fd)
    return kept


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
