#!/usr/bin/env python3
"""Writes every case of the hostile-input table (tests/hostile_requests.py)
into the seed corpora, so the fuzzers start from each known attack.

Request cases seed `request_head` (first byte 0: the head starts at offset
0) and `rewrite` (first byte 1: client address 127.0.0.1, max_body 1 MiB);
response cases seed `response_head` (first bytes 0, 0: a GET from an
HTTP/1.1 client that stays, received in one piece). Each file is
corpus/<target>/hostile-<case id>; stale hostile-* files are removed.

Usage: fuzz/seed_hostile.py [--check]   (--check: exit 1 if a file differs)
"""

from __future__ import annotations

import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"
PREFIX = "hostile-"

# Target: (which table, bytes put before each case's data).
TARGETS = {
    "request_head": ("REQUEST_CASES", b"\x00"),
    "rewrite": ("REQUEST_CASES", b"\x01"),
    "response_head": ("RESPONSE_CASES", b"\x00\x00"),
}


def file_name(case_id: str) -> str:
    return PREFIX + re.sub(r"[^A-Za-z0-9._-]", "_", case_id)


def seeds() -> dict[pathlib.Path, bytes]:
    """Every seed file the table gives, by path."""
    sys.path.insert(0, str(HERE.parent / "tests"))
    try:
        import hostile_requests
    finally:
        sys.path.pop(0)
    out: dict[pathlib.Path, bytes] = {}
    for target, (table, prefix) in TARGETS.items():
        for case in getattr(hostile_requests, table):
            path = CORPUS / target / file_name(case.id)
            assert path not in out, f"two cases named {case.id!r} for {target}"
            out[path] = prefix + case.data
    return out


def stale(wanted: dict[pathlib.Path, bytes]) -> list[pathlib.Path]:
    """hostile-* files no case gives any more."""
    return [
        p
        for target in TARGETS
        for p in sorted((CORPUS / target).glob(PREFIX + "*"))
        if p not in wanted
    ]


def main(argv: list[str]) -> int:
    wanted = seeds()
    differ = [p for p, data in wanted.items() if not p.is_file() or p.read_bytes() != data]
    extra = stale(wanted)
    if "--check" in argv:
        for p in differ + extra:
            print(f"out of date: {p.relative_to(HERE)}")
        return 1 if differ or extra else 0
    for p in differ:
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(wanted[p])
    for p in extra:
        p.unlink()
    print(f"seed_hostile: {len(wanted)} seeds, {len(differ)} written, {len(extra)} removed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
