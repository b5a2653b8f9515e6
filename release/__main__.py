# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The release program's commands (python3 -P -m release COMMAND, with
PYTHONPATH naming the folder that holds it):

  make                 scripts/release: the release of the commit checked out
  verify [--commit C] [--snapshot URL]... [--ca-file F | --signer-sha256 H] PACKAGE...
                       scripts/verify-release: each package rebuilt and compared
  package --build-dir B --source-dir S --exe F --link-map M --objdump O --cxx C
          --preset P --version V --output FILE
                       CMake's package target: the package of a build
  sign PACKAGE         the package's exe signed by the signing variables
  sums FOLDER          FOLDER/SHA256SUMS, and SHA256SUMS.asc where a key is given
  manifests FOLDER --url URL [--homepage URL]
                       FOLDER/manifests/ of the release in FOLDER, published at URL
  root TARGET [--suite S] [--include P,...] [--hook COMMAND]... [--cache FOLDER]
                       a Debian root of S (default: the release's) (a .tar, or
                       /dev/null: gone after the hooks), apt's downloads kept in
                       FOLDER from one to the next
  tools                the Debian packages that a release's root holds
  mirror               the Debian mirror that apt uses for this machine's release
  build WORK              (in a root) the builds that WORK/plan.json asks for
  finish WORK             (in a root) their signing, manifests and SHA256SUMS

docs/development.md, "Packaging" to "Checking a release", tells more."""

import argparse
import signal
import sys
import tempfile
from pathlib import Path

from release import Failure, builds, root


def main():
    parser = argparse.ArgumentParser(prog="python3 -m release",
                                     description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    # What users run is the script, which installs what these need first.
    sub.add_parser("make", prog="scripts/release")
    verify = sub.add_parser("verify", prog="scripts/verify-release")
    verify.add_argument("--commit", help="in a clone, the commit that the packages must be "
                        "of (default: the one checked out)")
    verify.add_argument("--snapshot", action="append", help="the address of a snapshot of "
                        "Debian's archive that holds the recorded packages where the mirror "
                        "lacks them (default: VENNOCAST_SNAPSHOT's, separated by blanks)")
    anchor = verify.add_mutually_exclusive_group()
    anchor.add_argument("--ca-file", help="the certificate authorities (PEM) that a signed "
                        "exe's signer and timestamp authority must be verified against")
    anchor.add_argument("--signer-sha256", help="the SHA-256 of the certificate (DER) that a "
                        "signed exe's signer must have, as the project publishes it")
    verify.add_argument("packages", nargs="+")
    package = sub.add_parser("package")
    for option in ("build-dir", "source-dir", "exe", "link-map", "objdump", "cxx", "preset",
                   "version", "output"):
        package.add_argument(f"--{option}", required=True)
    sub.add_parser("sign").add_argument("package")
    sub.add_parser("sums").add_argument("folder")
    manifest = sub.add_parser("manifests")
    manifest.add_argument("folder")
    manifest.add_argument("--url", required=True)
    manifest.add_argument("--homepage", help="the project's home page (default: "
                          "VENNOCAST_HOMEPAGE's)")
    make_root = sub.add_parser("root")
    make_root.add_argument("target")
    make_root.add_argument("--suite", help="the code name of its Debian release (default: "
                           "the one that a release is built in)")
    make_root.add_argument("--include", help="the packages, comma-separated (default: a "
                           "release's: python3 -P -m release tools)")
    make_root.add_argument("--hook", action="append", default=[])
    make_root.add_argument("--cache", help="a folder where apt's downloaded packages are kept "
                           "from one root to the next")
    sub.add_parser("tools")
    sub.add_parser("mirror")
    sub.add_parser("build").add_argument("work")
    sub.add_parser("finish").add_argument("work")
    opts = parser.parse_args()

    # Interrupted, a command ends as a failure does: what it made goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    who = {"make": "release", "verify": "verify-release"}.get(opts.command, opts.command)
    try:
        sys.exit(run(opts) or 0)
    except Failure as failure:
        sys.exit(f"{who}: {failure}")
    except KeyboardInterrupt:
        sys.exit(130)


def run(opts):
    if opts.command == "make":
        from release import make
        return make.make()
    if opts.command == "verify":
        from release import verify
        return verify.verify(opts.packages, opts.commit, snapshot=opts.snapshot,
                             anchor=verify.anchor_of(opts.ca_file, opts.signer_sha256))
    if opts.command == "package":
        from release import package
        return package.make(opts.build_dir, opts.source_dir, opts.exe, opts.link_map,
                            opts.objdump, opts.cxx, opts.preset, opts.version, opts.output)
    if opts.command == "sign":
        from release import authenticode
        print(authenticode.sign_package(Path(opts.package)))
        return 0
    if opts.command == "sums":
        from release import sums
        print(sums.write(Path(opts.folder)))
        return 0
    if opts.command == "manifests":
        from release import contents, manifests, project
        version = project.version()
        packages = [contents.read(Path(opts.folder) / build.package(version))
                    for build in builds.released() if build.windows]
        print(manifests.write(Path(opts.folder), opts.url, packages,
                              homepage=opts.homepage or manifests.homepage()))
        return 0
    if opts.command == "root":
        folder = Path(tempfile.mkdtemp(prefix="vennocast-root.", dir=root.scratch_folder()))
        try:
            include = opts.include.split(",") if opts.include else builds.root_packages()
            root.make(folder, opts.suite or builds.debian(), include, opts.hook, opts.target,
                      cache=opts.cache)
        finally:
            root.remove_tree(folder)
        return 0
    if opts.command == "tools":
        print("\n".join(builds.root_packages()))
        return 0
    if opts.command == "mirror":
        print(root.mirror())
        return 0
    if opts.command in ("build", "finish"):
        from release import build
        (build.run if opts.command == "build" else build.finish)(Path(opts.work))
        return 0
    raise AssertionError(opts.command)


if __name__ == "__main__":
    main()
