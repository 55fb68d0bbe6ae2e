#!/usr/bin/python3
"""Runs a program and records its resource usage at its exit, for bench/wear.sh.

usage: wear_rusage.py PIDFILE OUTFILE PROGRAM [ARG...]

Starts PROGRAM in the current directory with this process's standard streams,
writes its process id to PIDFILE, waits for it with wait4 and writes to OUTFILE
one line: the exit status, user and system CPU seconds, and the bytes it caused
to be written to storage (ru_oublock, counted by Linux in 512-byte units of the
task's write_bytes). The usage is taken at the exit, so that the writes of the
program's last commit at its stop count.
"""
import os
import sys


def main():
    pidfile, outfile, program = sys.argv[1], sys.argv[2], sys.argv[3:]
    pid = os.fork()
    if pid == 0:
        try:
            os.execv(program[0], program)
        finally:
            os._exit(127)
    with open(pidfile + ".tmp", "w") as f:
        f.write(f"{pid}\n")
    os.rename(pidfile + ".tmp", pidfile)
    _, status, usage = os.wait4(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    with open(outfile, "w") as f:
        f.write(f"{code} {usage.ru_utime:.6f} {usage.ru_stime:.6f} {usage.ru_oublock * 512}\n")


if __name__ == "__main__":
    main()
