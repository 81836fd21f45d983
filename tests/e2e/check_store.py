#!/usr/bin/env python3
"""Checks an orvex-divida state directory from its files alone.

Independent of the daemon's code: the journal framing is checked with
zlib's CRC-32 and every document is re-serialised with Python's compact
json.dumps, which writes the same bytes as the daemon for valid UTF-8.

usage: check_store.py [--installation-id ID] [--after-crash] STATE_DIR

Prints one summary line and exits 0 when the directory holds a sound store;
otherwise prints what is wrong on stderr and exits 1.

--after-crash judges the directory as a killed process left it, before any
restart: snapshot.json may then lag behind the journal (the kill fell
between the journal sync and the snapshot rename) but is never newer, and
the journal may be missing only when nothing was committed yet or when it
was moved aside. A tail whose CRC matches (the whole next document, only
its line feed missing) is what recovery goes on from; its version is
reported as unterminated_version.

A crash may also leave the temporary files of a commit in flight (or of
start-up's rewrite): snapshot.tmp, written beside the journal line and put
in place only once that line is durable, and journal.tmp, the fresh journal
a commit starts in place of an append that would pass the compaction size.
snapshot.tmp also stays between commits, holding the snapshot it replaced
(an older document), and the next snapshot is written over it: until that
one is whole, its first byte is "~" instead of the document's "{".
--after-crash judges them too: a whole one holds a document at most one
commit past the newest line (equal to the journal's bytes when the journal
holds its version); a partial journal.tmp is the start of a line, a partial
snapshot.tmp begins with "~". They are reported as snapshot_tmp= and
journal_tmp= (none, partial or the version).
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


def check_events(obj, where):
    """The event log runs without a gap up to next_event_sequence - 1, in the
    document's stream and installation, no newer than the document."""
    events = obj["events"]
    following = obj["next_event_sequence"]
    check(isinstance(events, list), f"{where}: events is not a list")
    if not events:
        check(following == 1, f"{where}: no events but next_event_sequence {following!r}")
        return
    first = events[0].get("sequence")
    check(isinstance(first, int) and first >= 1, f"{where}: first event sequence {first!r}")
    for i, event in enumerate(events):
        check(event.get("sequence") == first + i,
              f"{where}: event {i} sequence {event.get('sequence')!r}, expected {first + i}")
        check(event.get("stream_epoch") == obj["stream_epoch"],
              f"{where}: event {i} stream_epoch {event.get('stream_epoch')!r}")
        check(event.get("source_id") == obj["installation_id"],
              f"{where}: event {i} source_id {event.get('source_id')!r}")
        version = event.get("snapshot_version")
        check(isinstance(version, int) and version <= obj["snapshot_version"],
              f"{where}: event {i} snapshot_version {version!r} after the document's")
    check(events[-1]["sequence"] == following - 1,
          f"{where}: events end at {events[-1]['sequence']}, next_event_sequence {following!r}")


def check_ledgers(obj, where):
    for counter, ledger in (("next_credential_binding_sequence", "credential_bindings"),
                            ("next_usage_sequence", "usage_records")):
        check(obj[counter] == len(obj[ledger]) + 1,
              f"{where}: {counter} {obj[counter]!r} with {len(obj[ledger])} {ledger}")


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
    check_events(obj, where)
    check_ledgers(obj, where)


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


