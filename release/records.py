# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The records that users read beside the program: BUILDINFO in each
package, in the form of Debian's .buildinfo files, and COMMIT in the source
archive.  Written and read with Debian's own deb822 library; read strictly,
since a package, and so its BUILDINFO, may come from anyone."""

import datetime
import logging
import re
import unicodedata

from debian import deb822

BUILDINFO, COMMIT = "BUILDINFO", "COMMIT"
# BUILDINFO's fields about the exe's signature, which signing writes in
# place of "Exe-Signature: none".
SIGNATURE_FIELDS = ("Exe-Signature", "Exe-Signer", "Exe-Timestamp")
# What a BUILDINFO may say, where verify-release hands it on to git,
# mmdebstrap, apt-get and cmake: anything else could make them do something
# else.  Preset is checked against the released builds besides.
FORMS = {"Commit": r"[0-9a-f]{40}", "Preset": r"release-[a-z0-9-]+",
         "Source-Date-Epoch": r"[0-9]{1,12}", "Uncommitted-Changes": r"yes|no",
         "Exe": r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}",
         "Build-Suite": r"[a-z][a-z0-9-]{0,30}"}
# The first and the last time that a zip can give a member (1980-01-01 and
# 2107-12-31 23:59:58), and so a package.
ZIP_EPOCH, ZIP_LAST = 315532800, 4354819198
# How many packages Installed-Build-Depends may list, and how long a name
# and a version may be: far above a root's (some hundred packages, names
# and versions of some dozen characters).
BOUNDS = {"packages": 2000, "name": 100, "version": 100, "archives": 3}
# Build-Archive-Dates: each apt suite of the build's (its suite, updates
# and security suite; BOUNDS["archives"] of them) with the time of the
# Release file that apt read it from, in the form that Debian's snapshot
# archive takes in its addresses.
ARCHIVE_DATES = "Build-Archive-Dates"
ARCHIVE_TIME_FORMAT = "%Y%m%dT%H%M%SZ"
ARCHIVE_DATE = re.compile(r"([a-z][a-z0-9-]{0,40}) ([0-9]{8}T[0-9]{6}Z)")
UTC = datetime.timezone.utc
# A Debian package's name, as policy has it; never one that ends in "-",
# which apt-get reads as "remove" (policy's "+" stays: g++ ends in one).
PACKAGE = re.compile(r"[a-z0-9][a-z0-9+.-]*[a-z0-9+.]")
ARCHITECTURE = re.compile(r"[a-z0-9]+")
VERSION = re.compile(r"[0-9][A-Za-z0-9.+~:-]*")
FIELD = re.compile(r"[A-Za-z0-9][A-Za-z0-9-]*")

# python3-debian says of a relation it cannot parse that it returns it
# raw; that is a refusal here, in words of our own.
logging.getLogger("debian.deb822").setLevel(logging.ERROR)


class Invalid(Exception):
    """What makes a record one that this program did not write."""


def write(fields):
    """The record of (name, value) pairs; a list is a field of one entry a
    line."""
    record = deb822.Deb822()
    for name, value in fields:
        record[name] = ("\n" + ",\n".join(f" {entry}" for entry in value)
                        if isinstance(value, list) else str(value))
    return record.dump()


def read(text):
    """{name: value} of one record, a field of one entry a line as a list;
    Invalid where it is not a record of one paragraph, each field named
    once.  CR LF line ends (a zip's) read as LF."""
    if isinstance(text, bytes):
        try:
            text = text.decode("utf-8")
        except UnicodeDecodeError:
            raise Invalid("it is not UTF-8") from None
    text = text.replace("\r\n", "\n")
    for number, line in enumerate(text.split("\n"), 1):
        odd = next((c for c in line if c != "\t" and unicodedata.category(c) in
                    ("Cc", "Zl", "Zp")), None)
        if odd is not None:
            raise Invalid(f"line {number} holds U+{ord(odd):04X}, a control character or a "
                          "line break (deb822 reads some as one) other than its own line end")
    seen = set()
    for number, line in enumerate(text.removesuffix("\n").split("\n"), 1):
        if line and not line.strip(" \t"):
            # deb822 ends the paragraph at it: what follows would be read
            # here, and by no one after.
            raise Invalid(f"line {number} is blank but for spaces or tabs, where deb822 ends "
                          "the record")
        if line.startswith((" ", "\t")) and seen:
            continue
        name, colon, _ = line.partition(":")
        if not colon or not FIELD.fullmatch(name):
            raise Invalid(f"line {number} is neither a field nor a field's next line: "
                          f"{line[:60]!r}")
        if name.lower() in seen:  # deb822's field names know no case
            raise Invalid(f"it gives the field {name} twice")
        seen.add(name.lower())
    return {name: _value(value) for name, value in deb822.Deb822(text).items()}


def _value(value):
    """A field's value; a list of its lines where it starts on the next."""
    if not value.startswith("\n"):
        return value.strip()
    return [line.strip().removesuffix(",") for line in value.strip("\n").split("\n")]


def installed(entries):
    """[(package, version)] of Installed-Build-Depends' entries, as
    python3-debian parses relations: each a package (":arch" where foreign)
    at one version; Invalid for anything else, or a package given twice."""
    found, seen = [], set()
    if len(entries) > BOUNDS["packages"]:
        raise Invalid(f"Installed-Build-Depends lists {len(entries)} packages, more than "
                      f"{BOUNDS['packages']}")
    for entry in entries:
        relations = deb822.PkgRelation.parse_relations(entry)
        relation = relations[0][0] if len(relations) == 1 and len(relations[0]) == 1 else {}
        name, qualifier = relation.get("name", ""), relation.get("archqual")
        version = relation.get("version") or ("", "")
        if not (PACKAGE.fullmatch(name) and version[0] == "=" and VERSION.fullmatch(version[1])
                and (qualifier is None or ARCHITECTURE.fullmatch(qualifier))
                and not relation.get("arch") and not relation.get("restrictions")):
            raise Invalid(f"Installed-Build-Depends lists {entry[:80]!r}, not a Debian package "
                          "at one version")
        for what, value in (("name", name), ("version", version[1])):
            if len(value) > BOUNDS[what]:
                raise Invalid(f"Installed-Build-Depends lists a package whose {what} is "
                              f"{len(value)} characters long, more than {BOUNDS[what]}: "
                              f"{value[:40]!r}...")
        package = f"{name}:{qualifier}" if qualifier else name
        if package in seen:
            raise Invalid(f"Installed-Build-Depends lists {package} twice")
        seen.add(package)
        found.append((package, version[1]))
    return found


def archive_dates(entries, suite):
    """[(suite, time)] of Build-Archive-Dates' entries: each of `suite`'s
    apt suites (the suite, -updates, -security) at most once, each at a
    time of 1980 to 2107 written as ARCHIVE_TIME_FORMAT; Invalid for
    anything else."""
    found = {}
    if len(entries) > BOUNDS["archives"]:
        raise Invalid(f"{ARCHIVE_DATES} lists {len(entries)} suites, more than "
                      f"{BOUNDS['archives']}")
    for entry in entries:
        match = ARCHIVE_DATE.fullmatch(entry)
        if not match:
            raise Invalid(f"{ARCHIVE_DATES} lists {entry[:80]!r}, not a suite and a time "
                          "YYYYMMDDTHHMMSSZ")
        release, time = match.groups()
        if release not in (suite, f"{suite}-updates", f"{suite}-security"):
            raise Invalid(f"{ARCHIVE_DATES} lists {release}, which is not {suite}, "
                          f"{suite}-updates or {suite}-security")
        if release in found:
            raise Invalid(f"{ARCHIVE_DATES} lists {release} twice")
        try:
            when = datetime.datetime.strptime(time, ARCHIVE_TIME_FORMAT).replace(tzinfo=UTC)
        except ValueError:
            raise Invalid(f"{ARCHIVE_DATES} gives {release} the time {time}, which is no "
                          "time") from None
        if not ZIP_EPOCH <= when.timestamp() <= ZIP_LAST:
            raise Invalid(f"{ARCHIVE_DATES} gives {release} the time {time}, outside 1980 to "
                          "2107")
        found[release] = time
    return list(found.items())


def checked_buildinfo(text):
    """A package's BUILDINFO as verify-release takes it: its fields, each
    that it hands on in the form that FORMS gives, and its packages
    (installed()), and the times of its suites' Release files (archive_dates()).
    An older record without Uncommitted-Changes or Build-Suite says no, and
    the release's Debian release (builds.debian()); without
    Build-Archive-Dates, none."""
    fields = read(text)
    fields.setdefault("Uncommitted-Changes", "no")
    for name, form in FORMS.items():
        value = fields.get(name)
        if name == "Build-Suite" and value is None:
            continue
        if not isinstance(value, str) or not re.fullmatch(form, value):
            raise Invalid(f"it gives {name} {value!r:.80}, not of the form {form}")
    if not ZIP_EPOCH <= int(fields["Source-Date-Epoch"]) <= ZIP_LAST:
        raise Invalid(f"it gives Source-Date-Epoch {fields['Source-Date-Epoch']}, outside 1980 "
                      "to 2107, when a package of a release can be dated")
    entries = fields.get("Installed-Build-Depends")
    if not isinstance(entries, list) or not entries:
        raise Invalid("its Installed-Build-Depends lists no Debian packages")
    fields["Installed-Build-Depends"] = installed(entries)
    dates = fields.get(ARCHIVE_DATES, [])
    if not isinstance(dates, list) or (dates and "Build-Suite" not in fields):
        raise Invalid(f"its {ARCHIVE_DATES} is not one suite and its time a line, each of its "
                      "Build-Suite")
    fields[ARCHIVE_DATES] = archive_dates(dates, fields.get("Build-Suite"))
    return fields


def with_fields(text, replace, fields):
    """The record `text` with the fields named in `replace` taken out and
    `fields` put where the first of them stood."""
    record = deb822.Deb822(text)
    out = []
    for name, value in record.items():
        if name in replace:
            if name == replace[0]:
                out += fields
            continue
        out.append((name, _value(value)))
    return write(out)
