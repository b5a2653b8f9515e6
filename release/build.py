# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The steps inside a Debian root, as its plan gives them: install the
recorded packages, lay out each commit's sources, run each release
workflow, sign or put a signature on each exe, and write the source
archives, the manifests and SHA256SUMS into WORK/out."""

import os
import shutil
import subprocess
from pathlib import Path

from release import (Failure, authenticode, builds, manifests, output_of, plan, project, source,
                     sums)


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


def workflow(tree, build, log):
    """The package that the release workflow makes of the sources in
    `tree`, dated as the build says."""
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(build.source_date))
    print(f"Building and packaging {build.preset}", flush=True)
    with open(log, "wb") as said:
        status = subprocess.run(["cmake", "--workflow", "--preset", build.preset], cwd=tree,
                                env=env, stdout=said, stderr=subprocess.STDOUT).returncode
    if status != 0:
        raise Failure(f"the workflow {build.preset} failed:\n" +
                      Path(log).read_text(errors="replace")[-6000:])
    # The sources' own list of builds, and their own version, name it.
    name = builds.by_preset(build.preset, tree).package(project.version(tree))
    made = Path(tree) / "build" / build.preset / name
    if not made.is_file():
        raise Failure(f"the workflow {build.preset} made no {name}")
    return made


def run(work):
    """Everything that WORK/plan.json asks of this root."""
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
            made[key] = workflow(trees[build.commit], build, work / "workflow.log")
        target = out / build.output
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(made[key], target)
        if build.sign:
            print(authenticode.sign_package(target) if os.environ.get(authenticode.PKCS12)
                  else f"Not signing the exe in {build.output}: no certificate in "
                  f"{authenticode.PKCS12}", flush=True)
        elif build.signature:
            authenticode.sign_package(target, (work / build.signature).read_bytes())
    if steps.publish_url:
        print(manifests.write(out, steps.publish_url, next(iter(trees.values()))), flush=True)
    if steps.sums:
        print(sums.write(out), flush=True)
    result.save(work)
