#!/usr/bin/env python3
"""What scripts/deps.sh and scripts/test.sh promise about their modes and
failures, run against stand-ins for id, dpkg-query and apt-get (so nothing is
installed):

    scripts_test.py SOURCE
"""
import os
import subprocess
import sys
import tempfile

FAILED = []


def check(cond, what):
    if not cond:
        FAILED.append(what)
        print("FAILED:", what, flush=True)


def fake_tools(d, update_fails):
    """A bin directory whose id says root, whose dpkg-query finds nothing
    installed and whose apt-get logs its calls (update failing if asked)."""
    bin_dir = os.path.join(d, "bin")
    os.makedirs(bin_dir)
    log = os.path.join(d, "apt.log")
    tools = {
        "id": "#!/bin/sh\necho 0\n",
        "dpkg-query": "#!/bin/sh\nexit 1\n",
        "apt-get": "#!/bin/sh\necho \"$*\" >> '%s'\n" % log +
                   ("[ \"$1\" != update ] || { echo 'E: Could not resolve deb.debian.org' >&2; exit 100; }\n"
                    if update_fails else "") + "exit 0\n",
    }
    for name, text in tools.items():
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    return bin_dir, log


def run(source, args, path_first=None):
    env = dict(os.environ)
    if path_first:
        env["PATH"] = path_first + ":" + env["PATH"]
    return subprocess.run(["bash"] + args, cwd=source, env=env, capture_output=True, text=True, timeout=60)


def main():
    source = os.path.abspath(sys.argv[1])
    deps = os.path.join(source, "scripts/deps.sh")
    test = os.path.join(source, "scripts/test.sh")

    # test.sh --help: its modes and each stage's time on 15 and 2 cores,
    # nothing run.
    with tempfile.TemporaryDirectory() as d:
        bin_dir, log = fake_tools(d, update_fails=False)
        r = run(source, [test, "--help"], bin_dir)
        check(r.returncode == 0 and "usage:" in r.stdout and "15 cores" in r.stdout and "2 cores" in r.stdout
              and all(("\n  %s " % stage) in r.stdout for stage in ("tests", "asan", "tsan", "arm64", "fuzz")),
              "test.sh --help does not give each stage's time:\n%s%s" % (r.stdout, r.stderr))
        check(not os.path.exists(log), "test.sh --help ran apt-get")

    # An unknown mode: the usage and status 2, for both scripts, nothing done.
    for script in (deps, test):
        with tempfile.TemporaryDirectory() as d:
            bin_dir, log = fake_tools(d, update_fails=False)
            r = run(source, [script, "everything"], bin_dir)
            name = os.path.basename(script)
            check(r.returncode == 2, "%s everything: exit %d" % (name, r.returncode))
            check("unknown mode 'everything'" in r.stderr and "usage:" in r.stderr,
                  "%s everything does not say so with its usage:\n%s" % (name, r.stderr))
            check(not os.path.exists(log), "%s everything ran apt-get" % name)

    # A failed update is said, with what it means offline, and the install is
    # still tried; a failed install fails the script.
    with tempfile.TemporaryDirectory() as d:
        bin_dir, log = fake_tools(d, update_fails=True)
        r = run(source, [deps, "run"], bin_dir)
        check(r.returncode == 0, "deps.sh run with a failed update: exit %d\n%s" % (r.returncode, r.stderr))
        check("apt-get update failed" in r.stderr and "Could not resolve" in r.stderr and "offline" in r.stderr,
              "deps.sh does not report the failed update:\n%s" % r.stderr)
        calls = open(log).read().splitlines()
        check(len(calls) == 2 and calls[0].startswith("update") and calls[1].startswith("install")
              and "libfuse3-dev" in calls[1], "apt-get calls: %r" % calls)
    with tempfile.TemporaryDirectory() as d:
        bin_dir, log = fake_tools(d, update_fails=False)
        with open(os.path.join(bin_dir, "apt-get"), "w") as f:
            f.write("#!/bin/sh\n[ \"$1\" = update ] || exit 100\n")
        r = run(source, [deps, "quick"], bin_dir)
        check(r.returncode == 1 and "could not install" in r.stderr,
              "deps.sh with a failed install: exit %d\n%s" % (r.returncode, r.stderr))
        check("update failed" not in r.stderr, "a good update reported as failed:\n%s" % r.stderr)

    if FAILED:
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
