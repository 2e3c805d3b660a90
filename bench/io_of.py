#!/usr/bin/env python3
"""Runs a command and, once it has ended but before it is reaped, writes
its /proc/PID/io (every byte it read and wrote, whole) into a file:

    bench/io_of.py FILE command [args...]

bench/cluster.sh wraps rank 0 of a job in it."""
import os
import sys

to, command = sys.argv[1], sys.argv[2:]
pid = os.fork()
if pid == 0:
    os.execvp(command[0], command)
# WNOWAIT leaves the process a zombie, whose counters /proc still shows.
os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
try:
    with open("/proc/%d/io" % pid) as src, open(to, "w") as dst:
        dst.write(src.read())
except OSError as e:
    sys.stderr.write("io_of.py: no counters of %s: %s\n" % (command[0], e))
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
