#!/usr/bin/env python3
"""The README's way in, as a newcomer takes it, and what scripts/run.sh promises.

    walkthrough.py readme  SOURCE SCRATCH   the README's "Talking to the fan on
                                            the host" and its waveform commands,
                                            from a copy of the tree
    walkthrough.py check   SOURCE SCRATCH   the README's veltor_check beside a
                                            session of that tree
    walkthrough.py session SOURCE SCRATCH   run.sh's supervision and stop, and run.sh --thermal
                                            with the README's heat step

"readme" copies SOURCE without any build directory to SCRATCH/tree, starts
`bash scripts/run.sh` there at a pseudo-terminal (it builds what it runs:
its start line, one progress line rewritten in place), waits for its banner,
runs the README's commands as written and checks what the README says they
show, reads the meter a second after a change, stops the session with SIGINT,
checks that the trace and the VCD are complete and runs the README's waveform
commands on them. The README's command lines and the table below must agree,
so a changed README line fails here until the table follows it. "check" and
"session" reuse that tree and its build: "check" runs veltor_check beside a
session (a test of its own, run alone, as it judges the waveform); "session"
refused names, the build's lines, one session per namespace, orphans named,
each child's end, the stop, SIGINT ignored, and run.sh at a pseudo-terminal
of its own, where Ctrl-C is typed as a user types it.

Each runs in a network namespace and a mount namespace of its own, with a
/tmp and a /run/nto of its own (where the host layer keeps its namespaces'
sockets, for other users and for root): the session is run.sh's default one,
as the README's commands expect (whatever NTO_NAMESPACE the caller's
environment holds), yet never meets a session of the developer or of another
test. That needs root (for the namespaces, and for FUSE); elsewhere the test
skips, saying why.
"""
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time

SKIP = 77  # the test's SKIP_RETURN_CODE

# The README's commands in "Talking to the fan on the host", in order, each
# with what its output must show. None: the line is not run here (it mounts
# on the machine's own /dev, which other sessions share).
STATUS_PWM_25 = ["fan_mode=pwm", "freq_hz=25.000", "duty=0.500"]
README_COMMANDS = [
    ("echo 'pwm 25 0.5' > run/dev/veltor0", "empty"),
    ("cat run/dev/veltor0", STATUS_PWM_25),
    ("echo hold > run/dev/veltor0", "empty"),
    ("cat run/dev/gpio/sim", "pins"),
    ("build/bin/nto-mount --at /dev/veltor0 &", None),
    ("echo 'pwm 25 0.5' > /dev/veltor0", None),
    ("build/bin/nto-run cat /dev/veltor0", ["fan_mode=hold", "freq_hz=25.000", "duty=0.500"]),
    ("echo 'pwm 25 0.5' | build/bin/nto-run dd of=/dev/veltor0 conv=nocreat status=none", "empty"),
]
# What the service prints for those commands, in this order.
SERVICE_ECHOES = ["set mode=pwm freq=25.00 duty=0.50", "set mode=hold", "set mode=pwm freq=25.00 duty=0.50"]
STATUS_KEYS = ["fan_mode", "freq_hz", "duty", "cycle_count", "late_count", "max_cycle_ms"]

# Namespace names every tool refuses, each with how its refusal shows it; and
# names at the edges that are taken.
BAD_NAMES = [
    ("a/b", "a/b"), ("..", ".."), ("../up", "../up"), ("x:y", "x:y"), ("-rf", "-rf"), (".hidden", ".hidden"),
    ("x y", "x\\x20y"), ("\x1b[31mred", "\\x1b[31mred"), ("caf\u00e9", "caf\\xc3\\xa9"), ("a'b", "a\\x27b"),
    ("x" * 65, "x" * 65),
]
GOOD_NAMES = ["a", "9", "A.b_c-9", "x" * 64]

# The README's host command of veltor_check, which must pass the session.
CHECK_COMMAND = "build/bin/veltor_check"
CHECK_BOUND = 120  # seconds: about ten, with room for a loaded machine

BANNER = "From another terminal"
START_BOUND = 600  # seconds for run.sh to build from nothing and start
STEP_BOUND = 20    # seconds for anything else


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def log(*args):
    print(*args, flush=True)


# ---- the README ---------------------------------------------------------

def readme_commands(readme_path):
    """The command lines of the indented blocks in "Talking to the fan on the
    host" (up to its first subsection), without their trailing comments."""
    text = open(readme_path, encoding="utf-8").read()
    m = re.search(r"^## Talking to the fan on the host\n(.*?)^###? ", text, re.S | re.M)
    check(m, "README.md has no section 'Talking to the fan on the host'")
    lines = []
    for line in m.group(1).splitlines():
        if line.startswith("    "):
            lines.append(re.sub(r"\s+#.*$", "", line.strip()))
    return lines


def check_commands(readme_path):
    """The command lines of the indented blocks in the README's section on
    veltor_check that run it on the host."""
    text = open(readme_path, encoding="utf-8").read()
    m = re.search(r"^#+ [^\n]*`veltor_check`[^\n]*\n(.*?)^#", text, re.S | re.M)
    check(m, "README.md has no section on veltor_check")
    return [re.sub(r"\s+#.*$", "", l.strip()) for l in m.group(1).splitlines()
            if l.startswith("    build/bin/veltor_check")]


def quick_start(readme_path):
    """The command lines of the README's first indented block (its quick start)."""
    text = open(readme_path, encoding="utf-8").read()
    m = re.search(r"\n\n((?:    .*\n)+)", text)
    check(m, "README.md has no quick start")
    return [re.sub(r"\s+#.*$", "", l.strip()) for l in m.group(1).splitlines()]


# The README's commands in "The fan follows the temperature", in order.
THERMAL_COMMANDS = [
    "bash scripts/run.sh --thermal",
    "echo 'speed 20' > run/dev/gpio/sim",
    "echo 'heat 6' > run/dev/gpio/sim",
    "build/bin/thermal-plot run/thermal.log > run/thermal.svg",
]


