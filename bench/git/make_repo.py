#!/usr/bin/env python3
"""Writes a git fast-import stream of a repository worth cloning: COMMITS commits over FILES text files,
each commit rewriting a few lines in a few files, so that the packed history is mostly deltas.
Deterministic for a given seed.  Usage: make_repo.py COMMITS FILES | git fast-import
With BIG_BLOBS=N in the environment every N-th commit also rewrites one of a few larger files (BIG_KB KiB
each, default 256) whose content barely compresses or deltas, as binary assets in a real history do."""
import os
import random
import sys

commits = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
nfiles = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
big_every = int(os.environ.get("BIG_BLOBS", "0"))
big_kb = int(os.environ.get("BIG_KB", "256"))
rnd = random.Random(7)
big_rnd = random.Random(11)
words = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau "
         "upsilon phi chi psi omega forge branch merge commit review thread agent lock timer upload").split()


def line():
    return " ".join(rnd.choice(words) for _ in range(rnd.randint(4, 12)))


files = {}
for i in range(nfiles):
    path = "src/mod%02d/sub%d/file%04d.txt" % (i % 40, i % 7, i)
    files[path] = [line() for _ in range(rnd.randint(30, 90))]
paths = sorted(files)
out = sys.stdout.buffer


def emit(s):
    out.write(s.encode() if isinstance(s, str) else s)


def blob_data(lines):
    body = ("\n".join(lines) + "\n").encode()
    emit("data %d\n" % len(body))
    emit(body)
    emit("\n")


when = 1_600_000_000
for c in range(commits):
    when += rnd.randint(60, 7200)
    emit("commit refs/heads/main\n")
    emit("committer Bench <bench@example.org> %d +0000\n" % when)
    msg = ("change %d: %s\n" % (c, line())).encode()
    emit("data %d\n" % len(msg))
    emit(msg)
    if c == 0:
        for p in paths:
            emit("M 100644 inline %s\n" % p)
            blob_data(files[p])
        continue
    for p in rnd.sample(paths, 5):
        lines = files[p]
        for _ in range(rnd.randint(1, 4)):
            k = rnd.randrange(len(lines))
            if rnd.random() < 0.3:
                lines.insert(k, line())
            else:
                lines[k] = line()
        emit("M 100644 inline %s\n" % p)
        blob_data(lines)
    if big_every and c % big_every == 0:
        body = big_rnd.randbytes(big_kb * 1024)
        emit("M 100644 inline assets/blob%d.bin\ndata %d\n" % (c // big_every % 8, len(body)))
        emit(body)
        emit("\n")
    if c % 500 == 0:
        emit("tag v%d\nfrom refs/heads/main\ntagger Bench <bench@example.org> %d +0000\ndata 8\nrelease\n\n" % (c, when))
out.flush()
