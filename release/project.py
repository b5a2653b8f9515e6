# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""What the project says of itself, each read from where it is said:
its version (VERSION), its licence (main.cpp's SPDX header), who holds the
copyright (LICENSE) and what it does (README's first paragraph)."""

import re
from pathlib import Path

NAME = "Vennocast"
# The top of the sources that the release program is part of.
TOP = Path(__file__).resolve().parent.parent


def version(top=TOP):
    return (Path(top) / "VERSION").read_text().strip()


# Written in two, so that REUSE does not take it for this file's own.
LICENCE_TAG = "SPDX-License-" "Identifier"


def licence(top=TOP):
    """The program's licence, as an SPDX identifier, as main.cpp says it."""
    return re.search(rf"{LICENCE_TAG}: (\S+)", (Path(top) / "main.cpp").read_text())[1]


def copyright_line(top=TOP):
    """LICENSE's copyright line: Copyright (c) YEAR HOLDER."""
    return next(line for line in (Path(top) / "LICENSE").read_text().splitlines()
                if line.startswith("Copyright "))


def holder(top=TOP):
    return re.sub(r"^Copyright \([cC]\) [\d, -]+ ", "", copyright_line(top))


def description(top=TOP):
    """README's first paragraph, as one line of text, Markdown's code marks
    taken off."""
    text = (Path(top) / "README.md").read_text()
    body = text.split(f"\n# {NAME}\n", 1)[1].strip()
    paragraph = body.split("\n\n", 1)[0]
    text = re.sub(r"`([^`]*)`", r"\1", " ".join(paragraph.split()))
    return re.sub(r"\s*[^.]*:$", "", text)  # but what leads to an example


def summary(top=TOP):
    """What the program does, in README's first sentence."""
    return description(top).split(". ", 1)[0] + "."