def thermal_commands(readme_path):
    """The command lines of the first indented block of the README's section
    on veltor_thermal."""
    text = open(readme_path, encoding="utf-8").read()
    m = re.search(r"^## [^\n]*`veltor_thermal`[^\n]*\n(?:(?!    )[^\n]*\n)*((?:    [^\n]*\n)+)", text, re.M)
    check(m, "README.md has no section on veltor_thermal")
    return [re.sub(r"\s+#.*$", "", l.strip()) for l in m.group(1).splitlines()]


def waveform_commands(readme_path):
    """The command lines of the indented blocks in "Seeing the waveform" (up
    to its first subsection), a line ending in "|" joined with the next."""
    text = open(readme_path, encoding="utf-8").read()
    m = re.search(r"^## Seeing the waveform\n(.*?)^###? ", text, re.S | re.M)
    check(m, "README.md has no section 'Seeing the waveform'")
    lines = []
    for line in m.group(1).splitlines():
        if not line.startswith("    "):
            continue
        if lines and lines[-1].endswith("|"):
            lines[-1] += " " + line.strip()
        else:
            lines.append(line.strip())
    return lines


def meter_line(text):
    """EN's line of the GPIO server's table ("gpio22 rising=..."), as a dict."""
    for line in text.splitlines():
        if line.startswith("gpio22 "):
            return dict(w.split("=", 1) for w in line.split()[1:5])
    raise Failure("no meter line for EN:\n" + text)


def copy_tree(source, dest):
    """SOURCE without build directories, the sessions' run/ and git's data."""
    def ignore(directory, names):
        if os.path.abspath(directory) != os.path.abspath(source):
            return []
        return [n for n in names if n.startswith("build") or n in ("run", ".git")]
    shutil.copytree(source, dest, ignore=ignore, symlinks=True)


def unmount_below(path):
    """Lazily unmount whatever an earlier, killed run left mounted below path."""
    path = os.path.abspath(path)
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4] for line in f]
    for p in sorted(points, key=len, reverse=True):
        if p == path or p.startswith(path + "/"):
            subprocess.run(["umount", "-l", p], stderr=subprocess.DEVNULL)


# ---- a session -----------------------------------------------------------

class Session:
    """bash scripts/run.sh in tree, its output in a file."""

    def __init__(self, tree, name, env_extra=None, ignore_sigint=False, args=()):
        self.tree = tree
        self.out_path = os.path.join(os.path.dirname(tree), name + ".out")
        env = dict(os.environ)
        env.pop("NTO_NAMESPACE", None)
        env.update(env_extra or {})
        self.env = env
        self.out = open(self.out_path, "w")
        # A process of its own, with SIGINT at its default, as from a
        # terminal; or ignored, as a script's background command has it.
        ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignore_sigint else None
        self.proc = subprocess.Popen(["bash", "scripts/run.sh"] + list(args), cwd=tree, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT, preexec_fn=ignore)

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def raw(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def wait_for(self, text, bound):
        end = time.monotonic() + bound
        while time.monotonic() < end:
            if text in self.output():
                return
            if self.proc.poll() is not None and text not in self.output():
                raise Failure("run.sh ended (%s) before printing %r:\n%s" % (self.proc.returncode, text,
                                                                            self.output()[-4000:]))
            time.sleep(0.1)
        raise Failure("run.sh did not print %r within %d s:\n%s" % (text, bound, self.output()[-4000:]))

    def children(self):
        """{program name: pid} of run.sh's child processes."""
        out = {}
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) == self.proc.pid and fields[0] != "Z":
                out[name] = int(pid)
        return out

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, bound=STEP_BOUND):
        try:
            return self.proc.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            raise Failure("run.sh did not end within %d s:\n%s" % (bound, self.output()[-4000:]))

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def stop_by_sigint(s, what="run.sh"):
    """Stop session s as Ctrl-C does; run.sh must end with 130. Its output."""
    s.signal(signal.SIGINT)
    rc = s.wait()
    out = s.output()
    check(rc == 130, "%s ended with %d after SIGINT:\n%s" % (what, rc, out[-4000:]))
    return out


def run_sh_at_pty(tree, env):
    """bash scripts/run.sh in tree with env, at a pseudo-terminal of its own:
    (pid, the terminal's master fd)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.chdir(tree)
            os.execvpe("bash", ["bash", "scripts/run.sh"], env)
        finally:
            os._exit(127)
    return pid, fd


class RunShAtPty:
    """bash scripts/run.sh at a pseudo-terminal of its own (run_sh_at_pty):
    its pid, the terminal's fd, and its exit status once it has ended."""

    def __init__(self, tree, env):
        self.pid, self.fd = run_sh_at_pty(tree, env)
        self.status = None

    def ended(self):
        if self.status is None:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(st)
        return self.status is not None


class PtySession(RunShAtPty):
    """run.sh as a user starts it, its output taken all along by a thread of
    this test (so nothing it prints ever waits for a reader): the README's
    walk, whose cold build is shown at a terminal."""

    def __init__(self, tree):
        super().__init__(tree, dict(os.environ))
        self.raw = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except OSError:  # EIO: every holder of the terminal's other side has gone
                data = b""
            if not data:
                return
            with self.lock:
                self.raw += data

    def terminal(self):
        """What reached the terminal, as bytes."""
        with self.lock:
            return self.raw

    def output(self):
        return self.terminal().decode(errors="replace").replace("\r\n", "\n")

    def wait_for(self, text, bound):
        end = time.monotonic() + bound
        while text not in self.output():
            if self.ended():
                self.reader.join(2)
                if text in self.output():
                    return
                raise Failure("run.sh ended (%s) before printing %r:\n%s" % (self.status, text, self.output()[-4000:]))
            check(time.monotonic() < end, "run.sh did not print %r within %d s:\n%s" % (text, bound, self.output()[-4000:]))
            time.sleep(0.1)

    def signal(self, sig):
        os.kill(self.pid, sig)

    def wait(self, bound=STEP_BOUND):
        end = time.monotonic() + bound
        while not self.ended():
            check(time.monotonic() < end, "run.sh did not end within %d s:\n%s" % (bound, self.output()[-4000:]))
            time.sleep(0.05)
        self.reader.join(5)
        return self.status

    def close(self):
        if not self.ended():
            os.kill(self.pid, signal.SIGINT)
            end = time.monotonic() + 30
            while not self.ended() and time.monotonic() < end:
                time.sleep(0.05)
            if not self.ended():
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                self.status = -9
        self.reader.join(5)
        os.close(self.fd)