def read_optional(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def check_without_journal(d, torn, installation_id):
    """After a crash, a journal.log that is missing, empty or only the torn
    start of its first line: nothing was committed yet (no snapshot either),
    or the journal was moved aside and the snapshot is what start-up fell
    back to."""
    snapshot = read_optional(os.path.join(d, "snapshot.json"))
    quarantined = any(name.startswith("journal.log.corrupt-") for name in os.listdir(d))
    check(snapshot is None or quarantined, "snapshot.json without a complete journal line")
    version = None
    if snapshot is not None:
        version = read_document(snapshot, "snapshot.json")["snapshot_version"]
    tail_version = check_unterminated_tail(torn, None, installation_id)
    tmp = check_tmp_files(d, {}, None, installation_id)
    print(f"lines=0 torn={len(torn)} crc=ok keys={len(KEYS)} exact_json=ok snapshot_equal=False "
          f"snapshot_version=None snapshot_file_version={version} unterminated_version={tail_version} {tmp}")


def check_lagging_snapshot(snapshot, documents, newest_version):
    """After a crash the snapshot may hold an older commit than the newest
    line, never a newer one, and never other bytes for a version the journal
    holds."""
    obj = read_document(snapshot, "snapshot.json")
    version = obj["snapshot_version"]
    check(version <= newest_version,
          f"snapshot.json version {version} is newer than the journal's {newest_version}")
    if version in documents:
        check(snapshot == documents[version],
              f"snapshot.json differs from the journal document of version {version}")
    return version


def check_unterminated_tail(torn, newest_version, installation_id):
    """A crash after the document of an append but before its line feed
    leaves a tail whose CRC matches; recovery takes it as the newest record,
    so it must be a whole document following the newest line. Returns its
    version, or None for a torn fragment."""
    crc, tab, doc = torn.partition(b"\t")
    if not (tab and CRC_TEXT.match(crc) and crc == b"%08x" % zlib.crc32(doc)):
        return None
    obj = read_document(doc, "unterminated last line")
    check(newest_version is None or obj["snapshot_version"] == newest_version + 1,
          f"unterminated last line: snapshot_version {obj['snapshot_version']} does not follow {newest_version}")
    check_newest(obj, "unterminated last line", installation_id)
    return obj["snapshot_version"]


def check_tmp_files(d, documents, newest_version, installation_id):
    """The temporary files a crash may leave; returns their summary fields."""
    limit = None if newest_version is None else newest_version + 1
    fields = []
    snapshot_tmp = read_optional(os.path.join(d, "snapshot.tmp"))
    state = "none"
    if snapshot_tmp is not None:
        state = "partial"
        try:
            obj = json.loads(snapshot_tmp.decode("utf-8"), object_pairs_hook=OrderedDict)
        except (UnicodeDecodeError, ValueError):
            obj = None
        if obj is not None:
            obj = read_document(snapshot_tmp, "snapshot.tmp")
            version = obj["snapshot_version"]
            check(limit is None or version <= limit,
                  f"snapshot.tmp version {version} is more than one commit past the journal's {newest_version}")
            if version in documents:
                check(snapshot_tmp == documents[version],
                      f"snapshot.tmp differs from the journal document of version {version}")
            state = str(version)
        else:
            check(b"\n" not in snapshot_tmp, "snapshot.tmp holds a line feed")
            check(snapshot_tmp == b"" or snapshot_tmp.startswith(b"~"),
                  "snapshot.tmp is neither whole nor marked unfinished")
    fields.append(f"snapshot_tmp={state}")
    journal_tmp = read_optional(os.path.join(d, "journal.tmp"))
    state = "none"
    if journal_tmp is not None:
        line, lf, rest = journal_tmp.partition(b"\n")
        check(rest == b"", "journal.tmp holds more than one line")
        crc, tab, doc = line.partition(b"\t")
        if lf:
            check(tab and CRC_TEXT.match(crc) and crc == b"%08x" % zlib.crc32(doc), "journal.tmp: CRC")
            obj = read_document(doc, "journal.tmp")
            version = obj["snapshot_version"]
            check(limit is None or version <= limit,
                  f"journal.tmp version {version} is more than one commit past the journal's {newest_version}")
            if version in documents:
                check(doc == documents[version], f"journal.tmp differs from the journal document of version {version}")
            else:
                check_newest(obj, "journal.tmp", installation_id)
            state = str(version)
        else:
            head = line[:8]
            check(re.fullmatch(rb"[0-9a-f]*", head) and (len(line) <= 8 or line[8:9] == b"\t"),
                  "journal.tmp is not the start of a line")
            state = "partial"
    fields.append(f"journal_tmp={state}")
    return " ".join(fields)


def check_store(d, installation_id, after_crash=False):
    check_modes(d)
    raw = read_optional(os.path.join(d, "journal.log"))
    if after_crash and raw is None:
        check_without_journal(d, b"", installation_id)
        return
    check(raw is not None, "journal.log missing")
    parts = raw.split(b"\n")
    torn = parts.pop()  # bytes after the last LF: only these may be torn
    lines = [line for line in parts if line]
    if after_crash and not parts:
        check_without_journal(d, torn, installation_id)
        return
    check(lines, "journal.log holds no complete line")
    check(len(lines) == len(parts), "journal.log holds an empty line")
    previous = None
    documents = {}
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
        documents[previous] = doc
    check_newest(obj, f"line {len(lines)}", installation_id)
    newest = lines[-1].partition(b"\t")[2]
    snapshot = read_optional(os.path.join(d, "snapshot.json"))
    # The very first commit may have been cut off before its snapshot.
    check(snapshot is not None or (after_crash and len(lines) == 1), "snapshot.json missing")
    summary = f"lines={len(lines)} torn={len(torn)} crc=ok keys={len(KEYS)} exact_json=ok"
    if after_crash:
        tail_version = check_unterminated_tail(torn, previous, installation_id)
        snapshot_version = None
        if snapshot is not None:
            snapshot_version = check_lagging_snapshot(snapshot, documents, previous)
        tmp = check_tmp_files(d, documents, previous, installation_id)
        print(f"{summary} snapshot_equal={snapshot == newest} snapshot_version={previous} "
              f"snapshot_file_version={snapshot_version} unterminated_version={tail_version} {tmp}")
    else:
        check(snapshot == newest, "snapshot.json differs from the newest journal document")
        print(f"{summary} snapshot_equal=True snapshot_version={previous}")


USAGE = "usage: check_store.py [--installation-id ID] [--after-crash] STATE_DIR"


def main(argv):
    installation_id = None
    after_crash = False
    args = argv[1:]
    while len(args) > 1:
        if args[0] == "--installation-id" and len(args) > 2:
            installation_id = args[1]
            args = args[2:]
        elif args[0] == "--after-crash":
            after_crash = True
            args = args[1:]
        else:
            break
    if len(args) != 1:
        print(USAGE, file=sys.stderr)
        return 2
    try:
        check_store(args[0], installation_id, after_crash)
    except (StoreError, OSError) as e:
        print(f"check_store: {args[0]}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
