# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""scripts/release: the release of the commit checked out, into
build/release/: its source archive, and each released build's package made
of it in a new Debian root as verify-release rebuilds it, signed where the
signing variables give a certificate or a key, the manifests of Windows'
package managers where VENNOCAST_PUBLISH_URL says where it is published,
and SHA256SUMS."""

import os
import shutil
import tempfile
from pathlib import Path

from release import (Failure, builds, changelog, manifests, output_of, plan, project, root,
                     source)


def make(top=builds.TOP):
    top = Path(top)
    if not (top / ".git").exists():
        raise Failure("needs a git clone: a release is made from a commit, and recorded as one")
    if output_of(*source.GIT, "-C", top, "status", "--porcelain", "--untracked-files=all").strip():
        raise Failure("the tree holds what no commit does (git status): commit it, or remove it")
    if os.geteuid() != 0:
        raise Failure("needs root: mmdebstrap makes the Debian root that builds it")
    url = manifests.publish_url() or ""
    homepage = manifests.homepage() or ""
    for variable in root.SECRET_FILES:
        named = os.environ.get(variable, "")
        if named and not os.path.isfile(named):
            raise Failure(f"{variable} names {named}, which is not a file")
    commit, commit_time = source.commit_in(top)
    version = project.version(top)
    said = changelog.check((top / changelog.NAME).read_text(), version)
    changelog.check_tags(top, version, commit)
    out = top / "build" / "release"
    shutil.rmtree(out, ignore_errors=True)
    work = Path(tempfile.mkdtemp(prefix="vennocast-release.", dir=root.scratch_folder()))
    try:
        given = work / "in"
        # The commit's tree is this one (git status says so): its release
        # program, which runs in the root, is the one running here.
        tree, version = source.tree_of_commit(top, commit, commit_time, given / "sources")
        program = str(tree.relative_to(given))
        steps = plan.Plan(
            sources=[plan.Sources(commit, commit_time, program)],
            builds=[plan.Build(commit, build.preset, commit_time, build.package(version),
                               build.package(version), sign=build.windows)
                    for build in builds.released(top)],
            source_archives=True, publish_url=url, homepage=homepage, sums=True)
        steps.save(given)
        short = commit[:7]
        for line in said:
            root.say("release", line)
        root.say("release", f"building {short} in a new Debian root of {builds.debian(top)}")
        root.build(work, given, program, builds.debian(top), builds.root_packages(top), out,
                   release=True)
    finally:
        root.remove_tree(work)
    root.say("release", f"{short} in {out.relative_to(top)}:")
    for path in sorted(out.rglob("*")):
        if path.is_file():
            print(f"{path.stat().st_size:>10}  {path.relative_to(out)}")
    return 0
