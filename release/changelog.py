# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The release checklist, where the sources show it: VERSION is the newest
release that CHANGELOG.md dates (`## [X.Y.Z] - YYYY-MM-DD`, with its link
line `[X.Y.Z]: ...`), and no tag of that version (vX.Y.Z or X.Y.Z) names
another commit.  A release that breaks one is refused before anything is
built.

Changes listed under [Unreleased] while VERSION is already dated are
named, not refused: every commit between two releases is so, and the tests
make releases of them.  The maker who sees that line has not re-versioned
(docs/development.md, "Re-versioning")."""

import re
import subprocess

from release import Failure

NAME = "CHANGELOG.md"
SECTION = re.compile(r"^## \[([^]\n]+)\](?: - (\d{4}-\d\d-\d\d))?[ \t]*$", re.MULTILINE)


def sections(text):
    """[(name, date or None, the lines under its heading)] in CHANGELOG's
    order."""
    found = list(SECTION.finditer(text))
    ends = [match.start() for match in found[1:]] + [len(text)]
    return [(match[1], match[2], text[match.end():end]) for match, end in zip(found, ends)]


def check(text, version):
    """Failure where `text`, CHANGELOG.md, does not date `version` as its
    newest release with a link line; else what to say of it (a list)."""
    listed = sections(text)
    releases = [(name, date) for name, date, _ in listed if name != "Unreleased"]
    dated = dict(releases)
    if version not in dated:
        raise Failure(f"{NAME} has no section [{version}], VERSION's: move the changes of "
                      f"[Unreleased] under '## [{version}] - YYYY-MM-DD', today's date")
    if not dated[version]:
        raise Failure(f"{NAME}'s [{version}] has no date: write '## [{version}] - YYYY-MM-DD'")
    if releases[0][0] != version:
        raise Failure(f"{NAME}'s newest release is [{releases[0][0]}], not VERSION's {version}: "
                      "raise VERSION above it")
    if not re.search(rf"^\[{re.escape(version)}\]: \S", text, re.MULTILINE):
        raise Failure(f"{NAME} has no link line for [{version}]: add '[{version}]: <address>' "
                      "below the others")
    unreleased = next((body for name, _, body in listed if name == "Unreleased"), "")
    if any(line.strip() and not line.startswith("#") for line in unreleased.splitlines()):
        return [f"{NAME} dates {version} {dated[version]}, and [Unreleased] lists changes "
                f"since: this is not the {version} of that date. To release them, raise "
                "VERSION and date them under it"]
    return []


def check_tags(clone, version, commit):
    """Failure where a tag of `version` in the clone names another commit."""
    for tag in (f"v{version}", version):
        found = subprocess.run(["git", "-C", str(clone), "rev-parse", "--verify", "--quiet",
                                f"refs/tags/{tag}^{{commit}}"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        tagged = found.stdout.strip()
        if found.returncode == 0 and tagged != commit:
            raise Failure(f"{version} is released already: the tag {tag} names {tagged[:12]}, "
                          f"not {commit[:12]}; raise VERSION")
