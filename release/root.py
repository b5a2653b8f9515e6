# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""A new minimal Debian root, made, mounted, used and removed by
mmdebstrap, from the mirror that apt already uses, and the steps of the
release program run in it by mmdebstrap's hooks, which chroot into it; the
signing files go in on a file system in memory for the step that signs,
and for it alone.

VENNOCAST_DEBIAN_ROOT, where set, names a tarball of a root that make()
made with builds.root_packages(), to start from instead of the mirror: the
release test makes one and uses it for every root it needs.  Made as root,
in root's mode of mmdebstrap; by any other user, in a user namespace that
this user's subordinate ids map (unprivileged()), or not at all."""

import functools
import os
import pwd
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

from release import Failure, output_of, toolchain

STARTING_ROOT = "VENNOCAST_DEBIAN_ROOT"
# The variables that name files which a command in the root may read, and
# that go in with it; their values are the only others that it sees.
SECRET_FILES = ("VENNOCAST_SIGN_PKCS12", "VENNOCAST_SIGN_OPENPGP_KEY")
SECRET_VALUES = ("VENNOCAST_SIGN_PASSWORD", "VENNOCAST_SIGN_TIMESTAMP_URL",
                 "VENNOCAST_SIGN_OPENPGP_PASSWORD")
SECRETS_IN_ROOT = "/run/vennocast-secrets"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def local_suite():
    return toolchain.os_release()["VERSION_CODENAME"]


def package_indexes():
    """[(release, site, component, metakey, path)] of the package indexes
    of every source that apt is configured with, `path` where apt keeps its
    list, which may not be there.  From apt's configuration alone, whether
    or not the lists have been fetched (without --no-release-info, apt shows
    only those whose lists it holds, and a machine that keeps none would
    seem to have no mirror); and with no list read, which a machine that
    turns apt's cache off would have apt parse in full for this.  Nor does
    apt write its cache of them: the machine's, shared with every apt that
    runs at the same time, stays as it was."""
    if not shutil.which("apt-get"):
        raise Failure("needs apt, as Debian has it, to find the Debian mirror")
    # apt-config says LISTS='/var/lib/apt/lists/', quoted for the shell.
    said = shlex.split(output_of("apt-config", "shell", "LISTS",
                                 "Dir::State::Lists/d").partition("=")[2])
    if len(said) != 1:
        raise Failure("apt-config names no folder for apt's lists (Dir::State::Lists)")
    lists = Path(said[0])
    with tempfile.TemporaryDirectory(prefix="vennocast-apt.") as nothing:
        shown = output_of("apt-get", "indextargets", "--no-release-info",
                          f"-oDir::State::Lists={nothing}", "-oDir::Cache::pkgcache=",
                          "-oDir::Cache::srcpkgcache=", "--format",
                          "$(RELEASE) $(SITE) $(COMPONENT) $(METAKEY) $(FILENAME)",
                          "Created-By: Packages")
    return [(release, site, component, metakey, lists / Path(name).name)
            for release, site, component, metakey, name in
            (line.split(" ") for line in shown.splitlines())]


@functools.lru_cache(maxsize=None)
def index_targets():
    """package_indexes(), asked of apt once in a run."""
    return package_indexes()


def mirror_sources(suite):
    """apt's source lines of `suite`, its updates and its security suite,
    from the mirrors that apt already uses for it where apt has a source of
    the suite itself, else for this machine's own release (for another
    suite, the same mirrors)."""
    here = suite if any(release == suite for release, *_ in index_targets()) \
        else local_suite()
    targets = {(suite + release[len(here):], site, component)
               for release, site, component, *_ in index_targets()
               if release in (here, f"{here}-updates", f"{here}-security")}
    if not any(release == suite for release, _, _ in targets):
        raise Failure(f"no apt source of {here} to take the Debian mirror from")
    return "".join(f"deb {site} {release} {component}\n"
                   for release, site, component in sorted(targets))


def mirror():
    """The Debian mirror of this machine's release."""
    suite = local_suite()
    return mirror_of(mirror_sources(suite), suite)


