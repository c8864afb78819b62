"""Where the keys of a config file stand: line numbers for its messages.

tomllib gives values without their places, so the file is scanned again,
line by line: a top-level `key = ...` line, and each `[[route]]` header (a
route's problems are given at its header). The scan is an approximation
of TOML: a key written quoted or dotted (`a.b = 1`) or a line inside a
multi-line string that looks like an assignment is read as its first
word; a key the scan does not find is given without a line. Only the
first assignment of a key counts (TOML refuses a second one anyway).
"""

from __future__ import annotations

import re

# A bare or quoted key at the start of a line, then "=".
_ASSIGNMENT = re.compile(r"""\s*(?:"([^"]*)"|'([^']*)'|([A-Za-z0-9_-]+))\s*[.=]""")
_HEADER = re.compile(r"\s*\[(\[)?\s*([A-Za-z0-9_.\"' -]+?)\s*\]")
_MULTILINE = re.compile(r'"""|\'\'\'')


class KeyLines:
    """The line (from 1) of each top-level key, and of each [[route]] header."""

    def __init__(self, text: str) -> None:
        self.keys: dict[str, int] = {}
        self.routes: list[int] = []
        top_level = True
        in_string: str | None = None
        for number, line in enumerate(text.splitlines(), 1):
            if in_string is not None:
                if line.count(in_string) % 2:
                    in_string = None
                continue
            header = _HEADER.match(line)
            if header is not None:
                top_level = False
                name = header.group(2).strip("\"'")
                if header.group(1) and name in ("route", "routes"):
                    self.routes.append(number)
                elif not header.group(1):  # a [table] where a value was expected
                    self.keys.setdefault(name.replace("-", "_"), number)
                continue
            assignment = _ASSIGNMENT.match(line)
            if assignment is not None and top_level:
                key = next(part for part in assignment.groups() if part is not None)
                self.keys.setdefault(key.replace("-", "_"), number)
            quotes = _MULTILINE.findall(line)
            if len(quotes) % 2:
                in_string = quotes[-1]

    def key(self, key: str) -> int | None:
        """The line of a top-level key (dashes or underscores), if found."""
        return self.keys.get(key.replace("-", "_"))

    def route(self, number: int) -> int | None:
        """The line of the `number`th (from 1) [[route]] header, if found."""
        return self.routes[number - 1] if 0 < number <= len(self.routes) else None
