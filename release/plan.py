# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""What one Debian root builds, the one record that goes into it (WORK/
plan.json), and what comes back beside its files (WORK/result.json).  Paths in it are
relative to WORK, which is /work in the root.

A plan names the Debian suite; the packages to install at the versions that
a BUILDINFO records (to check a release) or none (to make one, with the
mirror's); the sources of each commit, as git archive's tar (made into a
tree and a source archive in the root) or as a tree; and each package to
build, from which commit, with which workflow and time stamp, and whether
to sign its exe, or which signature to put on it."""

import json
from dataclasses import asdict, dataclass, field
from pathlib import Path

NAME, RESULT = "plan.json", "result.json"


@dataclass
class Sources:
    commit: str
    time: int
    tar: str = None          # git archive's tar of the commit, or
    tree: str = None         # the tree itself, with its COMMIT


@dataclass
class Build:
    commit: str
    preset: str
    source_date: int
    output: str              # where its package goes, under out/
    sign: bool = False       # sign its exe with the signing variables
    signature: str = None    # or put this signature (DER) onto it


@dataclass
class Plan:
    suite: str
    sources: list
    builds: list
    install: list = None     # [[package, version]] to install, or None
    source_archives: bool = False   # the source archive of each commit into out/
    publish_url: str = ""           # where the release is published, for the manifests
    sums: bool = False              # SHA256SUMS of out/, and its signature

    def save(self, work):
        (Path(work) / NAME).write_text(json.dumps(asdict(self), indent=1) + "\n")

    @classmethod
    def load(cls, work):
        fields = json.loads((Path(work) / NAME).read_text())
        fields["sources"] = [Sources(**entry) for entry in fields["sources"]]
        fields["builds"] = [Build(**entry) for entry in fields["builds"]]
        return cls(**fields)


@dataclass
class Result:
    """What a root says back: where it could not follow the plan."""
    notes: list = field(default_factory=list)

    def save(self, work):
        (Path(work) / RESULT).write_text(json.dumps(asdict(self), indent=1) + "\n")

    @classmethod
    def load(cls, path):
        return cls(**json.loads(Path(path).read_text()))
