#!/usr/bin/env python3
"""System calls per file of one backup over the hard test peer.

    bench/syscalls_per_file.py PROGRAM IMAGE WORK [GENERATED_FILES]

Runs PROGRAM (bench_usb_peer) with --pair under `strace -f -ff`: the
reference host's backup (idevicebackup2 backup --full, a child process),
then this library's whole extraction, of the same image over the same peer.
The peer and the benchmark's own work run in the same process as the
library, so the calls are counted by thread:

- reference: the child process that runs idevicebackup2, with every thread
  and process it starts;
- library: every other thread that touches the library's backup folder or
  output tree (WORK/backup, WORK/out); the one that receives the backup also
  does its TLS reads and writes;
- the peer's threads and the benchmark's main thread are left out.

Prints one line of key=value pairs: files (as the peer sent them), then for
each side the calls per file in all and by kind (stat family, access,
rename, open, unlink, close, write, read, fcntl, lseek, mkdir, the rest), and
how many of the stat family failed. Timings under strace are no figures, so
none is printed. Needs strace (Debian package strace).
"""

import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

KINDS = [
    ("stat", {"stat", "lstat", "fstat", "newfstatat", "statx", "fstatat64", "stat64", "lstat64",
              "fstat64"}),
    ("access", {"access", "faccessat", "faccessat2"}),
    ("rename", {"rename", "renameat", "renameat2"}),
    ("open", {"open", "openat", "openat2", "creat"}),
    ("unlink", {"unlink", "unlinkat", "rmdir"}),
    ("close", {"close"}),
    ("write", {"write", "pwrite64", "writev"}),
    ("read", {"read", "pread64", "readv"}),
    ("fcntl", {"fcntl", "fcntl64"}),
    ("lseek", {"lseek", "_llseek"}),
    ("mkdir", {"mkdir", "mkdirat"}),
]
CALL = re.compile(r"^(?:\d+ )?([a-z_0-9]+)\(")
RESULT = re.compile(r"\) += (-?\d+|\?)")
SPAWN = re.compile(r"^(?:clone3?|fork|vfork)\(.*\) += (\d+)")


def read_trace(path):
    """Calls by name, failures by name, children started, and its text."""
    calls = collections.Counter()
    failed = collections.Counter()
    children = []
    execs = []
    touched = []
    with open(path, errors="replace") as trace:
        for line in trace:
            m = CALL.match(line)
            if not m:
                continue
            name = m.group(1)
            if name == "exit" or name == "exit_group":
                calls[name] += 1
                continue
            spawn = SPAWN.match(line)
            if spawn:
                children.append(int(spawn.group(1)))
            if name == "execve" and line.rstrip().endswith("= 0"):
                execs.append(line)
            calls[name] += 1
            r = RESULT.search(line)
            if r and r.group(1).startswith("-"):
                failed[name] += 1
            touched.append(line)
    return calls, failed, children, execs, touched


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 64
    program, image, work = (os.path.abspath(a) for a in argv[1:4])
    generated = argv[4] if len(argv) > 4 else "0"
    if not shutil.which("strace"):
        print("skipped=1")
        return 0
    traces = tempfile.mkdtemp(prefix="syscalls.", dir=work)
    try:
        run = subprocess.run(
            ["strace", "-f", "-ff", "-o", os.path.join(traces, "t"), program, image, work,
             generated, "--pair"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        line = run.stdout.strip().splitlines()[-1] if run.stdout.strip() else ""
        if run.returncode != 0 or "skipped=1" in line:
            sys.stderr.write(run.stderr)
            print("skipped=1" if "skipped=1" in line else "failed=1")
            return 0 if "skipped=1" in line else 1
        files = int(re.search(r"\bfiles=(\d+)", line).group(1))
        threads = {}
        for name in os.listdir(traces):
            if name.startswith("t."):
                threads[int(name[2:])] = read_trace(os.path.join(traces, name))
        # The reference host: the process that ran idevicebackup2, and all
        # it started in turn.
        reference = set()
        todo = [tid for tid, t in threads.items()
                if any("idevicebackup2" in e.split(",")[0] for e in t[3])]
        while todo:
            tid = todo.pop()
            if tid in reference:
                continue
            reference.add(tid)
            if tid in threads:
                todo.extend(threads[tid][2])
        marks = (os.path.join(work, "backup") + "/", os.path.join(work, "out") + "/",
                 os.path.join(work, "backup") + '"', os.path.join(work, "out") + '"')
        library = {tid for tid, t in threads.items()
                   if tid not in reference and any(any(m in l for m in marks) for l in t[4])}
    finally:
        shutil.rmtree(traces, ignore_errors=True)

    out = ["files=%d" % files]
    for side, tids in (("reference", reference), ("library", library)):
        calls = collections.Counter()
        failed = collections.Counter()
        for tid in tids:
            calls.update(threads[tid][0])
            failed.update(threads[tid][1])
        total = sum(calls.values())
        counted = 0
        out.append("%s_threads=%d" % (side, len(tids)))
        out.append("%s_total=%.2f" % (side, total / files))
        for kind, names in KINDS:
            n = sum(calls[c] for c in names)
            counted += n
            out.append("%s_%s=%.2f" % (side, kind, n / files))
            if kind == "stat":
                out.append("%s_stat_failed=%.2f" % (side, sum(failed[c] for c in names) / files))
        out.append("%s_other=%.2f" % (side, (total - counted) / files))
        top = ",".join("%s:%.2f" % (c, n / files) for c, n in calls.most_common(6))
        out.append("%s_top=%s" % (side, top))
    print(" ".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
