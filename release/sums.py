# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""SHA256SUMS: the SHA-256 of each file of a release, in the form that
`sha256sum --check` reads, in name order whatever order the folder lists
them in, so that it is the same bytes whoever makes it; and its OpenPGP
signature, SHA256SUMS.asc, where a key is given."""

import hashlib

from release import archives, openpgp

NAME = "SHA256SUMS"


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for chunk in iter(lambda: data.read(archives.CHUNK), b""):
            digest.update(chunk)
    return digest.hexdigest()


def write(folder, known=None):
    """folder/SHA256SUMS of every file there (and in its folders), signed
    where a key is given; returns what to say of the signature.  `known`
    gives {name under folder: SHA-256} of files already hashed, which are
    not read again."""
    known = known or {}
    files = sorted((path for path in folder.rglob("*")
                    if path.is_file() and path.name not in (NAME, f"{NAME}.asc")),
                   key=lambda path: path.relative_to(folder).parts)
    (folder / NAME).write_text("".join(
        f"{known.get(str(path.relative_to(folder))) or file_sha256(path)}  "
        f"{path.relative_to(folder)}\n" for path in files))
    return openpgp.sign(folder / NAME)
