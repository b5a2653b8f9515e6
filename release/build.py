# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The steps inside a Debian root, as its plan gives them.  run(): install
the recorded packages, lay out each commit's sources (and write their
source archives), and run each release workflow into WORK/out, the
sources' own code as an unprivileged user in namespaces of its own; then
finish(), the one step that the signing variables reach: sign or put a
signature on each exe, and write the manifests and SHA256SUMS into
WORK/out."""

import os
import pwd
import shutil
import subprocess
from pathlib import Path

from release import (Failure, authenticode, builds, manifests, output_of, plan, project, root,
                     source, sums)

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
    """The packages [(name, version)] at their versions, where the mirror
    still has them, else the mirror's; returns where it could not follow
    them: the rebuild is then not like for like."""
    madison = output_of("apt-cache", "madison", *sorted({name.split(":")[0]
                                                         for name, _ in wanted}))
    available = {tuple(part.strip() for part in line.split("|")[:2])
                 for line in madison.splitlines()}
    installs, notes = [], []
    for name, version in wanted:
        if (name.split(":")[0], version) in available:
            installs.append(f"{name}={version}")
        else:
            notes.append(f"{name} {version} is not on the mirror; the rebuild used the mirror's")
            installs.append(name)
    output_of("apt-get", "install", "-y", "-q", "--no-install-recommends", "--allow-downgrades",
              *installs, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    return notes


def confined(command, home):
    """`command` as BUILDER runs it, in namespaces of its own, with HOME
    `home` and no other variables but PATH and the locale."""
    user = pwd.getpwnam(BUILDER)
    return CONFINED + ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                       "--clear-groups", "--no-new-privs", "--inh-caps=-all",
                       "--bounding-set=-all", "--", "env", "-i", f"HOME={home}",
                       f"PATH={root.PATH}", "LC_ALL=C.UTF-8", *command]


def workflow(tree, build, work):
    """The package that the release workflow makes of the sources in
    `tree`, dated as the build says: built by BUILDER in a copy of them
    (work/building/), so that nothing that the build does reaches `tree`.
    The package is taken from the copy only where it is a file in it."""
    print(f"Building and packaging {build.preset}", flush=True)
    user = pwd.getpwnam(BUILDER)
    copy = work / "building" / f"{build.commit}-{build.preset}-{build.source_date}"
    home = work / "building" / "home"
    shutil.copytree(tree, copy, symlinks=True)
    home.mkdir(exist_ok=True)
    output_of("chown", "-R", f"{user.pw_uid}:{user.pw_gid}", copy, home)
    command = confined([f"SOURCE_DATE_EPOCH={build.source_date}", "cmake", "--workflow",
                        "--preset", build.preset], home)
    log = work / "workflow.log"
    with open(log, "wb") as said:
        status = subprocess.run(command, cwd=copy, stdin=subprocess.DEVNULL, stdout=said,
                                stderr=subprocess.STDOUT).returncode
    if status != 0:
        raise Failure(f"the workflow {build.preset} failed:\n" +
                      log.read_text(errors="replace")[-6000:])
    # The sources' own list of builds, and their own version, name it.
    name = builds.by_preset(build.preset, tree).package(project.version(tree))
    made = Path(os.path.realpath(copy / "build" / build.preset / name))
    if not (made.is_relative_to(os.path.realpath(copy)) and made.is_file()):
        raise Failure(f"the workflow {build.preset} made no {name}")
    return made


def _tree(work, sources):
    """Where run() laid out the sources of one commit."""
    if sources.tree:
        return work / sources.tree
    return next((work / "trees" / sources.commit).iterdir())


def run(work):
    """The builds that WORK/plan.json asks of this root, into WORK/out,
    unsigned."""
    work = Path(work)
    steps = plan.Plan.load(work)
    out = work / "out"
    out.mkdir(exist_ok=True)
    result = plan.Result()
    if steps.install is not None:
        print(f"Installing the {len(steps.install)} packages that BUILDINFO records", flush=True)
        result.notes = install(steps.install)
    trees = {}
    for sources in steps.sources:
        if sources.tar:
            trees[sources.commit] = source.tree_of(work / sources.tar, sources.commit,
                                                   sources.time, work / "trees" / sources.commit)
            if steps.source_archives:
                source.archive(trees[sources.commit], out, sources.time)
        else:
            trees[sources.commit] = work / sources.tree
    made = {}
    for build in steps.builds:
        key = (build.commit, build.preset, build.source_date)
        if key not in made:
            made[key] = workflow(trees[build.commit], build, work)
        target = out / build.output
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(made[key], target)
    result.save(work)


def finish(work):
    """What WORK/plan.json asks of this root once its builds are made: the
    signatures, the manifests and SHA256SUMS."""
    work = Path(work)
    steps = plan.Plan.load(work)
    out = work / "out"
    for build in steps.builds:
        target = out / build.output
        if build.sign:
            print(authenticode.sign_package(target) if os.environ.get(authenticode.PKCS12)
                  else f"Not signing the exe in {build.output}: no certificate in "
                  f"{authenticode.PKCS12}", flush=True)
        elif build.signature:
            authenticode.sign_package(target, (work / build.signature).read_bytes())
    if steps.publish_url:
        print(manifests.write(out, steps.publish_url, _tree(work, steps.sources[0])), flush=True)
    if steps.sums:
        print(sums.write(out), flush=True)
