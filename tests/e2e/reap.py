#!/usr/bin/env python3
"""Runs a command as a child subreaper and reports every process it reaps.

    reap.py REPORT SECONDS COMMAND...

A loader that relaunches itself starts the new process and ends, so the new
process is orphaned; as the subreaper this script inherits it and learns its
exit status. Each reaped process adds a line "PID NAME STATUS" to REPORT
(NAME: the kernel's 15-character task name; STATUS: the exit status, or
"signal N"). After COMMAND ends, the script waits at most SECONDS for the
rest. Its own exit status is COMMAND's.
"""
import ctypes
import os
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def task_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip().replace(" ", "_")
    except OSError:
        return "?"


def status_text(status):
    if os.WIFEXITED(status):
        return str(os.WEXITSTATUS(status))
    return f"signal {os.WTERMSIG(status)}"


def main():
    report_path, seconds, command = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("reap.py: cannot become a subreaper")
    first = os.fork()
    if first == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    first_status = None
    deadline = None
    with open(report_path, "a") as report:
        while True:
            try:
                # Peek first, so that the zombie's task name is still there.
                info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOWAIT | os.WNOHANG)
            except ChildProcessError:
                break
            if info is None:
                if deadline is not None and time.monotonic() > deadline:
                    report.write("timeout: processes left\n")
                    break
                time.sleep(0.05)
                continue
            name = task_name(info.si_pid)
            pid, status = os.waitpid(info.si_pid, 0)
            report.write(f"{pid} {name} {status_text(status)}\n")
            report.flush()
            if pid == first:
                first_status = status
                deadline = time.monotonic() + seconds
    if first_status is None:
        sys.exit(1)
    sys.exit(os.WEXITSTATUS(first_status) if os.WIFEXITED(first_status) else 128 + os.WTERMSIG(first_status))


if __name__ == "__main__":
    main()
