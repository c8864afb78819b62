"""The host's Config as the command line builds it, from flags and
optionally a TOML file written for the test."""

from __future__ import annotations

import pathlib

from pellix.edge import cli
from pellix.edge.config import Config


def parsed_config(
    argv: list[str], tmp_path: pathlib.Path | None = None, toml: str | None = None
) -> Config:
    """The Config of `argv`, after `--config edge.toml` holding `toml` in
    `tmp_path` when there is one."""
    if toml is not None:
        assert tmp_path is not None
        path = tmp_path / "edge.toml"
        path.write_text(toml)
        argv = ["--config", str(path), *argv]
    return cli.build_config(cli.build_parser().parse_args(argv))
