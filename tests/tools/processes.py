"""The processes a test starts: looked at through /proc and ended by pid.

A test ends every process it started, also when it fails. Processes that
outlive their parent (a detached service, a shell that ignores SIGHUP in a
terminal that has gone) are not the test's children, so they are found by
what they are (their session, their pid file) and ended by pid; init reaps
them.
"""

import os
import signal
import time


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command, or None once the
    process is gone: [0] is the state, [1] the parent, [3] the session."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            data = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return data.rsplit(b")", 1)[1].split()


def state(pid):
    """The state letter (R, S, T, Z, ...), or None once the process is gone."""
    fields = stat_fields(pid)
    return fields[0].decode() if fields else None


def alive(pid):
    """Running or stopped: neither gone nor a zombie."""
    return state(pid) not in (None, "Z", "X")


def command(pid):
    """The process's argv as strings, or [] once it is gone."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def all_pids():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def session_members(sid):
    """The live processes of session SID (a terminal's pane, say)."""
    found = []
    for pid in all_pids():
        fields = stat_fields(pid)
        if fields and int(fields[3]) == sid and fields[0] not in (b"Z", b"X"):
            found.append(pid)
    return found


def descendants(root):
    """ROOT's live children, their children, and so on."""
    children = {}
    for pid in all_pids():
        fields = stat_fields(pid)
        if fields:
            children.setdefault(int(fields[1]), []).append(pid)
    found, stack = [], [root]
    while stack:
        for child in children.get(stack.pop(), []):
            if child not in found:
                found.append(child)
                stack.append(child)
    return [pid for pid in found if alive(pid)]


def wait_until(condition, timeout, step=0.01):
    """Polls condition() until it holds or `timeout` seconds pass; the last
    answer."""
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return condition()
        time.sleep(step)


def wait_for_value(what, probe, timeout=10.0, step=0.02, failure=AssertionError):
    """Polls probe() until it gives something true, and returns that; raises
    failure("timed out waiting for " + what) once `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise failure("timed out waiting for " + what)
        time.sleep(step)


def wait_gone(pid, timeout=5):
    return wait_until(lambda: not alive(pid), timeout)


def end(pids, sig=signal.SIGKILL, timeout=5):
    """Sends `sig` to each live process of `pids` (a stopped one is
    continued, so that a catchable signal reaches it) and waits until they
    are gone. The pids that are still there."""
    pids = [pid for pid in pids if alive(pid)]
    for pid in pids:
        try:
            os.kill(pid, sig)
            if sig != signal.SIGKILL:
                os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
    return [pid for pid in pids if not wait_gone(pid, timeout)]


def end_session(sid):
    """Ends every process of session SID, the leader last."""
    for _ in range(3):  # a member may fork while the others go
        members = session_members(sid)
        if not members:
            return
        end(sorted(members, key=lambda pid: pid == sid))
