#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""Checks of signing: the exe in a package by Authenticode, SHA256SUMS by
OpenPGP, each with keys that the test makes for itself.

  signing.py authenticode --build-dir DIR --file NAME --emulator W --waiter X --interrupter Y
                          [--refusals]
      the package's exe signed and timestamped by `python3 -m release sign`,
      BUILDINFO saying so, and nothing else changed (with --refusals: a bad
      certificate, password or timestamp server fails with its cause and
      leaves the package as it was); no password on a command line, in the
      output or in a file
  signing.py openpgp
      SHA256SUMS signed with a key of the test's own, and checked with gpg
"""

import argparse
import difflib
import secrets
import shutil
import subprocess
import tempfile
from pathlib import Path

import e2e
from checks import (Failures, conclude, package_step, packager_env, release_program,
                    unpacked)
from pki import (TestPki, TimestampServer, closed_port_url, files_holding,
                 gpg_verify_failures, openpgp_key)
from release import records


def check_authenticode(opts):
    build = Path(opts.build_dir)
    package = build / opts.file
    status, output = package_step(build)
    if status != 0 or not package.exists():
        return [f"the package step failed:\n{output}"]
    with tempfile.TemporaryDirectory(prefix="vennocast-signing-") as tmp:
        tmp = Path(tmp)
        unsigned = tmp / opts.file
        shutil.copyfile(package, unsigned)
        pki = TestPki(tmp)
        with TimestampServer(pki) as server:
            sign = {"VENNOCAST_SIGN_PKCS12": str(pki.pkcs12("code", "code_signing")),
                    "VENNOCAST_SIGN_PASSWORD": pki.password,
                    "VENNOCAST_SIGN_TIMESTAMP_URL": server.url}
            failures = Failures(signed_package(opts, unsigned, pki, sign, tmp))
            wrong_password = "pw-" + secrets.token_urlsafe(24)
            # The refusals are the same for every build: where asked.
            refusals = [
                ("a wrong password", {"VENNOCAST_SIGN_PASSWORD": wrong_password},
                 "the password in VENNOCAST_SIGN_PASSWORD does not open"),
                ("a web server's certificate",
                 {"VENNOCAST_SIGN_PKCS12": str(pki.pkcs12("web", "web_server"))},
                 "not for code signing"),
                ("a certificate whose key may only encipher",
                 {"VENNOCAST_SIGN_PKCS12": str(pki.pkcs12("encipher", "encipher_only"))},
                 "may not make signatures"),
                ("an expired certificate",
                 {"VENNOCAST_SIGN_PKCS12": str(pki.pkcs12(
                     "expired", "code_signing", "20200101000000Z", "20210101000000Z"))},
                 "expired on 2021-01-01"),
                ("a certificate not yet valid",
                 {"VENNOCAST_SIGN_PKCS12": str(pki.pkcs12(
                     "future", "code_signing", "20990101000000Z", "21000101000000Z"))},
                 "is not valid before 2099-01-01"),
                ("a timestamp server that is not there",
                 {"VENNOCAST_SIGN_TIMESTAMP_URL": closed_port_url()},
                 "no timestamp from the timestamp server")] if opts.refusals else []
            for what, change, cause in refusals:
                attempt = tmp / f"refused-{opts.file}"
                shutil.copyfile(unsigned, attempt)
                status, output = release_program("sign", attempt, env=sign_env(sign, change))
                failures.expect(status != 0, f"with {what}, signing succeeded")
                failures.expect(status == 0 or cause in output,
                                f"with {what}, signing did not say {cause!r}:\n{output}")
                failures.expect(pki.password not in output and wrong_password not in output,
                                f"with {what}, the output shows a password")
                # Nothing signed or half-signed takes the package's place.
                failures.expect(attempt.read_bytes() == unsigned.read_bytes(),
                                f"with {what}, the package is not left as it was")
        for secret in (pki.password, wrong_password):
            failures += [f"{path} holds a password" for folder in (build, tmp)
                         for path in files_holding(folder, secret.encode())
                         if path.suffix not in (".p12", ".key")]
    return failures


def sign_env(sign, change=None):
    return packager_env(dict(sign, **(change or {}), no_proxy="127.0.0.1", NO_PROXY="127.0.0.1"))


def signed_package(opts, unsigned, pki, sign, tmp):
    """The package signed with a good certificate and timestamp server."""
    failures = Failures()
    package = tmp / f"signed-{opts.file}"
    shutil.copyfile(unsigned, package)
    trace = tmp / "commands.log"
    status, output = release_program("sign", package, env=sign_env(sign), trace=trace)
    if status != 0:
        return [f"signing with a good certificate failed:\n{output}"]
    before, after = unpacked(unsigned), unpacked(package)
    top = opts.file.removesuffix(".zip")
    exe, record = f"{top}/vennocast.exe", f"{top}/BUILDINFO"
    # Signing changes the exe and what BUILDINFO says of it, and nothing
    # else: not a name, a time or a mode.
    failures.expect(sorted(after) == sorted(before),
                    f"the signed package holds {sorted(after)}, the unsigned one {sorted(before)}")
    failures += [f"{name} differs between the signed and the unsigned package"
                 for name in after if name not in (exe, record) and after[name] != before.get(name)]
    failures.expect((after[exe].mode, after[exe].mtime) == (before[exe].mode, before[exe].mtime),
                    f"{exe}'s time or mode differs between the signed and the unsigned package")
    said, plain = records.read(after[record].data), records.read(before[record].data)
    failures += [f"BUILDINFO's {name} differs between the signed and the unsigned package"
                 for name in set(said) | set(plain)
                 if name not in records.SIGNATURE_FIELDS and said.get(name) != plain.get(name)]
    failures.expect(pki.password not in output, "the output shows the password")
    commands = trace.read_text(errors="replace")
    failures.expect("osslsigncode" in commands,
                    "strace saw no osslsigncode started: the trace proves nothing")
    failures.expect(pki.password not in commands,
                    "the password is on a command line that signing started")

    path = tmp / "vennocast.exe"
    path.write_bytes(after[exe].data)
    verify = subprocess.run(["osslsigncode", "verify", "-CAfile", str(pki.ca),
                             "-TSA-CAfile", str(pki.ca), "-in", str(path)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    failures.expect(verify.returncode == 0 and
                    "Timestamp Server Signature verification: ok" in verify.stdout,
                    f"the exe in the package does not verify with its timestamp:\n{verify.stdout}")
    # BUILDINFO names the signer as the certificate does, and the time that
    # the timestamp authority gave.
    subject = pki.subject("code")
    for name, value in [("Exe-Signature", "Authenticode, SHA-256"), ("Exe-Signer", subject)]:
        failures.expect(said.get(name) == value,
                        f"BUILDINFO gives {name} {said.get(name)!r}, expected {value!r}")
    failures.expect(len(pki.stamped) == 1 and said.get("Exe-Timestamp") == pki.stamped[0],
                    f"BUILDINFO gives Exe-Timestamp {said.get('Exe-Timestamp')!r}, and the "
                    f"timestamp authority gave {pki.stamped}")
    failures.expect(plain.get("Exe-Signature") == "none" and "Exe-Signer" not in plain,
                    f"the unsigned package's BUILDINFO says {plain.get('Exe-Signature')!r}")
    # And in its bytes: the line "Exe-Signature: none" is now the signature's
    # lines, in their order, each ended as every other line is; nothing else
    # changed.
    ending = b"\r\n" if opts.file.endswith(".zip") else b"\n"
    lines = b"".join(f"{name}: {said.get(name)}".encode() + ending
                     for name in records.SIGNATURE_FIELDS)
    expected = before[record].data.replace(b"Exe-Signature: none" + ending, lines)
    differs = "".join(difflib.unified_diff(
        expected.decode(errors="replace").splitlines(keepends=True),
        after[record].data.decode(errors="replace").splitlines(keepends=True),
        "expected", "signed", n=1))
    failures.expect(not differs and expected != before[record].data,
                    "BUILDINFO is not the unsigned package's with its line Exe-Signature: none "
                    f"as the signature's lines:\n{differs or 'it has no such line'}")
    stripped = tmp / "stripped.exe"
    remove = subprocess.run(["osslsigncode", "remove-signature", "-in", str(path),
                             "-out", str(stripped)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if failures.expect(remove.returncode == 0,
                       f"osslsigncode cannot remove the signature:\n{remove.stdout}"):
        failures.expect(stripped.read_bytes() == before[exe].data,
                        "the exe in the package, its signature removed, is not the exe built")

    # The signed exe runs as the unsigned one does.
    wine = e2e.Wine(opts.emulator, opts.waiter, opts.interrupter)
    for case in (c for c in e2e.CASES if c.name in ("crlf", "command-writes-file")):
        failures += [f"signed exe, e2e case {case.name}: {failure}"
                     for failure in e2e.run_case(case, path, wine)]
    return failures


def check_openpgp(opts):
    """`python3 -m release sums` signs SHA256SUMS with a key of the test's
    own, which gpg checks; a wrong passphrase fails with its cause; the
    passphrase is on no command line and in no output."""
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="vennocast-openpgp-") as tmp:
        tmp = Path(tmp)
        passphrase = "pp-" + secrets.token_urlsafe(24)
        key, public = openpgp_key(tmp, passphrase)
        folder = tmp / "release"
        folder.mkdir()
        (folder / "vennocast-1.0.0-src.tar.gz").write_bytes(b"not really\n")

        def sums(env, trace=None):
            (folder / "SHA256SUMS.asc").unlink(missing_ok=True)
            return release_program("sums", folder, env=packager_env(env), trace=trace)

        status, said = sums({})
        failures.expect(status == 0 and not (folder / "SHA256SUMS.asc").exists() and
                        "Not signing SHA256SUMS" in said,
                        f"without a key, signing SHA256SUMS did not say so:\n{said}")
        checked = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=folder,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        failures.expect(checked.returncode == 0, f"sha256sum --check fails:\n{checked.stdout}")
        trace = tmp / "commands.log"
        status, said = sums({"VENNOCAST_SIGN_OPENPGP_KEY": str(key),
                             "VENNOCAST_SIGN_OPENPGP_PASSWORD": passphrase}, trace)
        failures.expect(status == 0, f"signing with a good key failed:\n{said}")
        failures.expect(passphrase not in said, "the output shows the passphrase")
        failures.expect("gpg" in trace.read_text() and passphrase not in trace.read_text(),
                        "the passphrase is on a command line, or strace saw no gpg")
        failures += gpg_verify_failures(public, folder, tmp)
        status, said = sums({"VENNOCAST_SIGN_OPENPGP_KEY": str(key),
                             "VENNOCAST_SIGN_OPENPGP_PASSWORD": "wrong"})
        failures.expect(status != 0 and "does not unlock the key" in said,
                        f"with a wrong passphrase, signing SHA256SUMS did not say so:\n{said}")
        failures.expect(not (folder / "SHA256SUMS.asc").exists(),
                        "with a wrong passphrase, SHA256SUMS.asc is left")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    authenticode = sub.add_parser("authenticode")
    for option in ("build-dir", "file", "emulator", "waiter", "interrupter"):
        authenticode.add_argument(f"--{option}", required=True)
    authenticode.add_argument("--refusals", action="store_true")
    sub.add_parser("openpgp")
    opts = parser.parse_args()
    conclude({"authenticode": check_authenticode, "openpgp": check_openpgp}[opts.action](opts))


if __name__ == "__main__":
    main()
