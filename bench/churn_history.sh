#!/usr/bin/env bash
# Writes a git repository with a long, busy history for churnscope_bench:
# bench/churn_history.sh <dir> [commits]. Commit i is at a fixed time (one
# hour apart) and touches one to six files spread over 240 components three
# directories deep, with now and then a 25-file sweep; the same arguments
# always give the same commit ids.
set -euo pipefail
dir="$1"
commits="${2:-20000}"
rm -rf "$dir"
git init -q -b main "$dir"
python3 - "$commits" <<'PY' | GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C "$dir" fast-import --quiet
import random, sys
count = int(sys.argv[1])
rng = random.Random(20000)
out = sys.stdout.buffer
components = [f"mod{a}/part{b}/unit{c}" for a in range(6) for b in range(5) for c in range(8)]
for i in range(count):
    out.write(b"commit refs/heads/main\n")
    out.write(b"committer Bench <bench@example.com> %d +0000\n" % (1_600_000_000 + i * 3600))
    out.write(b"data 9\ncommit %d\n" % (i % 10))
    touched = 25 if i % 97 == 0 else rng.randint(1, 6)
    for _ in range(touched):
        path = f"{rng.choice(components)}/file{rng.randint(0, 9)}.c".encode()
        body = b"".join(b"line %d of %d\n" % (n, i) for n in range(rng.randint(1, 40)))
        out.write(b"M 644 inline " + path + b"\ndata %d\n" % len(body) + body + b"\n")
PY