BUILD_START = "run.sh: building the session's programs in build/ (full log: build/run.sh-build.log)"
BUILT = re.compile(r"^run\.sh: built: (\d+) steps in \d+ s$")


def check_build_lines(raw, at_terminal, cold, what):
    """run.sh's build as the terminal (or the file) shows it: its start line;
    then, when there was something to build, at a terminal one progress line
    rewritten in place (carriage returns, no line end until the last
    rewriting, which says how many steps and how long), elsewhere plain
    lines; nothing more before the session's first line."""
    text = raw.decode(errors="replace")
    if at_terminal:
        text = text.replace("\r\n", "\n")
    head = text[:text.index("rpi_gpio_sim: serving")] if "rpi_gpio_sim: serving" in text else text
    lines = head.split("\n")
    check(lines[0] == BUILD_START, "%s: run.sh's first line is %r" % (what, lines[0]))
    rest = [l for l in lines[1:] if l != ""]
    if not cold:
        check(rest == [], "%s: a start with nothing to build printed more than its one line:\n%s" % (what, head))
        return
    check(len(rest) == 1 if at_terminal else len(rest) >= 1,
          "%s: the build printed more lines than its progress line:\n%r" % (what, head))
    if at_terminal:
        # One line, rewritten: "\rrun.sh: build: step N\033[K" again and again, then the last word.
        shown = rest[0].split("\r")
        steps = [x for x in shown if x]
        check(len(steps) >= 3, "%s: the progress line was not rewritten: %r" % (what, rest[0]))
        numbers = [int(m.group(1)) for m in (re.match(r"^run\.sh: build: step (\d+)\x1b\[K$", x) for x in steps[:-1]) if m]
        check(len(numbers) == len(steps) - 1 and numbers == sorted(numbers) and numbers[0] == 1,
              "%s: the progress line's counts: %r" % (what, steps[:-1]))
        final = steps[-1].replace("\x1b[K", "")
    else:
        check("\r" not in head and "\x1b" not in head, "%s: a carriage return or escape where no terminal is: %r" % (what, head))
        for l in rest[:-1]:
            check(re.match(r"^run\.sh: build: step \d+0$", l), "%s: a build line out of form: %r" % (what, l))
        final = rest[-1]
    m = BUILT.match(final)
    check(m, "%s: the build's last word: %r" % (what, final))
    return int(m.group(1))


