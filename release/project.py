# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""What the project says of itself, each read from where it is said:
its version (VERSION), its licence (main.cpp's SPDX header) and who holds
the copyright (LICENSE)."""

import re
from pathlib import Path

NAME = "Vennocast"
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