def without_secrets():
    """This process's environment without the signing variables."""
    return {name: value for name, value in os.environ.items()
            if name not in SECRET_FILES + SECRET_VALUES}


SUBORDINATE = ("/etc/subuid", "/etc/subgid")


def mode():
    """mmdebstrap's mode: root's own, as root; for another user, unshare."""
    if os.geteuid() == 0:
        return "root"
    unprivileged()
    return "unshare"


def unprivileged():
    """Refuses, saying why, where this user cannot make a root in a user
    namespace: /etc/subuid or /etc/subgid gives it no range that maps the
    root's ids and its builders' (build.BUILDER_UIDS, from 0; mmdebstrap
    maps the first range named for the user, from 0), or the kernel gives
    it no user namespace.  Nothing is made as root in its place."""
    from release import build
    user = pwd.getpwuid(os.geteuid()).pw_name
    needed = build.BUILDER_UIDS.stop
    for path in SUBORDINATE:
        if subordinate_count(path, user) < needed:
            ids = "subuids" if path.endswith("uid") else "subgids"
            raise Failure(f"{path} gives {user} no range of {needed} subordinate ids, which "
                          f"a root made by a user other than root maps (as root: usermod "
                          f"--add-{ids} {0x80000000}-{0x80000000 + needed - 1} {user})")
    tried = subprocess.run(["unshare", "--user", "true"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if tried.returncode != 0:
        raise Failure(f"the kernel gives {user} no user namespace, in which a root made by a "
                      f"user other than root is made ({tried.stderr.strip()})")


def subordinate_count(path, user):
    """How many ids the first range that `path` names for `user` holds,
    as mmdebstrap reads it (0: none)."""
    try:
        with open(path) as lines:
            for line in lines:
                name, _, rest = line.strip().partition(":")
                if name == user:
                    start, _, count = rest.partition(":")
                    return int(count) if start.isdigit() and count.isdigit() else 0
    except OSError:
        pass
    return 0


def make(folder, suite, include, hooks, target="/dev/null", log=None, secrets=False,
         more_sources="", cache=None):
    """A root of `suite` made by mmdebstrap in `folder` (which the caller
    removes with remove_tree), holding the packages `include`, with the
    customize hooks `hooks` (shell commands, "$1" the root), into `target`
    (/dev/null: gone once the hooks have run; a .tar: kept, with apt's
    lists, so that a root started from it fetches only what changed on
    the mirror since).  Its output goes to `log` where given.  The signing
    variables reach the hooks only where `secrets` says.  apt's sources
    are the mirror's, and `more_sources` (lines of apt's sources:
    snapshots.Holdings.sources).  `cache`, where given, is a folder of
    apt's downloaded packages kept from one root to the next (cache_hooks())."""
    if not shutil.which("mmdebstrap"):
        raise Failure("mmdebstrap not found (Debian's mmdebstrap): it makes the Debian root")
    origin = ["--variant=minbase"]
    if os.environ.get(STARTING_ROOT):
        # tar itself reads the tarball, which mmdebstrap's tar-in would
        # pass through a pipe of its own; the starting root's apt sources,
        # which mmdebstrap has written by then, stay the ones given.
        origin = ["--variant=custom", "--setup-hook=" + shlex.join(
            ["tar", "--numeric-owner", "--xattrs", "--xattrs-include=*", "--extract",
             "--exclude=./etc/apt/sources.list", "--exclude=./etc/apt/sources.list.d/*",
             "--file", os.environ[STARTING_ROOT], "--directory"]) + ' "$1"']
    setup = []
    if cache:
        setup, after = cache_hooks(cache)
        hooks = [*hooks, after]
    sources = mirror_sources(suite) + more_sources
    # dpkg syncs no file that it unpacks: the root is thrown away, or
    # packed, once made.
    kept = ["--skip=cleanup/apt/lists"] * (str(target) != "/dev/null")
    chosen = mode()
    if chosen == "unshare":
        # The root is made there by the namespace's root, a subordinate id.
        Path(folder).chmod(0o1777)
    command = ["mmdebstrap", f"--mode={chosen}", "--quiet", *origin, *setup, *kept,
               "--dpkgopt=force-unsafe-io",
               f"--include={','.join(include)}",
               *(f"--customize-hook={hook}" for hook in hooks), suite, str(target), sources]
    env = dict(os.environ if secrets else without_secrets(), TMPDIR=str(folder))
    status = run_to_its_end(command, env=env,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    if status != 0:
        shown = f"; its output is in {log.name}" if log else " (its output is above)"
        raise NotMade(f"mmdebstrap could not make a Debian root of {suite} from "
                      f"{mirror_of(sources, suite)}, or a command in it failed{shown}")


def cache_hooks(cache):
    """The options and the customize hook that keep apt's downloaded
    packages in the folder `cache` between roots, as mmdebstrap's manual
    shows: copied into the root's /var/cache/apt/archives before apt
    downloads (apt still reads the mirror's indexes, and downloads only
    what the cache lacks), the essential ones kept there after they are
    installed, and copied back out after the other hooks have run, the
    cache then holding what this root downloaded and nothing older;
    mmdebstrap's cleanup then empties the root's.  A lock in the folder
    keeps roots made at the same time from reading a half-copied one."""
    folder = shlex.quote(str(cache))
    archives = '"$1/var/cache/apt/archives"'
    lock = f"flock {shlex.quote(str(Path(cache) / 'lock'))}"
    into = (f"mkdir -p {folder} {archives} && {lock} find {folder} -maxdepth 1 -name '*.deb' "
            f"-exec cp -t {archives} {{}} +")
    out = (f'{lock} sh -c \'cd "$2" && for f in *.deb; do '
           f'[ -e "$1/var/cache/apt/archives/$f" ] || rm -f "$f"; done && '
           f'find "$1/var/cache/apt/archives" -maxdepth 1 -name "*.deb" -exec cp -n -t . {{}} +\' '
           f'sh "$1" {folder}')
    return ["--skip=essential/unlink", f"--setup-hook={into}"], out


class NotMade(Failure):
    """mmdebstrap ran, and could not make the root or run a step in it."""


def run_to_its_end(command, **options):
    """The exit status of `command`, waited for even when this process is
    interrupted: mmdebstrap, which gets a terminal's Ctrl-C too, takes down
    its root's mounts before it ends, and must not be cut short.  Then the
    interruption goes on (KeyboardInterrupt); a SIGTERM is passed on."""
    caught = []
    with subprocess.Popen(command, **options) as process:
        def interrupted(number, _):
            caught.append(number)
            if number == signal.SIGTERM:
                process.send_signal(number)
        previous = {number: signal.signal(number, interrupted)
                    for number in (signal.SIGINT, signal.SIGTERM)}
        try:
            status = process.wait()
        finally:
            for number, handler in previous.items():
                signal.signal(number, handler)
    if caught:
        raise KeyboardInterrupt
    return status


def mirror_of(sources, suite):
    return next((line.split(" ")[1] for line in sources.splitlines()
                 if line.split(" ")[2] == suite), "the mirror")


def step(name, program, secrets=False):
    """The shell command of a hook that runs the release program's step
    `name` on /work in the root "$1", from the folder /work/`program`, as
    root, with no standard input and an environment of its own: HOME, PATH,
    the locale.  Where `secrets` says, the signing files that the signing
    variables name, and those variables' values, are first copied to a file
    system in memory in the root, which is TMPDIR too and goes when the
    step ends, so that no key is written to a disk; the step takes them
    from there (signing_variables())."""
    env = ["env", "-i", "HOME=/root", f"PATH={PATH}", "LC_ALL=C.UTF-8",
           f"PYTHONPATH=/work/{program}"] + [f"TMPDIR={SECRETS_IN_ROOT}"] * secrets
    # In a mount namespace of its own, private, so that what the build
    # mounts is seen nowhere else (build.propagation()).
    run = 'unshare --mount --propagation private chroot "$1" ' + shlex.join(
        env + ["python3", "-B", "-P", "-m", "release", name, "/work"])
    if not secrets:
        return f"{run} </dev/null"
    # One line: mmdebstrap first asks whether a hook names a file, and Perl
    # warns of a name with a line feed in it.
    commands = ["set -eu", f's="$1{SECRETS_IN_ROOT}"', 'mkdir -p "$s"',
                'mount -t tmpfs -o mode=0700,size=64m vennocast-secrets "$s"',
                "trap 'umount \"$s\"' EXIT"]
    commands += [f'{{ [ -z "${{{name}:-}}" ] || cp "${name}" "$s/{name}"; }}'
                 for name in SECRET_FILES]
    commands += [f'{{ [ -z "${{{name}:-}}" ] || printf %s "${name}" >"$s/{name}"; }}'
                 for name in SECRET_VALUES]
    return "; ".join(commands + [f"{run} </dev/null"])


def signing_variables():
    """In the step that signs, the signing variables, from the file system
    in memory that step() made: each file's path where the variable names
    a file, else its value."""
    folder = Path(SECRETS_IN_ROOT)
    for name in SECRET_FILES + SECRET_VALUES:
        if (folder / name).is_file():
            os.environ[name] = str(folder / name) if name in SECRET_FILES \
                else (folder / name).read_text()


def remove_tree(folder):
    """Removes `folder`, first unmounting what a root in it still has
    mounted: interrupted while it sets one up, mmdebstrap (1.3.5) can leave
    its mounts behind."""
    folder = Path(folder)
    if not folder.exists():
        return
    with open("/proc/self/mounts") as mounts:
        under = sorted((line.split()[1] for line in mounts
                        if line.split()[1].startswith(f"{folder}/")), reverse=True)
    if under:
        subprocess.run(["umount", *under], check=True)
    subprocess.run(["rm", "-rf", "--one-file-system", str(folder)], check=True)


def scratch_folder():
    """Where a root and its work go: $TMPDIR, else /var/tmp, which holds more
    than a /tmp in memory does."""
    return os.environ.get("TMPDIR") or "/var/tmp"


def say(who, text):
    print(f"{who}: {text}", file=sys.stderr, flush=True)


def build(work, given, program, suite, include, out, log=None, release=False, more_sources=""):
    """The folder `given` (plan.json and what it names) as /work in a new
    root of `suite` holding `include`, the release program's step `build`
    run there from /work/`program`, and to make a `release`, then
    `finish`, the one that the signing variables reach; /work/out copied
    to `out`; apt's sources are the mirror's and `more_sources` (make()).
    Where mmdebstrap fails, its output, kept in `log` where given, is the
    reason; any other failure says its own."""
    # mmdebstrap makes the root's /dev/console a node of its own, mode
    # 0666: the builds in it could reach this machine's console.  (Where it
    # is this machine's own, bound in, it is left as it is.)
    hooks = ['mountpoint -q "$1/dev/console" || chmod 0600 "$1/dev/console"',
             'mkdir "$1/work"', f"sync-in {shlex.quote(str(given))} /work",
             step("build", program), *[step("finish", program, secrets=True)] * release,
             f"sync-out /work/out {shlex.quote(str(out))}"]
    Path(out).mkdir(parents=True, exist_ok=True)
    if mode() == "unshare":
        # The namespace's root, a subordinate id, makes the root in
        # work/root (make()); the folders above must let it in.
        Path(work).chmod(0o711)
    folder = Path(work) / "root"
    folder.mkdir(exist_ok=True)
    if not log:
        return make(folder, suite, include, hooks, secrets=release, more_sources=more_sources)
    with open(log, "wb") as said:
        try:
            make(folder, suite, include, hooks, log=said, secrets=release,
                 more_sources=more_sources)
        except NotMade:
            raise NotMade(f"the rebuild failed:\n{Path(log).read_text(errors='replace')}") \
                from None