class TerminalSession(RunShAtPty):
    """run.sh at a terminal of its own: a pseudo-terminal whose session it
    leads, as a login shell's job would be its foreground. What it prints is
    what the terminal shows (the echoed ^C included)."""

    def __init__(self, tree, env_extra=None):
        env = dict(os.environ)
        env.pop("NTO_NAMESPACE", None)
        env.update(env_extra or {})
        super().__init__(tree, env)
        self.text = b""
        self.seen = {}  # (pid, start time): program, of every process below run.sh seen so far
        self.intr = termios.tcgetattr(self.fd)[6][termios.VINTR]

    def output(self):
        return self.text.decode(errors="replace").replace("\r\n", "\n")

    def pump(self, timeout):
        """Take what the terminal shows within timeout seconds, and note the
        processes below run.sh. True when it showed something."""
        if self.status is None:
            self.seen.update(descendants(self.pid))
        if self.fd is None:
            time.sleep(timeout)
            return False
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # EIO: every holder of the terminal's other side has gone
            data = b""
        self.text += data
        return bool(data)

    def wait_for(self, text, bound):
        end = time.monotonic() + bound
        while text not in self.output():
            check(time.monotonic() < end, "run.sh did not show %r within %d s:\n%s" % (text, bound, self.output()[-4000:]))
            if not self.pump(0.05) and self.ended() and not self.pump(0.2):
                raise Failure("run.sh ended (%s) before showing %r:\n%s" % (self.status, text, self.output()[-4000:]))

    def interrupt(self):
        """The terminal's interrupt character, as a Ctrl-C typed there."""
        os.write(self.fd, self.intr)

    def hang_up(self):
        """The terminal closes: its session's leader gets SIGHUP."""
        os.close(self.fd)
        self.fd = None

    def wait(self, bound=STEP_BOUND):
        end = time.monotonic() + bound
        while not self.ended():
            check(time.monotonic() < end, "run.sh did not end within %d s of the stop:\n%s" % (bound, self.output()[-4000:]))
            self.pump(0.05)
        while self.pump(0.2):  # the last of what it printed
            pass
        return self.status

    def close(self):
        if not self.ended():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def descendants(root):
    """{(pid, start time): program} of every process below root now."""
    parent, info = {}, {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        parent[int(pid)] = int(fields[1])
        info[int(pid)] = (fields[19], stat[stat.index("(") + 1:stat.rindex(")")])
    out = {}
    for pid in parent:
        p = pid
        while p in parent and p != root and p > 1:
            p = parent[p]
        if p == root and pid != root:
            out[(pid, info[pid][0])] = info[pid][1]
    return out


def start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return ""
    return stat[stat.rindex(")") + 2:].split()[19]


def still_running(seen):
    """Those of seen (from descendants()) that still run (a zombie has ended)."""
    left = []
    for (pid, start), name in seen.items():
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[19] == start and fields[0] != "Z":
            left.append("%s (pid %d)" % (name, pid))
    return left


def check_nothing_left(tree, seen, what):
    """After a session: none of its processes, no mount in the tree, no path
    registered, no socket of the host layer."""
    left = still_running(seen)
    check(not left, "%s: still running: %s" % (what, ", ".join(left)))
    with open("/proc/self/mountinfo") as f:
        mounts = [l.split()[4] for l in f if l.split()[4].startswith(os.path.abspath(tree) + "/")]
    check(not mounts, "%s: still mounted: %s" % (what, mounts))
    r = subprocess.run([os.path.join(tree, "build/bin/nto-run"), "--registered"], capture_output=True, text=True)
    check(r.returncode == 1, "%s: still registered: %s%s" % (what, r.stdout, r.stderr))
    # This test has a network namespace of its own: every socket listed is one of its sessions'.
    with open("/proc/net/unix") as f:
        sockets = [l.split()[-1] for l in f.readlines()[1:] if len(l.split()) > 7 and "nto" in l.split()[-1]]
    check(not sockets, "%s: sockets left: %s" % (what, sockets))


JOB_NOTICE = re.compile(r"line \d+: +\d+ ")


def shell(tree, command, env=None):
    """One README command, run by bash in tree as a user would type it."""
    r = subprocess.run(["bash", "-c", command], cwd=tree, env=env, capture_output=True, text=True,
                       timeout=STEP_BOUND, errors="replace")
    check(r.returncode == 0, "%r failed (%d): %s" % (command, r.returncode, r.stderr))
    return r.stdout


def check_status(command, text, want):
    lines = text.splitlines()
    check([l.split("=")[0] for l in lines] == STATUS_KEYS, "%r: not the six status lines:\n%s" % (command, text))
    for w in want:
        check(w in lines, "%r: no %r in the status:\n%s" % (command, w, text))


def check_pins(command, text):
    check(text.startswith("fail=0 "), "%r: not the control table:\n%s" % (command, text))
    rows = {l.split()[0]: l.split() for l in text.splitlines() if l[:1].isdigit()}
    for pin in ("22", "27", "17"):
        check(pin in rows and rows[pin][1] == "out", "%r: pin %s is not shown as an output:\n%s" % (command, pin, text))
    check("meter:" in text, "%r: no meter:\n%s" % (command, text))


def check_record(tree, name="run"):
    """The trace and the VCD a stopped session left are complete."""
    trace = open(os.path.join(tree, name, "gpio.trace")).read()
    check(trace.endswith("\n"), "the trace ends inside a line")
    lines = trace.splitlines()
    check(len(lines) > 20, "the trace holds %d lines" % len(lines))
    for line in lines:
        check(re.match(r"^\d+ \d+ [A-Z_]+ pin=\S+ .*result=\S+.* len=\d+ raw=[0-9a-f]*$", line),
              "a trace line out of form: %r" % line)
    # The service stopped first: its last writes drive the three pins low,
    # then its connection closes.
    check(lines[-1].split()[2] == "CLOSE", "the trace does not end with the service's close: %r" % lines[-1])
    last = {}
    for line in lines:
        f = line.split()
        if f[2] == "RPI_GPIO_WRITE":
            last[f[3]] = f[4]
    for pin in ("pin=22", "pin=27", "pin=17"):
        check(last.get(pin) == "value=0", "the trace does not leave %s low (%s)" % (pin, last.get(pin)))
    vcd = os.path.join(tree, name, "gpio.vcd")
    check(open(vcd).read().rstrip("\n").splitlines()[-1].startswith("#"),
          "the VCD does not end with its closing time stamp")
    r = subprocess.run([os.path.join(tree, "build/bin/gpio-wave"), "--pins", "22,27,17", vcd],
                       capture_output=True, text=True)
    check(r.returncode == 0 and "<svg" in r.stdout, "gpio-wave refuses the VCD: %s" % r.stderr)


def check_files_closed(tree, name="run"):
    """The trace and the VCD of a server stopped before any client came are
    complete: whole lines, and the VCD's closing time stamp."""
    trace = open(os.path.join(tree, name, "gpio.trace")).read()
    check(trace == "" or trace.endswith("\n"), "the trace ends inside a line")
    vcd = open(os.path.join(tree, name, "gpio.vcd")).read()
    check(vcd.rstrip("\n").splitlines()[-1].startswith("#"), "the VCD does not end with its closing time stamp")


def readme(source, scratch):
    listed = readme_commands(os.path.join(source, "README.md"))
    ours = [c for c, _ in README_COMMANDS]
    check(listed == ours, "the README's commands and this test's differ; README:\n  %s\ntest:\n  %s"
          % ("\n  ".join(listed), "\n  ".join(ours)))
    checks = check_commands(os.path.join(source, "README.md"))
    check(checks == [CHECK_COMMAND], "the README runs veltor_check on the host as %r, this test as %r"
          % (checks, CHECK_COMMAND))

    # The quick start: run.sh, then commands of the walk-through.
    quick = quick_start(os.path.join(source, "README.md"))
    check(quick[0] == "bash scripts/run.sh", "the quick start does not begin with run.sh: %r" % quick)
    for line in quick[1:]:
        for cmd in line.split("; "):
            check(cmd in ours, "the quick start runs %r, which the walk-through does not" % cmd)

    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    tree = os.path.join(scratch, "tree")
    copy_tree(source, tree)
    waves = waveform_commands(os.path.join(source, "README.md"))
    check(len(waves) == 2 and waves[0].startswith("build/bin/gpio-wave ") and waves[0].endswith(" > run/fan.svg")
          and waves[1].startswith("sigrok-cli "), "the README's waveform commands: %r" % waves)
    started = time.monotonic()
    s = PtySession(tree)
    try:
        s.wait_for(BANNER, START_BOUND)
        log("run.sh built and started in %.0f s" % (time.monotonic() - started))
        steps = check_build_lines(s.terminal(), True, True, "a cold start at a terminal")
        log("its build at the terminal: one start line, one progress line rewritten %d times, then the session" % steps)
        banner = s.output()
        check("no bridge" not in banner, "run.sh started no bridge:\n" + banner)
        ns = "uid%d" % os.getuid()
        check("(namespace %s)" % ns in banner, "the GPIO server does not name the namespace %s:\n%s" % (ns, banner))
        check("(run/dev shows every registered path of namespace %s;" % ns in banner, "the banner's namespace")
        # The banner names the README's commands.
        for line in banner[banner.index(BANNER):].splitlines()[1:]:
            cmd = re.sub(r"\s+#.*$", "", line.strip())
            if cmd.startswith(("cat ", "echo ", "build/bin/")):
                check(cmd in ours, "run.sh's banner names a command the README does not: %r" % cmd)
        for command, want in README_COMMANDS:
            if want is None:
                log("not run (the machine's own /dev):", command)
                continue
            log("$", command)
            out = shell(tree, command)
            if want == "empty":
                check(out == "", "%r printed %r" % (command, out))
            elif want == "pins":
                # After hold, EN shows high once the next cycle has begun.
                end = time.monotonic() + STEP_BOUND
                while True:
                    check_pins(command, out)
                    en = [l.split() for l in out.splitlines() if l.startswith("22 ")][0]
                    if en[2] == "1":
                        break
                    check(time.monotonic() < end, "%r: EN not high after hold:\n%s" % (command, out))
                    time.sleep(0.1)
                    out = shell(tree, command)
            else:
                check_status(command, out, want)
        # hold, then pwm 25 0.5: once the service has run about a second of
        # 25 Hz cycles (25, counted in its status), the meter shows 25 Hz at
        # 50 % alone, the hold left out.
        status = shell(tree, "cat run/dev/veltor0")
        check_status("cat run/dev/veltor0", status, STATUS_PWM_25)
        counted = int(dict(l.split("=") for l in status.splitlines())["cycle_count"])
        end = time.monotonic() + STEP_BOUND
        while int(dict(l.split("=") for l in shell(tree, "cat run/dev/veltor0").splitlines())["cycle_count"]) < counted + 25:
            check(time.monotonic() < end, "the service did not run 25 cycles at 25 Hz within %d s" % STEP_BOUND)
            time.sleep(0.05)
        en = meter_line(shell(tree, "cat run/dev/gpio/sim"))
        log("the meter a second after hold then pwm 25 0.5:", en)
        check(en["period_us"] != "-" and 36000 <= float(en["period_us"]) <= 48000,
              "the meter's period a second after hold then pwm 25 0.5: %r" % en)
        check(45.0 <= float(en["duty"].rstrip("%")) <= 55.0, "the meter's duty a second after hold then pwm 25 0.5: %r" % en)
        check_status("cat run/dev/veltor0", shell(tree, "cat run/dev/veltor0"), STATUS_PWM_25)
        out = stop_by_sigint(s)
        # The README's commands, in order.
        echoes = [l for l in out.splitlines() if l.startswith("set mode=")]
        check(echoes == SERVICE_ECHOES, "the service printed %r" % echoes)
        check("rpi_gpio_sim: stopped" in out, "the server did not stop in order:\n" + out[-2000:])
        check(not os.path.exists(os.path.join(tree, "run/dev")), "run/dev is left after the session")
        check_record(tree)
    finally:
        s.close()
    # The waveform's commands, as the README gives them, on the session's VCD.
    log("$", waves[0])
    check(shell(tree, waves[0]) == "", "%r printed on the terminal" % waves[0])
    svg = open(os.path.join(tree, "run/fan.svg"), errors="replace").read()
    check("<svg" in svg and all(l in svg for l in ("EN", "IN1", "IN2")), "run/fan.svg is no picture of the pins")
    if shutil.which("sigrok-cli"):
        log("$", waves[1])
        counted = shell(tree, waves[1]).splitlines()
        log("\n".join("    | " + l for l in counted))
        check(counted and all(re.match(r"^\d+ periods near \d+% duty$", l) for l in counted),
              "%r printed %r" % (waves[1], counted))
        check(any(l.endswith(" near 30% duty") for l in counted) and any(l.endswith(" near 50% duty") for l in counted),
              "sigrok finds neither the start state's 30 %% nor the 50 %%: %r" % counted)
    else:
        log("not run (sigrok-cli is not installed; scripts/deps.sh installs it as root):", waves[1])
    log("walkthrough: %.0f s" % (time.monotonic() - started))


def check_walk(source, scratch):
    """The README's veltor_check beside a session of the walked-through tree:
    it passes, and leaves the fan as it found it. (A test of its own, run
    alone: it judges the session's waveform.)"""
    tree = os.path.join(scratch, "tree")
    check(os.path.isdir(os.path.join(tree, "build")), "no walked-through tree in %s (the readme case makes it)" % scratch)
    s = start(tree, "check")
    try:
        shell(tree, "echo 'pwm 25 0.5' > run/dev/veltor0")
        check_status("cat run/dev/veltor0", shell(tree, "cat run/dev/veltor0"), STATUS_PWM_25)
        log("$", CHECK_COMMAND)
        r = subprocess.run(["bash", "-c", CHECK_COMMAND], cwd=tree, capture_output=True, text=True,
                           timeout=CHECK_BOUND, errors="replace")
        summary = r.stdout.rstrip("\n").splitlines()[-1:] or [""]
        log("\n".join("    | " + l for l in r.stdout.splitlines()))
        check(r.returncode == 0 and summary[0].endswith(" passed, 0 failed"),
              "%r ended with %d:\n%s%s" % (CHECK_COMMAND, r.returncode, r.stdout, r.stderr))
        check_status("cat run/dev/veltor0", shell(tree, "cat run/dev/veltor0"), STATUS_PWM_25)
        out = stop_by_sigint(s)
        echoes = [l for l in out.splitlines() if l.startswith("set mode=")]
        check("set mode=pwm freq=200.00 duty=0.95" in echoes[1:],
              "veltor_check's commands did not reach the service: %r" % echoes)
        check_record(tree)
    finally:
        s.close()


# ---- run.sh's own promises ---------------------------------------------

def start(tree, name, env_extra=None):
    s = Session(tree, name, env_extra)
    s.wait_for(BANNER, STEP_BOUND * 3)
    return s


def session(source, scratch):
    tree = os.path.join(scratch, "tree")
    check(os.path.isdir(os.path.join(tree, "build")), "no walked-through tree in %s (the readme case makes it)" % scratch)
    cases = 0

    # A namespace name is letters, digits, '.', '_' and '-', starting with a
    # letter or digit, at most 64 bytes. Any other is refused before anything
    # runs, in one line that shows it escaped, by run.sh as by the host
    # layer's own tools (nto-run here).
    for name, shown in BAD_NAMES:
        s = Session(tree, "bad", {"NTO_NAMESPACE": name})
        rc = s.wait()
        out = s.output()
        s.close()
        check(rc == 2 and out.count("\n") == 1 and "NTO_NAMESPACE '%s' is not a namespace name" % shown in out,
              "run.sh with NTO_NAMESPACE=%r: %d\n%s" % (name, rc, out))
        r = subprocess.run([os.path.join(tree, "build/bin/nto-run"), "--registered"], capture_output=True,
                           env=dict(os.environ, NTO_NAMESPACE=name))
        err = r.stderr.decode(errors="replace")
        check(r.returncode == 2 and err.count("\n") == 1 and
              "NTO_NAMESPACE '%s' is not a namespace name" % shown in err and r.stdout == b"",
              "nto-run with NTO_NAMESPACE=%r: %d\n%s" % (name, r.returncode, err))
        for text in (out, err):
            check(all(0x20 <= ord(c) < 0x7f for c in text.rstrip("\n")), "a raw byte of the name shown: %r" % text)
    check(not os.path.exists(os.path.join(tree, "run/ns")), "a refused namespace left run/ns")
    for name in GOOD_NAMES:
        r = subprocess.run([os.path.join(tree, "build/bin/nto-run"), "--registered"], capture_output=True,
                           env=dict(os.environ, NTO_NAMESPACE=name))
        check(r.returncode == 1 and r.stderr == b"", "nto-run refuses NTO_NAMESPACE=%r: %r" % (name, r.stderr))
    cases += 1

    # The build where no terminal is: its start line, plain lines, its last
    # word; with nothing to build, the start line alone.
    os.utime(os.path.join(tree, "fan_service/veltor_rm.cpp"))
    for what, cold in (("a rebuild into a file", True), ("a warm start into a file", False)):
        s = start(tree, "build")
        try:
            check_build_lines(s.raw(), False, cold, what)
            s.signal(signal.SIGINT)
            check(s.wait() == 130, "%s: the stop:\n%s" % (what, s.output()[-3000:]))
        finally:
            s.close()
    cases += 1

    # Started with SIGINT ignored, run.sh says first that Ctrl-C cannot stop
    # it and what does; that stops it in order.
    s = Session(tree, "no-sigint", ignore_sigint=True)
    try:
        s.wait_for(BANNER, STEP_BOUND * 3)
        first = s.output().splitlines()[0]
        check(re.match(r"^run\.sh: SIGINT is ignored here .*Ctrl-C will not reach this session; stop it with kill %d "
                       r"\(SIGTERM\)" % s.proc.pid, first), "run.sh with SIGINT ignored begins with %r" % first)
        s.signal(signal.SIGTERM)
        rc = s.wait()
        check(rc == 143 and "rpi_gpio_sim: stopped" in s.output(), "the stop its line names: %d\n%s" % (rc, s.output()[-3000:]))
        check_record(tree)
    finally:
        s.close()
    cases += 1

    # A second session in the namespace is refused, naming the first run.sh;
    # a named session beside it, even one called "dev", keeps its own files.
    first = start(tree, "first")
    try:
        second = Session(tree, "second")
        rc = second.wait()
        check(rc == 1 and "already running" in second.output() and "kill %d" % first.proc.pid in second.output(),
              "the second session: %d\n%s" % (rc, second.output()))
        second.close()
        named = start(tree, "named", {"NTO_NAMESPACE": "dev"})
        try:
            check("run/ns/dev/dev/veltor0" in named.output(), "the named session's banner:\n" + named.output())
            shell(tree, "echo off > run/ns/dev/dev/veltor0")
            check_status("named", shell(tree, "cat run/ns/dev/dev/veltor0"), ["fan_mode=off"])
            check_status("default", shell(tree, "cat run/dev/veltor0"), ["fan_mode=pwm"])
            named.signal(signal.SIGINT)
            check(named.wait() == 130, "the named session's stop:\n" + named.output())
            check_record(tree, "run/ns/dev")
        finally:
            named.close()
        cases += 2
        # A second Ctrl-C (and a SIGTERM) during the stop does not cut it short.
        first.signal(signal.SIGINT)
        time.sleep(0.02)
        first.signal(signal.SIGINT)
        first.signal(signal.SIGTERM)
        rc = first.wait()
        check(rc == 130, "run.sh after three stop signals: %d\n%s" % (rc, first.output()[-3000:]))
        check("rpi_gpio_sim: stopped" in first.output(), "the server was not stopped in order")
        check_record(tree)
        cases += 1
    finally:
        first.close()

    # Whichever child ends on its own ends the session: run.sh says which and
    # how, stops the others and exits 1; run/dev goes with the bridge.
    for victim, sig, how in (("rpi_gpio_sim", signal.SIGKILL, "killed by SIGKILL"),
                             ("veltor_rm", signal.SIGKILL, "killed by SIGKILL"),
                             ("veltor_rm", signal.SIGTERM, "exit status 0"),
                             ("nto-mount", signal.SIGKILL, "killed by SIGKILL")):
        s = start(tree, "supervised")
        try:
            kids = s.children()
            check(set(kids) == {"rpi_gpio_sim", "veltor_rm", "nto-mount"}, "run.sh's children: %r" % kids)
            os.kill(kids[victim], sig)
            rc = s.wait()
            out = s.output()
            check(rc == 1, "run.sh after %s of %s: %d\n%s" % (sig.name, victim, rc, out[-3000:]))
            check(re.search(r"%s \(pid %d\) ended on its own \(%s\)" % (victim, kids[victim], how), out),
                  "run.sh did not say how %s ended:\n%s" % (victim, out[-3000:]))
            check(not JOB_NOTICE.search(out), "a job notice of bash's reached the output:\n" + out[-3000:])
            for name, pid in kids.items():
                check(not os.path.exists("/proc/%d" % pid), "%s is still running" % name)
            check(not os.path.exists(os.path.join(tree, "run/dev")), "run/dev is left after %s ended" % victim)
            if victim != "rpi_gpio_sim":
                check(re.search(r"rpi_gpio_sim: stopped", out), "the server was not stopped in order")
        finally:
            s.close()
        cases += 1

    # run.sh killed outright leaves its children running: the next one
    # refuses, naming each of them and the order to stop them in, which works.
    s = start(tree, "orphaning")
    kids = s.children()
    try:
        check(set(kids) == {"rpi_gpio_sim", "veltor_rm", "nto-mount"}, "run.sh's children: %r" % kids)
        s.proc.kill()
        s.proc.wait()
        second = Session(tree, "refused")
        rc = second.wait()
        out = second.output()
        second.close()
        check(rc == 1, "run.sh beside an orphaned session: %d\n%s" % (rc, out))
        for name, pid in kids.items():
            check("%s pid %d" % (name, pid) in out, "the refusal does not name %s (pid %d):\n%s" % (name, pid, out))
        order = "kill %d, then kill %d, then kill %d" % (kids["nto-mount"], kids["veltor_rm"], kids["rpi_gpio_sim"])
        check(order in out, "the refusal does not say %r:\n%s" % (order, out))
        for name in ("nto-mount", "veltor_rm", "rpi_gpio_sim"):
            os.kill(kids[name], signal.SIGTERM)
            end = time.monotonic() + STEP_BOUND
            while still_running({(kids[name], start_time(kids[name])): name}):
                check(time.monotonic() < end, "%s did not stop on SIGTERM" % name)
                time.sleep(0.05)
        check_record(tree)
    finally:
        s.close()
        for pid in kids.values():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    cases += 1

    # A program that never comes up, or ends before it does: run.sh says so,
    # within its bound, and leaves nothing running. (A stand-in script in the
    # program's place; make takes the newer file for built.)
    for program, script, said in (
            ("rpi_gpio_sim", "exec sleep 1000", "rpi_gpio_sim did not serve /dev/gpio/sim within 10 s"),
            ("veltor_rm", "exit 3", "veltor_rm ended before it could serve /dev/veltor0 (exit status 3)")):
        real = os.path.join(tree, "build/bin", program)
        os.rename(real, real + ".real")
        try:
            with open(real, "w") as f:
                f.write("#!/bin/sh\n%s\n" % script)
            os.chmod(real, 0o755)
            s = Session(tree, "stand-in")
            try:
                seen = {}
                end = time.monotonic() + STEP_BOUND * 2
                while s.proc.poll() is None and time.monotonic() < end:
                    seen.update(s.children())
                    time.sleep(0.05)
                rc = s.wait(STEP_BOUND * 2)
                out = s.output()
                check(rc == 1 and said in out, "run.sh with a %s that does not start: %d\n%s" % (program, rc, out[-3000:]))
                for name, pid in seen.items():
                    check(not os.path.exists("/proc/%d" % pid), "%s is still running" % name)
            finally:
                s.close()
        finally:
            os.replace(real + ".real", real)
        cases += 1

    # Whatever ends run.sh while it starts, its children go too.
    s = Session(tree, "early")
    try:
        end = time.monotonic() + STEP_BOUND * 3
        while "rpi_gpio_sim" not in s.children():
            check(time.monotonic() < end and s.proc.poll() is None, "rpi_gpio_sim never started")
            time.sleep(0.01)
        kids = s.children()
        s.signal(signal.SIGTERM)
        rc = s.wait()
        check(rc != 0, "run.sh stopped while starting exits %d" % rc)
        for name, pid in kids.items():
            check(not os.path.exists("/proc/%d" % pid), "%s is still running" % name)
    finally:
        s.close()
    cases += 1
    cases += terminal(tree)
    cases += thermal(source, tree)
    log("run.sh: %d cases" % cases)


def thermal(source, tree):
    """run.sh --thermal and the README's heat step: the governor starts the fan
    above 50 C, the picture is drawn, and the stop leaves the fan in hold."""
    listed = thermal_commands(os.path.join(source, "README.md"))
    check(listed == THERMAL_COMMANDS, "the README's veltor_thermal commands and this test's differ; README:\n  %s"
          % "\n  ".join(listed))
    s = Session(tree, "thermal", args=["--thermal"])
    try:
        s.wait_for("The governor veltor_thermal follows the board's temperature", STEP_BOUND * 3)
        for command in THERMAL_COMMANDS[1:3]:
            log("$", command)
            out = shell(tree, command)
            check(out == "", "%r printed %r" % (command, out))
        # 6 W on the board 20 times faster: past the start temperature within
        # seconds.
        s.wait_for("(start)", STEP_BOUND * 3)
        log("$", THERMAL_COMMANDS[3])
        out = shell(tree, THERMAL_COMMANDS[3])
        check(out == "", "%r printed %r" % (THERMAL_COMMANDS[3], out))
        with open(os.path.join(tree, "run/thermal.svg"), errors="replace") as f:
            svg = f.read()
        check(svg.startswith("<svg") and "critical 80.0 C" in svg, "the picture is no governor's picture:\n" + svg[:400])
        out = stop_by_sigint(s, "run.sh --thermal")
        check("watchdog: hold after 30 s without a command" in out, "the service has no dead-man's switch:\n" + out[-3000:])
        check("thermal: stopping on SIGTERM: hold" in out, "the governor did not stop first, in hold:\n" + out[-3000:])
        echoes = [l for l in out.splitlines() if l.startswith("set mode=")]
        check(echoes[-1:] == ["set mode=hold"] and "rpi_gpio_sim: stopped" in out,
              "the service did not hear the hold before the stop: %r\n%s" % (echoes[-3:], out[-3000:]))
    finally:
        s.close()
    return 1


def terminal(tree):
    """run.sh at a terminal: Ctrl-C reaches run.sh alone, whatever runs in its
    foreground, so the session stops in order however and whenever it is
    typed; so does the terminal's closing. Returns the number of cases."""
    def indented(text):
        return "\n".join("    | " + l for l in text.rstrip("\n").splitlines())

    def stopped(t, what, rc):
        out = t.output()
        check(rc != 0, "%s: run.sh exited %d:\n%s" % (what, rc, out[-3000:]))
        check(not JOB_NOTICE.search(out), "%s: a job notice of bash's reached the terminal:\n%s" % (what, out[-3000:]))
        check_nothing_left(tree, t.seen, what)

    # Twice, 20 ms apart, once the session is up.
    t = TerminalSession(tree)
    try:
        t.wait_for("Ctrl-C here stops it all", STEP_BOUND * 3)
        t.pump(0.1)
        check_build_lines(t.text, True, False, "a warm start at a terminal")
        shown = len(t.output())
        pressed = time.monotonic()
        t.interrupt()
        time.sleep(0.02)
        t.interrupt()
        rc = t.wait()
        log("two Ctrl-C 20 ms apart at run.sh's terminal (exit status %d, %.1f s later); the terminal showed after"
            " them:\n%s" % (rc, time.monotonic() - pressed, indented(t.output()[shown:])))
        stopped(t, "two Ctrl-C", rc)
        check("rpi_gpio_sim: stopped" in t.output(), "two Ctrl-C: the server was not stopped in order")
        check_record(tree)
    finally:
        t.close()

    # Right after the first line run.sh prints: the build (made to do some work).
    os.utime(os.path.join(tree, "fan_service/veltor_rm.cpp"))
    t = TerminalSession(tree)
    try:
        t.wait_for("\n", STEP_BOUND * 3)
        first = t.output().splitlines()[0]
        t.interrupt()
        rc = t.wait()
        stopped(t, "Ctrl-C after the first line (%r)" % first, rc)
        check(BANNER not in t.output(), "Ctrl-C after the first line: the session came up:\n" + t.output()[-3000:])
    finally:
        t.close()

    # Right after the server says it serves: the rest does not come up.
    t = TerminalSession(tree)
    try:
        t.wait_for("rpi_gpio_sim: serving", STEP_BOUND * 6)
        t.interrupt()
        rc = t.wait()
        stopped(t, "Ctrl-C after the server's first line", rc)
        check(BANNER not in t.output(), "Ctrl-C during the start: the session came up:\n" + t.output()[-3000:])
        check("rpi_gpio_sim: stopped" in t.output(), "Ctrl-C during the start: the server was not stopped")
        check_files_closed(tree)
    finally:
        t.close()

    # SIGTERM during the build.
    os.utime(os.path.join(tree, "fan_service/veltor_rm.cpp"))
    t = TerminalSession(tree)
    try:
        t.wait_for("\n", STEP_BOUND * 3)
        os.kill(t.pid, signal.SIGTERM)
        stopped(t, "SIGTERM during the build", t.wait())
    finally:
        t.close()

    # The terminal closes while the session runs.
    t = TerminalSession(tree)
    try:
        t.wait_for("Ctrl-C here stops it all", STEP_BOUND * 6)
        t.pump(0.1)
        t.hang_up()
        stopped(t, "the terminal closed", t.wait())
        check_record(tree)
    finally:
        t.close()
    return 5


def private_tmp(keep):
    """Mount an empty /tmp over the real one (in this mount namespace only),
    then bind each directory of keep that lay in the real /tmp back at its
    place; and an empty /run/nto. "" when done, else what failed."""
    old = os.open("/tmp", os.O_PATH | os.O_DIRECTORY)
    try:
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "walkthrough-tmp", "/tmp"]).returncode != 0:
            return "mount -t tmpfs"
        for place in keep:
            rel = os.path.relpath(place, "/tmp")
            if rel == ".." or rel.startswith("../"):
                continue  # not in /tmp: still there
            os.makedirs(place, exist_ok=True)
            # The real /tmp, now hidden, is still reached through the descriptor.
            hidden = "/proc/%d/fd/%d/%s" % (os.getpid(), old, rel)
            if subprocess.run(["mount", "--no-canonicalize", "--bind", hidden, place]).returncode != 0:
                return "mount --bind %s" % place
        # Root's namespaces: an empty directory of the test's own, as the host
        # layer makes it (root's, mode 0700).
        os.makedirs("/run/nto", mode=0o700, exist_ok=True)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "walkthrough-run-nto", "/run/nto"]).returncode != 0:
            return "mount -t tmpfs /run/nto"
        return ""
    finally:
        os.close(old)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("readme", "check", "session"):
        print(__doc__, file=sys.stderr)
        return 2
    what, source, scratch = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    # The sessions here are run.sh's default one, and every command this test
    # runs (the README's, the tools', run.sh) must meet them there, whatever
    # NTO_NAMESPACE the caller's environment holds: none, for all of them.
    os.environ.pop("NTO_NAMESPACE", None)
    if os.environ.get("WALKTHROUGH_NETNS") != what:
        if os.geteuid() != 0:
            print("skipped: needs root (a network namespace of its own, and FUSE for the bridge)")
            return SKIP
        if not os.path.exists("/dev/fuse"):
            print("skipped: no /dev/fuse, so run.sh starts no bridge and the README's run/dev commands cannot work")
            return SKIP
        if subprocess.run(["unshare", "--net", "--mount", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            print("skipped: unshare --net --mount is not permitted here (the session needs namespaces of its own)")
            return SKIP
        if what == "readme":
            unmount_below(scratch)
        os.makedirs(os.path.dirname(scratch), exist_ok=True)
        env = dict(os.environ, WALKTHROUGH_NETNS=what)
        return subprocess.run(["unshare", "--net", "--mount", "--", sys.executable] + sys.argv, env=env).returncode
    # A /tmp of this test's own, seen only in its mount namespace; the tree and
    # the scratch directory stay where they are, also when they lie in /tmp.
    why = private_tmp([source, os.path.dirname(scratch)])
    if why:
        print("FAILED: cannot mount a /tmp of the test's own:", why)
        return 1
    try:
        {"readme": readme, "check": check_walk, "session": session}[what](source, scratch)
    except Failure as e:
        print("FAILED:", e)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
