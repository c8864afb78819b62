"""Shared fixtures of the pellix test suite."""

from __future__ import annotations

import os
import pathlib

import pellix._native

# Test-only native modules (the reactor stand-in) are built beside the
# extension but never installed; make them importable as pellix._native.*.
_testmods = os.environ.get("PELLIX_TESTMODS")
if _testmods:
    _extra = pathlib.Path(_testmods) / "pellix" / "_native"
    if _extra.is_dir() and str(_extra) not in pellix._native.__path__:
        pellix._native.__path__.append(str(_extra))
