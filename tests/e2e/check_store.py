#!/usr/bin/env python3
"""Checks an orvex-divida state directory from its files alone.

Independent of the daemon's code: the journal framing is checked with
zlib's CRC-32 and every document is re-serialised with Python's compact
json.dumps, which writes the same bytes as the daemon for valid UTF-8.

usage: check_store.py [--installation-id ID] STATE_DIR

Prints one summary line and exits 0 when the directory holds a sound store;
otherwise prints what is wrong on stderr and exits 1.
"""
import json
import os
import re
import stat
import sys
import zlib
from collections import OrderedDict

KEYS = [
    "schema_major", "installation_id", "snapshot_version", "next_event_sequence",
    "tasks", "runs", "events", "approvals", "artifacts", "triggers", "handoffs", "crews",
    "workflow_definitions", "workflow_runs", "workflow_attachments", "workflow_step_runs",
    "routine_attachments", "routine_states", "routine_firings", "delegations",
    "delegation_joins", "human_input_requests", "runtime_sessions", "runtime_messages",
    "runtime_message_mutations", "execution_diagnostics", "idempotency",
    "authority_idempotency", "next_credential_binding_sequence", "next_usage_sequence",
    "credential_bindings", "usage_records", "credential_binding_idempotency",
    "usage_idempotency", "event_schema_version", "stream_epoch",
]
CANONICAL_ID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\Z")
CRC_TEXT = re.compile(rb"[0-9a-f]{8}\Z")
DIR_MODE = 0o700
FILE_MODE = 0o600


class StoreError(Exception):
    pass


def check(condition, message):
    if not condition:
        raise StoreError(message)


def read_document(doc, where):
    try:
        obj = json.loads(doc.decode("utf-8"), object_pairs_hook=OrderedDict)
    except (UnicodeDecodeError, ValueError) as e:
        raise StoreError(f"{where}: not JSON: {e}")
    check(isinstance(obj, OrderedDict), f"{where}: not an object")
    check(list(obj.keys()) == KEYS, f"{where}: keys {list(obj.keys())} are not the 36 keys in order")
    again = json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    check(again == doc, f"{where}: does not re-serialise byte for byte")
    version = obj["snapshot_version"]
    check(isinstance(version, int) and not isinstance(version, bool) and version >= 1,
          f"{where}: snapshot_version {version!r}")
    return obj


def check_newest(obj, where, installation_id):
    """The values a document the daemon writes always has. Older lines may be
    records it loaded and wrote back verbatim, so only the newest is held to
    these."""
    check(obj["schema_major"] == 1, f"{where}: schema_major {obj['schema_major']!r}")
    check(obj["event_schema_version"] == 1, f"{where}: event_schema_version {obj['event_schema_version']!r}")
    check(isinstance(obj["stream_epoch"], str) and CANONICAL_ID.match(obj["stream_epoch"]),
          f"{where}: stream_epoch {obj['stream_epoch']!r}")
    if installation_id is not None:
        check(obj["installation_id"] == installation_id, f"{where}: installation_id {obj['installation_id']!r}")


def check_modes(d):
    st = os.lstat(d)
    check(stat.S_ISDIR(st.st_mode), f"{d} is not a directory")
    check(stat.S_IMODE(st.st_mode) == DIR_MODE, f"directory mode {stat.S_IMODE(st.st_mode):o}")
    for name in sorted(os.listdir(d)):
        st = os.lstat(os.path.join(d, name))
        check(stat.S_ISREG(st.st_mode), f"{name} is not a regular file")
        check(stat.S_IMODE(st.st_mode) == FILE_MODE, f"{name} mode {stat.S_IMODE(st.st_mode):o}")
    lock = os.path.join(d, "writer.lock")
    check(os.path.exists(lock), "writer.lock missing")
    check(os.path.getsize(lock) == 0, f"writer.lock holds {os.path.getsize(lock)} bytes")


def check_store(d, installation_id):
    check_modes(d)
    with open(os.path.join(d, "journal.log"), "rb") as f:
        raw = f.read()
    parts = raw.split(b"\n")
    torn = parts.pop()  # bytes after the last LF: only these may be torn
    lines = [line for line in parts if line]
    check(lines, "journal.log holds no complete line")
    check(len(lines) == len(parts), "journal.log holds an empty line")
    previous = None
    for i, line in enumerate(lines, 1):
        crc, tab, doc = line.partition(b"\t")
        check(tab == b"\t", f"line {i}: no TAB")
        check(CRC_TEXT.match(crc), f"line {i}: CRC text {crc[:16]!r} is not 8 lowercase hex digits")
        check(crc == b"%08x" % zlib.crc32(doc), f"line {i}: CRC {crc.decode()} != {zlib.crc32(doc):08x}")
        obj = read_document(doc, f"line {i}")
        if previous is not None:
            check(obj["snapshot_version"] == previous + 1,
                  f"line {i}: snapshot_version {obj['snapshot_version']} does not follow {previous}")
        previous = obj["snapshot_version"]
    check_newest(obj, f"line {len(lines)}", installation_id)
    newest = lines[-1].partition(b"\t")[2]
    with open(os.path.join(d, "snapshot.json"), "rb") as f:
        snapshot = f.read()
    check(snapshot == newest, "snapshot.json differs from the newest journal document")
    print(f"lines={len(lines)} torn={len(torn)} crc=ok keys={len(KEYS)} exact_json=ok "
          f"snapshot_equal=True snapshot_version={previous}")


def main(argv):
    installation_id = None
    if len(argv) == 4 and argv[1] == "--installation-id":
        installation_id = argv[2]
    elif len(argv) != 2:
        print("usage: check_store.py [--installation-id ID] STATE_DIR", file=sys.stderr)
        return 2
    try:
        check_store(argv[-1], installation_id)
    except (StoreError, OSError) as e:
        print(f"check_store: {argv[-1]}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
