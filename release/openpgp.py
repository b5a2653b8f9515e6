# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""An OpenPGP signature of a file (SHA256SUMS), made by gpg with a key
imported into a home of its own, where the signing variables give one:

  VENNOCAST_SIGN_OPENPGP_KEY        a file with the armored secret key
  VENNOCAST_SIGN_OPENPGP_PASSWORD   its passphrase, which gpg reads from a pipe"""

import os
import re
import shutil
import subprocess
import tempfile

from release import Failure, in_c_locale

KEY, PASSWORD = "VENNOCAST_SIGN_OPENPGP_KEY", "VENNOCAST_SIGN_OPENPGP_PASSWORD"


def sign(path):
    """path.asc, a detached armored signature of the file at `path`;
    returns what to say of it."""
    key = os.environ.get(KEY, "")
    if not key:
        return f"Not signing {path.name}: no OpenPGP key in {KEY}"
    if not os.path.isfile(key):
        raise Failure(f"{KEY} names {key}, which is not a file")
    if not shutil.which("gpg"):
        raise Failure(f"gpg not found: it signs {path.name} (Debian's gpg and gpg-agent)")
    with tempfile.TemporaryDirectory(prefix="vennocast-gnupg-") as home:
        env = in_c_locale(dict(os.environ, GNUPGHOME=home))  # its words read below
        gpg = ["gpg", "--batch", "--no-tty", "--quiet"]
        try:
            imported = subprocess.run(gpg + ["--import-options", "import-show", "--with-colons",
                                             "--import", key], env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            fingerprints = re.findall(r"^fpr:+([0-9A-F]+):", imported.stdout, re.MULTILINE)
            if imported.returncode != 0 or not fingerprints:
                raise Failure(f"{key} holds no OpenPGP key that gpg can import: "
                              f"{imported.stderr.strip()}")
            signed = subprocess.run(gpg + ["--pinentry-mode", "loopback", "--passphrase-fd", "0",
                                           "--local-user", fingerprints[0], "--armor",
                                           "--detach-sign", "--output", f"{path}.asc", str(path)],
                                    input=os.environ.get(PASSWORD, "").encode(), env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if signed.returncode != 0:
                said = signed.stdout.decode(errors="replace")
                if "Bad passphrase" in said or "No passphrase" in said:
                    raise Failure(f"the passphrase in {PASSWORD} does not unlock the key in {key}")
                raise Failure(f"gpg could not sign {path.name}: {said}")
        finally:
            subprocess.run(["gpgconf", "--kill", "all"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    return f"Signed {path.name} with the OpenPGP key {fingerprints[0]}"
