"""The proxy's configuration: one dataclass, its checks and address parsing.

`Config` holds everything a running proxy needs and nothing about how it was
given (flags, a TOML file or code). Every setting of the native
`UpstreamTable` is a field here. The described settings keep the table's own
defaults but the policy (spread: the table's ewma keeps to the fastest of
identical origins) and the queues' bound (memory, `waiting_memory`, rather
than 1,024 clients per origin: a burst is queued, not refused); the production settings (time-outs, the retry, Expect handling,
the lingering close), which the table leaves off, are on here with defaults
close to nginx's. The table's two run-time arguments are supplied by the
server: `on_lost` by the origin pools, `loop` by the running event loop.

Each field states its default once, with its `Setting` beside it: the flag,
the help text, the group in the help, and its `Kind` (how a value is read
from the command line and from a TOML file, checked, and written in the help
and the README). The command line, the config file and `table_arguments`
are all built from these.

To add a setting:
1. add the field to `Config` with `setting(default, KIND, "help", group=...)`,
   and `table=True` (or `table="keyword"`) when the value goes to that
   `UpstreamTable` keyword as it stands; a new sort of value is a new `Kind`;
2. add its parameter to the TYPE_CHECKING `__init__` of `Config` (the type a
   caller may pass: a type checker cannot see what __post_init__ converts);
3. add its row to README's flag table.
The tests of the host configuration fail when 2 or 3 is missing or differs.
"""

from __future__ import annotations

import dataclasses
import ipaddress
import math
import os
import pathlib
import re
import sys
from collections.abc import Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Any, NamedTuple


class ConfigError(ValueError):
    """A setting that cannot be used; the message is one line for the user.

    Several mistakes found at once (the routes are checked as a whole) are
    its `problems`, one line each; the message joins them with "; "."""

    def __init__(self, *problems: str) -> None:
        super().__init__("; ".join(problems))
        self.problems = problems


class Address(NamedTuple):
    """A TCP endpoint. `host` is a name or an IP literal without brackets."""

    host: str
    port: int
    proxy_protocol: bool = False  # a listener whose clients open with a PROXY header
    tls: bool = False  # an origin reached over TLS, written https://HOST:PORT
    h2c: bool = False  # a cleartext listener whose clients speak HTTP/2 from the start

    @property
    def endpoint(self) -> tuple[str, int]:
        """What names the same origin or listener whatever its options."""
        return self.host, self.port

    @property
    def authority(self) -> str:
        """host:port, with IPv6 literals in brackets (the form of a Host field)."""
        if ":" in self.host:
            return f"[{self.host}]:{self.port}"
        return f"{self.host}:{self.port}"

    def __str__(self) -> str:
        return self.authority

    @property
    def written(self) -> str:
        """The address as a listener is written: its authority and options."""
        scheme = "https://" if self.tls else ""
        return (
            scheme
            + self.authority
            + (",proxy-protocol" if self.proxy_protocol else "")
            + (",h2c" if self.h2c else "")
        )


def parse_address(text: str, *, what: str = "address") -> Address:
    """Parses HOST:PORT or [IPV6]:PORT; raises ConfigError naming `what`."""
    if not isinstance(text, str):
        raise ConfigError(f"{what}: expected a HOST:PORT string, got {type(text).__name__}")
    try:
        return _read_address(text)
    except ConfigError as exc:
        raise ConfigError(f"{what} {exc}") from None


def _read_address(text: str) -> Address:
    """parse_address without the name of the setting in its message. A
    listener may follow its address with ",proxy-protocol" and ",h2c"; an origin may be
    written https://HOST[:PORT] (TLS, port 443 unless given) or
    http://HOST[:PORT] (port 80 unless given)."""
    value = text.strip()
    head, sep, option = value.rpartition(",")
    if sep:
        option = option.strip()
        if option == "proxy-protocol":
            return _read_address(head)._replace(proxy_protocol=True)
        if option == "h2c":
            return _read_address(head)._replace(h2c=True)
        raise ConfigError(f"{text!r}: unknown option {option!r} (known: proxy-protocol, h2c)")
    scheme, sep, rest = value.partition("://")
    if sep:
        if scheme.lower() not in ("http", "https"):
            raise ConfigError(f"{text!r}: the scheme must be http:// or https://")
        rest = rest.removesuffix("/")
        if "/" in rest:
            raise ConfigError(f"{text!r}: an origin is a host and port, without a path")
        bare = rest.endswith("]") or (not rest.startswith("[") and ":" not in rest)
        tls = scheme.lower() == "https"
        port = (":443" if tls else ":80") if bare else ""
        return _read_address(rest + port)._replace(tls=tls)
    if value.startswith("["):
        close = value.find("]")
        if close < 0 or value[close + 1 : close + 2] != ":":
            raise ConfigError(f"{text!r}: expected HOST:PORT or [IPV6]:PORT")
        host, port_text = value[1:close], value[close + 2 :]
        try:
            ipaddress.IPv6Address(host)
        except ValueError:
            raise ConfigError(f"{text!r}: {host!r} is not an IPv6 address") from None
    else:
        host, sep, port_text = value.rpartition(":")
        if not sep or not host:
            raise ConfigError(f"{text!r}: expected HOST:PORT")
        if ":" in host:
            raise ConfigError(f"{text!r}: write IPv6 addresses as [ADDRESS]:PORT")
    if not host or any(c.isspace() or c in "/?#@" for c in host):
        raise ConfigError(f"{text!r}: invalid host {host!r}")
    if not port_text.isdigit() or not 0 <= int(port_text) <= 65535:
        raise ConfigError(f"{text!r}: port must be a number from 0 to 65535")
    return Address(host, int(port_text))


_SIZE_UNITS = {"": 1, "k": 1024, "m": 1024**2, "g": 1024**3}


def parse_size(text: str, *, what: str = "size") -> int:
    """Bytes, optionally with a K, M or G suffix (binary units): "8388608", "8M", "8MiB"."""
    try:
        return _read_size(text)
    except ConfigError as exc:
        raise ConfigError(f"{what}: {exc}") from None


def _read_size(text: str) -> int:
    """parse_size without the name of the setting in its message."""
    value = text.strip().lower().removesuffix("b").removesuffix("i")
    unit = value[-1:] if value[-1:] in _SIZE_UNITS else ""
    digits = value[: len(value) - len(unit)]
    if not digits.lstrip("-").isdigit():
        raise ConfigError(f"expected a size like 8388608 or 8M, got {text!r}")
    return int(digits) * _SIZE_UNITS[unit]


def _is_visible_text(text: object) -> bool:
    """Non-empty visible ASCII and spaces: what may stand in a forwarded field."""
    return isinstance(text, str) and bool(text) and all(" " <= c <= "~" for c in text)


def _number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _whole(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _expect(value: object, expected: str) -> None:
    """Refuses a config file value not of the TOML type `expected`."""
    types: dict[str, type | tuple[type, ...]] = {
        "int": int,
        "float": (int, float),
        "str": str,
        "bool": bool,
    }
    if not isinstance(value, types[expected]) or (isinstance(value, bool) and expected != "bool"):
        raise ConfigError(f"expected {expected}, got {type(value).__name__} {value!r}")


# scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )  (RFC 3986 section 3.1)
_URI_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*")
_CIPHER_LIST = re.compile(r"[A-Za-z0-9+!@=_.,:-]+")


# ---- kinds of values ---------------------------------------------------------


class Kind:
    """One sort of value. `check` turns what the constructor was given into the
    field's value or raises ConfigError naming the setting's `key`; `text`
    reads a command-line value and `file` a TOML value, raising ConfigError
    with a message that leaves the name to the caller; `show` writes a value
    as the help and the README give it."""

    metavar = "VALUE"
    toml = "str"  # the TOML type of a value in a config file
    none = "off"  # how a default of None is written
    switch = False  # on the command line --name and --no-name, no value
    repeated = False  # on the command line one flag per item of a list
    command_line = True  # False: only a config file or code gives it

    def check(self, key: str, value: Any) -> Any:
        return value

    def text(self, text: str) -> Any:
        return text

    def file(self, value: Any, base: pathlib.Path) -> Any:
        _expect(value, self.toml)
        return float(value) if self.toml == "float" else value

    def show(self, value: Any) -> str:
        return str(value)


class _Count(Kind):
    """A positive integer."""

    metavar, toml = "N", "int"

    def check(self, key: str, value: Any) -> Any:
        if not _whole(value) or value < 1:
            raise ConfigError(f"{key} must be a positive integer")
        return value

    def text(self, text: str) -> Any:
        try:
            value = int(text, 10)
        except ValueError:
            value = 0
        if value < 1:
            raise ConfigError(f"expected a positive integer, got {text!r}")
        return value


class _OptionalCount(_Count):
    """A positive integer, or None for a default worked out from other fields."""

    def check(self, key: str, value: Any) -> Any:
        return None if value is None else super().check(key, value)


class _Limit(_Count):
    """A positive integer, or None for no limit (written 0)."""

    none = "no limit"

    def check(self, key: str, value: Any) -> Any:
        if value is None or (_whole(value) and value == 0):
            return None
        if not _whole(value) or value < 0:
            raise ConfigError(f"{key} must be a positive integer, or 0 for no limit")
        return value

    def text(self, text: str) -> Any:
        try:
            value = int(text, 10)
        except ValueError:
            value = -1
        if value < 0:
            raise ConfigError(f"expected a positive integer or 0, got {text!r}")
        return value or None


class _Integer(Kind):
    """An integer from `low` to `high`."""

    metavar, toml = "N", "int"

    def __init__(self, low: int, high: int) -> None:
        self.low, self.high = low, high

    def check(self, key: str, value: Any) -> Any:
        if not _whole(value) or not self.low <= value <= self.high:
            raise ConfigError(f"{key} must be an integer from {self.low} to {self.high}")
        return value

    def text(self, text: str) -> Any:
        try:
            return int(text, 10)
        except ValueError:
            raise ConfigError(f"expected an integer, got {text!r}") from None


class _Seconds(Kind):
    """Seconds: more than 0 when `positive`, else 0 or more."""

    metavar, toml = "S", "float"

    def __init__(self, *, positive: bool) -> None:
        self.positive = positive

    def check(self, key: str, value: Any) -> Any:
        if not _number(value) or not (
            0 < value < math.inf if self.positive else 0 <= value < math.inf
        ):
            if self.positive:
                raise ConfigError(f"{key} must be a positive number of seconds")
            raise ConfigError(f"{key} must be a number of seconds, 0 or more")
        return value

    def text(self, text: str) -> Any:
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if value != value or value < 0:
            raise ConfigError(f"expected seconds, got {text!r}")
        return value

    def show(self, value: Any) -> str:
        return f"{value:g}"


class _Timeout(_Seconds):
    """Seconds more than 0, or None for off (written 0)."""

    def __init__(self) -> None:
        super().__init__(positive=True)

    def check(self, key: str, value: Any) -> Any:
        if value is None or (_number(value) and value == 0):
            return None
        if not (_number(value) and 0 < value < math.inf):
            raise ConfigError(f"{key} must be a positive number of seconds, or 0 for off")
        return value


class _Size(Kind):
    """Bytes, 0 or more; a text like "8M" is read as a size."""

    metavar, toml = "BYTES", "int"

    def check(self, key: str, value: Any) -> Any:
        if isinstance(value, str):
            value = parse_size(value, what=key)
        if not _whole(value) or not 0 <= value < 2**63:
            raise ConfigError(f"{key} must be a number of bytes, 0 or more (or a size like 8M)")
        return value

    def text(self, text: str) -> Any:
        return _read_size(text)

    def file(self, value: Any, base: pathlib.Path) -> Any:
        return _read_size(value) if isinstance(value, str) else super().file(value, base)

    def show(self, value: Any) -> str:
        for unit in "GMK":
            if value and value % _SIZE_UNITS[unit.lower()] == 0:
                return f"{value // _SIZE_UNITS[unit.lower()]}{unit}"
        return str(value)


class _SizeLimit(_Size):
    """Bytes, or None for no limit (written 0)."""

    none = "no limit"

    def check(self, key: str, value: Any) -> Any:
        if value is None:
            return None
        return super().check(key, value) or None


class _Switch(Kind):
    """On or off; on the command line --name and --no-name."""

    toml, switch = "bool", True

    def check(self, key: str, value: Any) -> Any:
        if not isinstance(value, bool):
            raise ConfigError(f"{key} must be true or false")
        return value

    def show(self, value: Any) -> str:
        return "on" if value else "off"


class _Choice(Kind):
    """One of a few names."""

    def __init__(self, *choices: str) -> None:
        self.choices = choices
        self.metavar = "|".join(choices)

    def check(self, key: str, value: Any) -> Any:
        if value not in self.choices:
            raise ConfigError(
                f"unknown {key.replace('_', ' ')}: {value} (choose from {', '.join(self.choices)})"
            )
        return value


class _Text(Kind):
    """Visible ASCII text and spaces, as may stand in a forwarded field."""

    metavar = "TEXT"

    def check(self, key: str, value: Any) -> Any:
        if not _is_visible_text(value):
            raise ConfigError(f"{key} must be non-empty visible ASCII text")
        return value


class _FieldName(Kind):
    """A header field name (a token), kept lowercase."""

    metavar = "NAME"

    def check(self, key: str, value: Any) -> Any:
        if not isinstance(value, str) or not _TOKEN.fullmatch(value):
            raise ConfigError(f"{key} must be a header field name (a token)")
        return value.lower()


class _NameList(Kind):
    """A list of names: a comma-separated list on the command line, where the
    word in `none` stands for the empty list."""

    metavar = "NAME[,NAME...]"
    noun = "names"

    def names(self, key: str, value: Any) -> tuple[str, ...]:
        if isinstance(value, str):
            value = (value,)
        if (
            isinstance(value, (bytes, bytearray))
            or not isinstance(value, Iterable)
            or not all(isinstance(v, str) for v in value)
        ):
            raise ConfigError(f"{key} must be a list of {self.noun}")
        return tuple(value)

    def text(self, text: str) -> Any:
        if text.strip().lower() == self.none:
            return ()
        return tuple(part.strip() for part in text.split(",") if part.strip())

    def file(self, value: Any, base: pathlib.Path) -> Any:
        if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
            raise ConfigError(f"expected a list of {self.noun}")
        return tuple(value)

    def show(self, value: Any) -> str:
        return ",".join(value) or self.none


class _Protocols(_NameList):
    """Upgrade protocol names (tokens, without a version), lowercase; a
    comma-separated list on the command line, where "none" lists none."""

    none, noun = "none", "protocol names"

    def check(self, key: str, value: Any) -> Any:
        names = tuple(dict.fromkeys(v.lower() for v in self.names(key, value)))
        for name in names:
            if not _TOKEN.fullmatch(name):
                raise ConfigError(
                    f"{key}: {name!r} is not a protocol name (a token such as "
                    f"websocket, without a version)"
                )
        if len(names) > 32:
            raise ConfigError(f"{key}: at most 32 protocols")
        return names


class _Scheme(Kind):
    """A URI scheme, or None."""

    metavar = "SCHEME"

    def check(self, key: str, value: Any) -> Any:
        if value is not None and not (isinstance(value, str) and _URI_SCHEME.fullmatch(value)):
            raise ConfigError(
                f"{key} must be a URI scheme: a letter, then letters, digits, +, - or ."
            )
        return value


_SERVER_NAME = re.compile(r"[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)*\.?")


class _ServerName(Kind):
    """A DNS name as SNI sends it, or None."""

    metavar = "NAME"

    def check(self, key: str, value: Any) -> Any:
        if value is not None and not (
            isinstance(value, str) and len(value) <= 253 and _SERVER_NAME.fullmatch(value)
        ):
            raise ConfigError(f"{key} must be a DNS name in ASCII (IDNA) form")
        return value


class _Ciphers(Kind):
    """An OpenSSL cipher list (names joined by `:`), or None."""

    metavar = "LIST"

    def check(self, key: str, value: Any) -> Any:
        if value is not None and not (isinstance(value, str) and _CIPHER_LIST.fullmatch(value)):
            raise ConfigError(f"{key} must be an OpenSSL cipher list such as ECDHE+AESGCM")
        return value


@dataclasses.dataclass(frozen=True, slots=True)
class Certificate:
    """A further TLS certificate (`[[certificate]]`): served to a client whose
    SNI name it holds (subjectAltName, else common name, wildcards allowed)."""

    cert: pathlib.Path
    key: pathlib.Path
    chain: pathlib.Path | None = None
    ocsp: pathlib.Path | None = None


_CERTIFICATE_KEYS = ("cert", "key", "chain", "ocsp")


class _Certificates(Kind):
    """`[[certificate]]` tables of a config file (cert, key, optional chain and
    ocsp, relative to the file), Certificate objects or mappings in code."""

    none, command_line = "none", False

    def check(self, key: str, value: Any) -> Any:
        if value is None:
            return ()
        if isinstance(value, (str, bytes, Mapping, Certificate)) or not isinstance(value, Iterable):
            raise ConfigError("certificates: expected a list of [[certificate]] tables")
        made: list[Certificate] = []
        for number, item in enumerate(value, 1):
            fields = dataclasses.asdict(item) if isinstance(item, Certificate) else item
            if not isinstance(fields, Mapping) or set(fields) - set(_CERTIFICATE_KEYS):
                raise ConfigError(f"certificate {number}: only cert, key, chain and ocsp are known")
            paths = {}
            for name in _CERTIFICATE_KEYS:
                path = fields.get(name)
                if path is None and name in ("cert", "key"):
                    raise ConfigError(f"certificate {number}: {name} is missing")
                if path is not None and not isinstance(path, (str, os.PathLike)):
                    raise ConfigError(f"certificate {number}: {name} must be a path")
                paths[name] = pathlib.Path(path) if path is not None else None
            made.append(Certificate(**paths))  # type: ignore[arg-type]
        return tuple(made)

    def file(self, value: Any, base: pathlib.Path) -> Any:
        if not isinstance(value, list) or not all(isinstance(v, dict) for v in value):
            raise ConfigError("expected [[certificate]] tables")
        return tuple(
            {name: base / path if isinstance(path, str) else path for name, path in v.items()}
            for v in value
        )

    def show(self, value: Any) -> str:
        return f"{len(value)} certificates" if value else self.none


class _AddressList(Kind):
    """A list of HOST:PORT addresses; a repeated flag on the command line."""

    metavar, none, repeated = "HOST:PORT", "none", True

    def check(self, key: str, value: Any) -> Any:
        if isinstance(value, (str, Address)):
            value = (value,)
        if isinstance(value, (bytes, bytearray)) or not isinstance(value, Iterable):
            raise ConfigError(f"{key} must be a list of HOST:PORT addresses")
        return tuple(_address(v, key) for v in value)

    def text(self, text: str) -> Any:
        return _read_address(text)

    def file(self, value: Any, base: pathlib.Path) -> Any:
        items = [value] if isinstance(value, str) else value
        if not isinstance(items, list) or not all(isinstance(v, str) for v in items):
            raise ConfigError("expected HOST:PORT strings")
        return tuple(_read_address(v) for v in items)

    def show(self, value: Any) -> str:
        return ", ".join(address.written for address in value) or self.none


class _Networks(Kind):
    """IPv4 and IPv6 networks in CIDR notation (a bare address is the whole
    address); a repeated flag on the command line. Host bits set below the
    prefix are refused, as the table refuses them."""

    metavar, none, repeated = "CIDR", "none", True

    def check(self, key: str, value: Any) -> Any:
        if isinstance(value, str):
            value = (value,)
        if (
            isinstance(value, (bytes, bytearray))
            or not isinstance(value, Iterable)
            or not all(isinstance(v, str) for v in value)
        ):
            raise ConfigError(f"{key} must be a list of networks (CIDR)")
        networks = []
        for text in value:
            try:
                network = ipaddress.ip_network(text.strip(), strict=True)
            except ValueError as error:
                raise ConfigError(f"{key}: {text!r} is not a network: {error}") from None
            networks.append(str(network))
        return tuple(dict.fromkeys(networks))

    def file(self, value: Any, base: pathlib.Path) -> Any:
        items = [value] if isinstance(value, str) else value
        if not isinstance(items, list) or not all(isinstance(v, str) for v in items):
            raise ConfigError("expected a list of networks (CIDR strings)")
        return tuple(items)

    def show(self, value: Any) -> str:
        return ", ".join(value) or self.none


class _Listener(Kind):
    """One address or None; written [HOST:]PORT, the host loopback when left out."""

    metavar = "[HOST:]PORT"

    def check(self, key: str, value: Any) -> Any:
        return None if value is None else _address(value, key)

    def text(self, text: str) -> Any:
        return _read_address(f"127.0.0.1:{text}" if text.isdigit() else text)

    def file(self, value: Any, base: pathlib.Path) -> Any:
        if _whole(value):
            value = str(value)
        _expect(value, "str")
        return self.text(value)

    def show(self, value: Any) -> str:
        return str(value.authority)


class _Path(Kind):
    """A file; in a config file relative to the file."""

    metavar = "FILE"

    def check(self, key: str, value: Any) -> Any:
        if isinstance(value, (str, os.PathLike)):
            return pathlib.Path(value)
        if value is not None:
            raise ConfigError(f"{key} must be a path")
        return value

    def text(self, text: str) -> Any:
        return pathlib.Path(text)

    def file(self, value: Any, base: pathlib.Path) -> Any:
        _expect(value, "str")
        return base / value


ACCESS_LOG_FIELDS = (
    "client",
    "time",
    "request",
    "status",
    "sent",
    "received",
    "duration",
    "origin",
    "error",
    "ending",
    "route",
    "host",
    "user_agent",
    "referer",
    "request_id",
    "first_byte",
    "worker",
    "tls",
    "connect_time",
)
"""The fields an access line may be made of (`--access-log-fields`)."""


class _AccessLogFields(_NameList):
    """Access log field names, in the order of the line; a comma-separated list
    on the command line, where "default" (or none at all) is the default line."""

    none, noun = "default", "access log field names"

    def check(self, key: str, value: Any) -> Any:
        names = self.names(key, value)
        for name in names:
            if name not in ACCESS_LOG_FIELDS:
                raise ConfigError(
                    f"{key}: unknown field {name!r} (known: {', '.join(ACCESS_LOG_FIELDS)})"
                )
        if len(set(names)) != len(names):
            raise ConfigError(f"{key}: a field is listed twice")
        return names


class _AccessLogTarget(Kind):
    """Where the access log goes: "-" standard output, "off" (None) nowhere, else a file;
    in a config file a path is relative to the file."""

    metavar = "FILE|-|off"

    def check(self, key: str, value: Any) -> Any:
        if value is None or value == "off":
            return None
        if value == "-":
            return "-"
        if isinstance(value, (str, os.PathLike)) and str(value):
            return pathlib.Path(value)
        raise ConfigError(f"{key} must be a path, - (standard output) or off")

    def text(self, text: str) -> Any:
        return text if text in ("-", "off") else pathlib.Path(text)

    def file(self, value: Any, base: pathlib.Path) -> Any:
        _expect(value, "str")
        return value if value in ("-", "off") else base / value

    def show(self, value: Any) -> str:
        return str(value)


class _RequestPath(Kind):
    """An origin-form request target: "/" then visible ASCII, or None."""

    metavar = "PATH"

    def check(self, key: str, value: Any) -> Any:
        if value is None:
            return None
        if not (
            isinstance(value, str) and value.startswith("/") and all("!" <= c <= "~" for c in value)
        ):
            raise ConfigError(f"{key} must be a path starting with /, in visible ASCII")
        return value


# A user or group name as useradd allows one, or a number.
_ACCOUNT = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]{0,31}\$?")


class _Account(Kind):
    """A user or group name, or its number; None for no switch."""

    def __init__(self, metavar: str) -> None:
        self.metavar = metavar

    def check(self, key: str, value: Any) -> Any:
        if _whole(value) and value >= 0:
            value = str(value)
        if value is not None and not (isinstance(value, str) and _ACCOUNT.fullmatch(value)):
            raise ConfigError(f"{key} must be a {key} name or number")
        return value

    def file(self, value: Any, base: pathlib.Path) -> Any:
        return str(value) if _whole(value) else super().file(value, base)


_MAX_WEIGHT = 1_000_000


class _Weights(Kind):
    """Weights of some upstreams, each a share of the requests (1 when not
    given): HOST:PORT=N on the command line, repeatable; a table of
    "HOST:PORT" = N in a config file; a mapping or pairs in code."""

    metavar, none, repeated = "HOST:PORT=N", "1 each", True

    def check(self, key: str, value: Any) -> Any:
        if isinstance(value, Mapping):
            value = list(value.items())
        if isinstance(value, (str, bytes, bytearray)) or not isinstance(value, Iterable):
            raise ConfigError(f"{key} must map HOST:PORT addresses to positive integers")
        weights: dict[Address, int] = {}
        for item in value:
            if isinstance(item, str):
                try:
                    item = self.text(item)
                except ConfigError as exc:
                    raise ConfigError(f"{key}: {exc}") from None
            if not (isinstance(item, tuple) and len(item) == 2):
                raise ConfigError(f"{key} must map HOST:PORT addresses to positive integers")
            address, weight = _address(item[0], key), item[1]
            if not _whole(weight) or not 1 <= weight <= _MAX_WEIGHT:
                raise ConfigError(
                    f"{key}: the weight of {address} must be an integer from 1 to {_MAX_WEIGHT}"
                )
            if address in weights:
                raise ConfigError(f"{key}: {address} is given twice")
            weights[address] = weight
        return tuple(weights.items())

    def text(self, text: str) -> Any:
        address, sep, number = text.rpartition("=")
        if not sep or not number.strip().isdigit():
            raise ConfigError(f"expected HOST:PORT=N, got {text!r}")
        return (_read_address(address), int(number))

    def file(self, value: Any, base: pathlib.Path) -> Any:
        if isinstance(value, dict):
            return value
        if isinstance(value, list) and all(isinstance(v, str) for v in value):
            return tuple(self.text(v) for v in value)
        raise ConfigError('expected a table of "HOST:PORT" = N')

    def show(self, value: Any) -> str:
        return ", ".join(f"{address}={weight}" for address, weight in value) or self.none


# The key of the hash policy: the client's address, a field or a cookie.
_HASH_KEY = re.compile(r"client|(header|cookie):[!#$%&'*+\-.^_`|~0-9A-Za-z]+")


class _HashKey(Kind):
    """client, header:NAME or cookie:NAME, or None (client)."""

    metavar = "client|header:NAME|cookie:NAME"

    def check(self, key: str, value: Any) -> Any:
        if value is None:
            return None
        if not (isinstance(value, str) and _HASH_KEY.fullmatch(value)):
            raise ConfigError(f"{key} must be client, header:NAME or cookie:NAME (NAME a token)")
        return value


# ---- what the proxy adds to responses ----------------------------------------

# Fields a response may not be given by configuration: those the proxy writes
# or strips itself (MANAGED_FIELDS, below) and those of its own answers.
_OWN_RESPONSE_FIELDS = frozenset({"proxy-status", "date", "content-type"})

# The most bytes an error page may take: it is held in memory by every worker.
ERROR_PAGE_LIMIT = 64 * 1024
# The statuses the proxy answers with itself.
ERROR_PAGE_STATUSES = (400, 404, 408, 413, 417, 431, 500, 501, 502, 503, 504)
# Content types of error pages by file suffix; any other file is text/plain.
_PAGE_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".htm": "text/html; charset=utf-8",
    ".json": "application/json",
    ".xml": "application/xml",
    ".txt": "text/plain; charset=utf-8",
}


def _response_field_problem(name: object, value: object, what: str) -> str | None:
    """Why (name, value) cannot be added to responses, or None."""
    if not isinstance(name, str) or not isinstance(value, str):
        return f"{what} must be a table of field names and values"
    if not _TOKEN.fullmatch(name):
        return f"{what}: {name!r} is not a field name (letters, digits and !#$%&'*+-.^_`|~)"
    folded = name.lower().replace("_", "-")
    if folded in MANAGED_FIELDS or folded in _OWN_RESPONSE_FIELDS:
        return f"{what}: {name} is written by the proxy itself and cannot be added"
    if not all(c == "\t" or " " <= c <= "~" for c in value):
        return (
            f"{what}: the value of {name} must be visible ASCII, spaces and tabs "
            f"(no CR, LF, NUL or other control bytes)"
        )
    if value != value.strip(" \t"):
        return f"{what}: the value of {name} must not start or end with a space or tab"
    return None


def _response_fields(value: object, what: str, problems: list[str]) -> tuple[tuple[str, str], ...]:
    """Fields to add to responses, from a mapping or pairs; problems are appended."""
    if isinstance(value, Mapping):
        value = list(value.items())
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        problems.append(f"{what} must be a table of field names and values")
        return ()
    pairs: list[tuple[str, str]] = []
    for pair in value:
        if not (isinstance(pair, tuple) and len(pair) == 2):
            problems.append(f"{what} must be a table of field names and values")
            break
        if (problem := _response_field_problem(pair[0], pair[1], what)) is not None:
            problems.append(problem)
        else:
            pairs.append((pair[0], pair[1]))
    return tuple(pairs)


def _request_fields(value: object, what: str, problems: list[str]) -> tuple[tuple[str, str], ...]:
    """Fields to add to forwarded requests, from a mapping or pairs; problems
    are appended. The fields the proxy writes or strips itself are refused."""
    if isinstance(value, Mapping):
        value = list(value.items())
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        problems.append(f"{what} must be a table of field names and values")
        return ()
    pairs: list[tuple[str, str]] = []
    for pair in value:
        if not (
            isinstance(pair, tuple)
            and len(pair) == 2
            and all(isinstance(part, str) for part in pair)
        ):
            problems.append(f"{what} must be a table of field names and values")
            break
        field, text = pair
        if (problem := _field_name_problem(field, what)) is not None:
            problems.append(problem)
        elif not all(c == "\t" or " " <= c <= "~" for c in text):
            problems.append(
                f"{what}: the value of {field} must be visible "
                f"ASCII, spaces and tabs (no CR, LF or other control bytes)"
            )
        elif text != text.strip(" \t"):
            problems.append(
                f"{what}: the value of {field} must not start or end with a space or tab"
            )
        elif field.lower() in (other.lower() for other, _ in pairs):
            problems.append(f"{what}: {field} is given twice")
        else:
            pairs.append((field, text))
    return tuple(pairs)


FieldsCheck = Callable[[object, str, list[str]], tuple[tuple[str, str], ...]]


class _AddedFields(Kind):
    """Fields added to forwarded requests or to responses: a table of names
    and values in a config file, NAME:VALUE flags on the command line;
    appended in order, each checked by `checked` (its problems listed)."""

    metavar, none, repeated = "NAME:VALUE", "none", True

    def __init__(self, checked: FieldsCheck) -> None:
        self.checked = checked

    def check(self, key: str, value: Any) -> Any:
        problems: list[str] = []
        pairs = self.checked(value, key, problems)
        if problems:
            raise ConfigError(*problems)
        return pairs

    def text(self, text: str) -> Any:
        name, colon, value = text.partition(":")
        if not colon:
            raise ConfigError(f"expected NAME:VALUE, got {text!r}")
        return (name.strip(), value.strip(" \t"))

    def file(self, value: Any, base: pathlib.Path) -> Any:
        if not isinstance(value, dict):
            raise ConfigError("expected a table of field names and values")
        return tuple(value.items())

    def show(self, value: Any) -> str:
        return ", ".join(f"{name}: {text}" for name, text in value) or self.none


class _ErrorPages(Kind):
    """A file per status for the body of the proxy's own answers of that
    status: an [error_pages] table of STATUS = "FILE" in a config file (paths
    relative to it), STATUS=FILE flags on the command line."""

    metavar, none, repeated = "STATUS=FILE", "none", True

    def check(self, key: str, value: Any) -> Any:
        if isinstance(value, Mapping):
            value = list(value.items())
        if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
            raise ConfigError(f"{key} must be a table of statuses and files")
        pages: dict[int, pathlib.Path] = {}
        for item in value:
            if not (isinstance(item, tuple) and len(item) == 2):
                raise ConfigError(f"{key} must be a table of statuses and files")
            status, path = item
            if isinstance(status, str) and status.isdigit():
                status = int(status)
            if not _whole(status) or status not in ERROR_PAGE_STATUSES:
                raise ConfigError(
                    f"{key}: {status!r} is not a status the proxy answers with "
                    f"({', '.join(map(str, ERROR_PAGE_STATUSES))})"
                )
            if not isinstance(path, (str, os.PathLike)) or not str(path):
                raise ConfigError(f"{key}: the page of {status} must be a path")
            pages[status] = pathlib.Path(path)
        return tuple(sorted(pages.items()))

    def text(self, text: str) -> Any:
        status, equals, path = text.partition("=")
        if not equals or not status.strip().isdigit() or not path:
            raise ConfigError(f"expected STATUS=FILE, got {text!r}")
        return (int(status), pathlib.Path(path))

    def file(self, value: Any, base: pathlib.Path) -> Any:
        if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
            raise ConfigError('expected a table of statuses and files, like 502 = "502.html"')
        return tuple((status, base / path) for status, path in value.items())

    def show(self, value: Any) -> str:
        return ", ".join(f"{status}={path}" for status, path in value) or self.none


def error_page_bodies(config: Config) -> dict[int, tuple[bytes, bytes]]:
    """The error pages of `config` as the table takes them, {status:
    (content type, body)}, read from their files now. Raises ConfigError for
    a file that cannot be read or is larger than ERROR_PAGE_LIMIT."""
    pages: dict[int, tuple[bytes, bytes]] = {}
    problems: list[str] = []
    for status, path in config.error_pages:
        try:
            with open(path, "rb") as stream:
                body = stream.read(ERROR_PAGE_LIMIT + 1)
        except OSError as exc:
            problems.append(f"error_pages: {status}: {path}: {exc.strerror or exc}")
            continue
        if len(body) > ERROR_PAGE_LIMIT:
            problems.append(
                f"error_pages: {status}: {path} is larger than {ERROR_PAGE_LIMIT // 1024}K; "
                f"an error page must fit in memory of every worker"
            )
            continue
        kind = _PAGE_TYPES.get(path.suffix.lower(), "text/plain; charset=utf-8")
        pages[status] = (kind.encode("ascii"), body)
    if problems:
        raise ConfigError(*problems)
    return pages


# ---- routes ------------------------------------------------------------------

# The fields the proxy writes or strips itself; the native table refuses them in
# a route's header control, read with every "_" as "-" (CGI-style origins see
# both spellings as one variable). The same set as the native one.
MANAGED_FIELDS = frozenset(
    {
        "te",
        "via",
        "host",
        "trailer",
        "upgrade",
        "forwarded",
        "connection",
        "keep-alive",
        "content-length",
        "x-forwarded-for",
        "x-forwarded-host",
        "transfer-encoding",
        "x-forwarded-proto",
        "proxy-authenticate",
        "proxy-authorization",
    }
)

# tchar (RFC 9110 section 5.6.2): the bytes of a field name.
_TOKEN = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
# A host name as routes match it: dot-separated labels of letters, digits,
# "-" and "_" (IPv4 literals are such names too).
_HOST_NAME = re.compile(r"[a-z0-9_-]+(\.[a-z0-9_-]+)*")
# A path prefix as clients send it: visible ASCII but "?" and "#", which end a path.
_PATH_PREFIX = re.compile(r"/[\x21\x22\x24-\x3e\x40-\x7e]*")
# A "." or ".." segment, or a %2E: requests are matched with their
# dot-segments removed and %2E read as ".", so such a prefix never matches.
_DOT_SEGMENT = re.compile(r"(?i)%2e|/\.\.?(?=/|$)")


@dataclasses.dataclass(frozen=True, slots=True, kw_only=True)
class Route:
    """Requests for a host and path, served by some of the upstreams.

    `host` is an exact name ("api.example.com", "[::1]"), a wildcard
    ("*.example.com": every name ending in ".example.com", not the bare
    domain) or None for any host; compared case-insensitively and without
    the port and one trailing dot. `path` is a prefix of the request
    target's path matched at a segment boundary ("/api" matches "/api",
    "/api/x" and "/api?q", not "/apix"; one ending in "/" matches as
    written), or None for any path; the request's path is matched with its
    dot-segments removed and %2E read as "." ("/x/../api" matches "/api"),
    and forwarded as it came. With routes, a Host that is not a host
    (RFC 3986) and a path whose ".." climbs above the root get 400.
    `upstreams` must each be in `Config.upstreams`. The header fields are
    forwarded or dropped as named; managed fields (MANAGED_FIELDS) cannot
    be. With `upgrade` false, an upgrade request of the route is forwarded
    as an ordinary request, without its Upgrade field. A Config checks its routes and gives each a `name` (host and path,
    the path alone, or "route-N") when none is given."""

    upstreams: tuple[Address, ...] = ()
    host: str | None = None
    path: str | None = None
    name: str | None = None
    preserve_host: bool = False
    add_request_headers: tuple[tuple[str, str], ...] = ()
    remove_request_headers: tuple[str, ...] = ()
    remove_response_headers: tuple[str, ...] = ()
    add_response_headers: tuple[tuple[str, str], ...] = ()
    upgrade: bool = True

    if TYPE_CHECKING:
        # The forms a Config turns into the field types.
        def __init__(
            self,
            *,
            upstreams: _Addresses = ...,
            host: str | None = ...,
            path: str | None = ...,
            name: str | None = ...,
            preserve_host: bool = ...,
            add_request_headers: Mapping[str, str] | Iterable[tuple[str, str]] = ...,
            remove_request_headers: Iterable[str] = ...,
            remove_response_headers: Iterable[str] = ...,
            add_response_headers: Mapping[str, str] | Iterable[tuple[str, str]] = ...,
            upgrade: bool = ...,
        ) -> None: ...


_ROUTE_KEYS = tuple(field.name for field in dataclasses.fields(Route))


def _default_name(host: object, path: object, number: int) -> str:
    """Host and path (the path alone for any host), or "route-N" for a route
    of every request: never a space, which would split the name into two
    fields of a text access log line."""
    host = host if isinstance(host, str) else None
    path = path if isinstance(path, str) else None
    return f"{host or ''}{path or ''}" if host or path else f"route-{number}"


def _route_label(number: int, name: str) -> str:
    """How messages name the route: its place in the list, and its name."""
    return f"route {number}" if name == f"route-{number}" else f"route {number} ({name})"


def _strings(value: object, what: str, problems: list[str]) -> tuple[str, ...]:
    """A list of strings, or a problem."""
    if (
        isinstance(value, str)
        or not isinstance(value, Iterable)
        or isinstance(value, Mapping)
        or not all(isinstance(item, str) for item in value)
    ):
        problems.append(f"{what} must be a list of strings")
        return ()
    return tuple(value)


def _field_name_problem(name: str, what: str) -> str | None:
    if not _TOKEN.fullmatch(name):
        return f"{what}: {name!r} is not a field name (letters, digits and !#$%&'*+-.^_`|~)"
    if name.lower().replace("_", "-") == "host":
        return f"{what}: host is the proxy's own; set preserve_host to forward the client's"
    if name.lower().replace("_", "-") in MANAGED_FIELDS:
        return f"{what}: {name} is managed by the proxy and cannot be added or removed"
    return None


def _host_problem(host: str) -> str | None:
    if not host.isascii():
        return f"host {host!r}: write the name in ASCII (IDNA) form"
    if host == "*":
        return "host '*': leave host out to match any host"
    if host.startswith("["):
        try:
            ipaddress.IPv6Address(host.removeprefix("[").removesuffix("]"))
        except ValueError:
            return f"host {host!r}: not an [IPv6] address"
        return None if host.endswith("]") else f"host {host!r}: not an [IPv6] address"
    if ":" in host:
        return f"host {host!r}: leave out the port (hosts are matched without it)"
    if not _HOST_NAME.fullmatch(host.lower().removeprefix("*.")):
        return (
            f"host {host!r}: expected a name like api.example.com, a wildcard like "
            f"*.example.com, or no host for any"
        )
    return None


def _path_problem(path: str) -> str | None:
    if not path.startswith("/"):
        return f"path {path!r}: must start with '/'"
    if not _PATH_PREFIX.fullmatch(path):
        return (
            f"path {path!r}: visible ASCII only, without '?' or '#' (write it as clients "
            f"send it, percent-encoded)"
        )
    if _DOT_SEGMENT.search(path):
        return (
            f"path {path!r}: no '.' or '..' segments and no %2E (requests are matched "
            f"with them resolved)"
        )
    return None


def _checked_route(value: object, number: int) -> tuple[Route | None, list[str]]:
    """A route made from what was given (a Route, or a mapping of its fields
    as a config file gives them), in canonical form and with its name; or the
    problems found in it, each a line without the route's label."""
    unknown: list[str] = []
    if isinstance(value, Mapping):
        items = {str(key).replace("-", "_"): item for key, item in value.items()}
        if "policy" in items:
            unknown.append("policy: routes have none; the top-level policy applies to all")
        unknown += [
            f"unknown key {key!r} (known: {', '.join(_ROUTE_KEYS)})"
            for key in items
            if key not in _ROUTE_KEYS and key != "policy"
        ]
        # The known keys are checked too: every problem of the route at once.
        value = Route(**{key: item for key, item in items.items() if key in _ROUTE_KEYS})
    if not isinstance(value, Route):
        return None, [f"expected a Route or a table of its fields, got {type(value).__name__}"]
    problems: list[str] = []
    host, path, name = value.host, value.path, value.name
    if host is not None:
        if not isinstance(host, str):
            problems.append("host must be a string")
        elif (problem := _host_problem(host)) is not None:
            problems.append(problem)
        else:
            host = host.lower()
    if path is not None:
        if not isinstance(path, str):
            problems.append("path must be a string")
        elif (problem := _path_problem(path)) is not None:
            problems.append(problem)
    if name is None:
        name = _default_name(host, path, number)
    elif not _is_visible_text(name):
        problems.append("name must be non-empty visible ASCII text")
    if not isinstance(value.preserve_host, bool):
        problems.append("preserve_host must be true or false")
    if not isinstance(value.upgrade, bool):
        problems.append("upgrade must be true or false")
    upstreams: list[Address] = []
    before = len(problems)
    given = value.upstreams
    for item in (
        (given,) if isinstance(given, (str, Address)) else _strings_or_addresses(given, problems)
    ):
        try:
            address = _address(item, "upstream")
        except ConfigError as exc:
            problems.append(str(exc))
            continue
        if address in upstreams:
            problems.append(f"upstream {address} is named twice")
        upstreams.append(address)
    if not upstreams and len(problems) == before:
        problems.append('names no upstream: give upstreams = ["HOST:PORT", ...]')
    pairs = _request_fields(value.add_request_headers, "add_request_headers", problems)
    response_added = _response_fields(value.add_response_headers, "add_response_headers", problems)
    removed: dict[str, tuple[str, ...]] = {}
    for key in ("remove_request_headers", "remove_response_headers"):
        names = _strings(getattr(value, key), key, problems)
        for field in names:
            if (problem := _field_name_problem(field, key)) is not None:
                problems.append(problem)
        removed[key] = tuple(dict.fromkeys(field.lower() for field in names))
    problems = unknown + problems
    if problems:
        return None, problems
    return Route(
        upstreams=tuple(upstreams),
        host=host,
        path=path,
        name=name,
        preserve_host=value.preserve_host,
        upgrade=value.upgrade,
        add_request_headers=tuple(pairs),
        add_response_headers=response_added,
        **removed,
    ), []


def _strings_or_addresses(value: object, problems: list[str]) -> tuple[Any, ...]:
    if isinstance(value, (bytes, bytearray, Mapping)) or not isinstance(value, Iterable):
        problems.append("upstreams must be a list of HOST:PORT addresses")
        return ()
    return tuple(value)


def _host_covers(first: str | None, later: str | None) -> bool:
    """Whether every host `later` matches is matched by `first`."""
    if first is None or first == later:
        return True
    if later is None or not first.startswith("*."):
        return False
    # *.example.com covers a.example.com and *.a.example.com, not example.com.
    return later.removeprefix("*").endswith(first[1:]) and later != first[2:]


def _path_covers(first: str | None, later: str | None) -> bool:
    """Whether every path `later` matches is matched by `first`."""
    if first is None or first == later:
        return True
    if later is None:
        return False
    if first.endswith("/"):
        return later.startswith(first)
    return later.startswith(first + "/")


def route_problems(routes: Iterable[Route], upstreams: Iterable[Address]) -> list[str]:
    """The mistakes of a checked list of routes against the upstream list, one
    line each: an upstream not in the list, a name used twice, a route the
    same as an earlier one, and a route an earlier one leaves nothing to."""
    known = {address.endpoint: address for address in upstreams}
    problems: list[str] = []
    seen: list[tuple[str, Route]] = []
    for number, route in enumerate(routes, 1):
        label = _route_label(number, str(route.name))
        problems += [
            f"{label}: upstream {address} is not in the upstream list"
            for address in route.upstreams
            if address.endpoint not in known
        ]
        problems += [
            f"{label}: upstream {address.written} is {known[address.endpoint].written} "
            "in the upstream list"
            for address in route.upstreams
            if address.endpoint in known and address.tls and not known[address.endpoint].tls
        ]
        for earlier_label, earlier in seen:
            if (earlier.host, earlier.path) == (route.host, route.path):
                problems.append(f"{label}: the same host and path as {earlier_label}")
                break
            if _host_covers(earlier.host, route.host) and _path_covers(earlier.path, route.path):
                problems.append(
                    f"{label}: can never match: {earlier_label} comes first "
                    f"and takes every request it could match"
                )
                break
        else:
            if any(earlier.name == route.name for _, earlier in seen):
                problems.append(f"{label}: the name {route.name!r} is used twice")
        seen.append((label, route))
    return problems


class _Routes(Kind):
    """Routes by host and path: `[[route]]` tables in a config file, Route
    objects or mappings of their fields in code; no command-line flag."""

    none, command_line = "none", False

    def check(self, key: str, value: Any) -> Any:
        if value is None:
            return ()
        if isinstance(value, (str, bytes, Mapping, Route)) or not isinstance(value, Iterable):
            raise ConfigError("routes: expected a list of [[route]] tables or Route objects")
        routes: list[Route] = []
        problems: list[str] = []
        for number, item in enumerate(value, 1):
            route, found = _checked_route(item, number)
            if route is not None:
                routes.append(route)
            else:
                given = (
                    item
                    if isinstance(item, Mapping)
                    else {key: getattr(item, key, None) for key in _ROUTE_KEYS}
                )
                name = given.get("name")
                label = _route_label(
                    number,
                    name
                    if isinstance(name, str)
                    else _default_name(given.get("host"), given.get("path"), number),
                )
                problems += [f"{label}: {problem}" for problem in found]
        if problems:
            raise ConfigError(*problems)
        return tuple(routes)

    def file(self, value: Any, base: pathlib.Path) -> Any:
        if not isinstance(value, list) or not all(isinstance(v, dict) for v in value):
            raise ConfigError("expected [[route]] tables")
        return tuple(value)

    def show(self, value: Any) -> str:
        return f"{len(value)} routes" if value else self.none


COUNT = _Count()
LIMIT = _Limit()
OPTIONAL_COUNT = _OptionalCount()
SECONDS = _Seconds(positive=True)
SECONDS_OR_0 = _Seconds(positive=False)
TIMEOUT = _Timeout()
SIZE = _Size()
SIZE_LIMIT = _SizeLimit()
SWITCH = _Switch()
TEXT = _Text()
SCHEME = _Scheme()
SERVER_NAME = _ServerName()
CIPHERS = _Ciphers()
CERTIFICATES = _Certificates()
PROTOCOLS = _Protocols()
ADDRESSES = _AddressList()
NETWORKS = _Networks()
FIELD_NAME = _FieldName()
LISTENER = _Listener()
PATH = _Path()
ACCESS_LOG = _AccessLogTarget()
ACCESS_LOG_FIELD_LIST = _AccessLogFields()
REQUEST_PATH = _RequestPath()
ROUTES = _Routes()
WEIGHTS = _Weights()
HASH_KEY = _HashKey()
ERROR_PAGES = _ErrorPages()
RESPONSE_FIELDS = _AddedFields(_response_fields)
REQUEST_FIELDS = _AddedFields(_request_fields)

# What the clients queued for an origin connection may hold together. A
# small GET waits holding about 6 KiB (its record, the rewritten head's
# storage, its received bytes: counters()["waiting_memory_held"]), so this
# queues some 20,000 of them, a burst as large as the open-file limit lets
# one worker take, rather than refusing it by count.
WAITING_MEMORY = 128 * 2**20

# What listen() is asked for: the kernel caps it at net.core.somaxconn
# (4096 by default since Linux 5.4), so a burst of connects waits in the
# largest accept queue the system allows instead of having SYNs dropped.
LISTEN_BACKLOG = 65535

# The groups of the command-line help; they come in the order of their first field.
ORIGINS = "listeners and origins"
TABLE = "forwarding, balancing and limits"
TIMES = "time-outs and retries"
PROCESS = "process"
HEALTH = "active health checks"


@dataclasses.dataclass(frozen=True, slots=True)
class Setting:
    """How one field of `Config` is written and described."""

    kind: Kind
    help: str
    group: str
    flag: str = ""
    """The command-line flag; --FIELD-NAME when not given."""
    metavar: str = ""
    none: str = ""
    """What a default of None means, in a few words."""
    table: bool | str = False
    """The UpstreamTable keyword the value goes to as it stands; True in
    `setting()` for the field's own name, "" in SETTINGS for none."""
    name: str = ""
    default: Any = None
    """The field's name and default, filled in by SETTINGS."""

    @property
    def key(self) -> str:
        """The setting's name in messages and config files: the flag's, with underscores."""
        return self.flag.removeprefix("--").replace("-", "_")

    @property
    def default_text(self) -> str:
        """The default as the help and the README write it."""
        if self.default is None:
            return self.none or self.kind.none
        return self.kind.show(self.default)

    @property
    def help_text(self) -> str:
        return f"{self.help} (default {self.default_text})"


def setting[T](
    default: T,
    kind: Kind,
    help: str,
    *,
    group: str,
    flag: str = "",
    metavar: str = "",
    none: str = "",
    table: bool | str = False,
) -> T:
    """A field of `Config`: its default and how it is written (see `Setting`)."""
    described = Setting(kind, help, group, flag, metavar or kind.metavar, none, table)
    return dataclasses.field(default=default, metadata={"setting": described})


# What the constructor also takes for an address list, an address and a path.
type _Addresses = Address | str | Iterable[Address | str]
type _PathText = str | os.PathLike[str]


@dataclasses.dataclass(frozen=True, slots=True)
class Config:
    """Settings of one proxy instance (all processes of it share them)."""

    upstreams: tuple[Address, ...] = setting(
        (),
        ADDRESSES,
        "origin, repeatable; at least one is needed; each gets its own pool "
        "of connections, in table order; https://HOST[:PORT] is reached over TLS",
        group=ORIGINS,
        flag="--upstream",
    )
    routes: tuple[Route, ...] = setting(
        (),
        ROUTES,
        "requests by host and path to some of the upstreams, first match wins; "
        "none: every upstream serves every request",
        group=ORIGINS,
        flag="--route",
    )
    listen: tuple[Address, ...] = setting(
        (Address("127.0.0.1", 8080),), ADDRESSES, "client listener, repeatable", group=ORIGINS
    )
    pool: int = setting(8, COUNT, "pre-warmed connections kept open to each origin", group=ORIGINS)
    pool_max: int | None = setting(
        None,
        OPTIONAL_COUNT,
        "most connections to each origin: while clients wait for one, "
        "the pool opens more, up to this; unused ones close after --upstream-idle-timeout; "
        "equal to --pool keeps pools fixed",
        group=ORIGINS,
        none="16 x --pool",
    )
    upstream_tls: bool = setting(
        False,
        SWITCH,
        "connect to every origin over TLS (HTTPS; without it only those written "
        "https://), their certificates verified for the origin's host or "
        "--upstream-server-name",
        group=ORIGINS,
    )
    upstream_ca: pathlib.Path | None = setting(
        None,
        PATH,
        "verify the origins' certificates against these CA certificates (PEM)",
        group=ORIGINS,
        none="the system store",
    )
    upstream_server_name: str | None = setting(
        None,
        SERVER_NAME,
        "the name sent to the origins by SNI and verified in their certificates",
        group=ORIGINS,
        none="each origin's host",
    )
    upstream_cert: pathlib.Path | None = setting(
        None,
        PATH,
        "client certificate chain (PEM) shown to origins that ask for one",
        group=ORIGINS,
    )
    upstream_key: pathlib.Path | None = setting(
        None, PATH, "private key of --upstream-cert (PEM)", group=ORIGINS
    )

    # The upstream table's settings, with the table's defaults.
    via: str = setting(
        "1.1 pellix-edge",
        TEXT,
        "this proxy's Via entry; the part after the first space names it in proxy-status",
        group=TABLE,
    )
    scheme: str | None = setting(
        None, SCHEME, "scheme told to origins", group=TABLE, none="http, or https with TLS"
    )
    policy: str = setting(
        "spread",
        _Choice("ewma", "round-robin", "least-connections", "spread", "hash"),
        "how an origin is chosen; spread (fewest requests in flight, "
        "rotating among equals) is the host's default, where UpstreamTable's is ewma",
        group=TABLE,
        table=True,
    )
    weights: tuple[tuple[Address, int], ...] = setting(
        (),
        WEIGHTS,
        "an upstream's share of the requests, repeatable; every policy but hash "
        "divides its score by it, round-robin and spread rotate in proportion",
        group=TABLE,
        flag="--weight",
    )
    hash_key: str | None = setting(
        None,
        HASH_KEY,
        "what --policy hash hashes: client (the client's address), header:NAME or "
        "cookie:NAME; a request without it is hashed by its client's address",
        group=TABLE,
        none="client",
        table=True,
    )
    eject_failures: int = setting(
        3,
        _Integer(0, 2**31 - 1),
        "consecutive failures that eject an origin",
        group=TABLE,
        table=True,
    )
    eject_seconds: float = setting(
        5.0,
        SECONDS_OR_0,
        "first ejection period; doubles per further failure",
        group=TABLE,
        table=True,
    )
    eject_cap: float = setting(
        60.0, SECONDS_OR_0, "longest ejection period", group=TABLE, table=True
    )
    max_body: int = setting(
        8388608, SIZE, "largest request body; K, M, G suffixes", group=TABLE, table=True
    )
    body_memory: int | None = setting(
        256 * 2**20,
        SIZE_LIMIT,
        "memory the request bodies being received may hold "
        "together; K, M, G suffixes; a body that does not fit waits, reading paused, and "
        "gets 503 after --body-timeout; 0 is no limit",
        group=TABLE,
        table=True,
    )
    body_buffer: int | None = setting(
        64 * 2**10,
        SIZE_LIMIT,
        "a request body larger than this goes to an unlinked "
        "temporary file in --body-temp-dir as it arrives and is sent to the origin from it, "
        "so that it holds only this much of --body-memory; K, M, G suffixes; 0 holds every "
        "body in memory",
        group=TABLE,
        table=True,
        none="off",
    )
    body_temp_dir: pathlib.Path | None = setting(
        None,
        PATH,
        "directory of the temporary files of large request bodies (they never "
        "have a name there); one that cannot take them answers such bodies 503",
        group=TABLE,
        table=True,
        metavar="DIR",
        none="the system's temporary directory",
    )
    max_waiting: int | None = setting(
        None,
        OPTIONAL_COUNT,
        "longest queue of clients per origin; beyond it 503",
        group=TABLE,
        none="no count: --waiting-memory bounds the queues",
    )
    waiting_memory: int | None = setting(
        WAITING_MEMORY,
        SIZE_LIMIT,
        "memory the clients waiting for an origin connection may hold together "
        "(each its record, its request and what it sent: about 6 KiB for a small GET); "
        "K, M, G suffixes; one that would take them beyond it gets 503; 0 is no limit",
        group=TABLE,
        table=True,
    )
    queue_timeout: float = setting(
        30.0, SECONDS, "seconds a client may wait for an origin connection", group=TABLE, table=True
    )
    h2_max_streams: int = setting(
        100,
        COUNT,
        "HTTP/2 streams a client connection may have open at once",
        group=TABLE,
        table=True,
    )
    h2_max_header_list: int = setting(
        65536,
        SIZE,
        "largest HTTP/2 request header list (names and values, 32 more each); beyond it 431",
        group=TABLE,
        table=True,
    )
    h2_window: int = setting(
        65535,
        SIZE,
        "HTTP/2 flow-control window of each request stream (the connection's is 16 times it, "
        "at least 1M)",
        group=TABLE,
        table=True,
    )
    h2_header_table: int = setting(
        4096,
        SIZE,
        "bytes of each HTTP/2 HPACK dynamic table, the one clients fill and the proxy's own "
        "(0 to 64K)",
        group=TABLE,
        table=True,
    )
    h2_control_rate: int = setting(
        1000,
        COUNT,
        "HTTP/2 control frames (SETTINGS, PING, PRIORITY, WINDOW_UPDATE, RST_STREAM, empty "
        "DATA) a client may send per second; beyond it GOAWAY ENHANCE_YOUR_CALM",
        group=TABLE,
        table=True,
    )
    response_chunk_limit: int | None = setting(
        None,
        LIMIT,
        "cut off a relayed chunked response after N chunks (the table alone would stop at 4096)",
        group=TABLE,
        table=True,
    )

    trusted_proxies: tuple[str, ...] = setting(
        (),
        NETWORKS,
        "a peer in one of these networks is a proxy whose X-Forwarded-For is believed: "
        "the client is the last address of that chain not in these networks, and origins get "
        "the chain with the peer appended; any other peer's chain is replaced by the peer",
        group=TABLE,
        flag="--trusted-proxy",
        table=True,
    )

    request_id: bool = setting(
        False,
        SWITCH,
        "give every request an id in --request-id-header: the client's own when it "
        "sends one of 1-200 visible ASCII bytes, else 32 random hex digits; the origin "
        "gets it, and the client gets it back on the response",
        group=TABLE,
    )
    request_id_header: str = setting(
        "x-request-id", FIELD_NAME, "the field of --request-id", group=TABLE
    )

    # Production behaviour the table leaves off; seconds, None (or 0) for off.
    header_timeout: float | None = setting(
        60.0,
        TIMEOUT,
        "a request head must be complete this long after its first byte, else 408",
        group=TIMES,
        table=True,
    )
    body_timeout: float | None = setting(
        60.0,
        TIMEOUT,
        "longest pause between two reads of a request body, else 408",
        group=TIMES,
        table=True,
    )
    idle_timeout: float | None = setting(
        75.0,
        TIMEOUT,
        "close a keep-alive client with no request for this long",
        group=TIMES,
        table=True,
    )
    response_timeout: float | None = setting(
        60.0,
        TIMEOUT,
        "longest wait for an origin's response head, else 504, and between "
        "two reads of its body, else the response is cut off",
        group=TIMES,
        table=True,
    )
    upstream_idle_timeout: float | None = setting(
        50.0,
        TIMEOUT,
        "close and replace a pooled origin connection unused this long; "
        "keep it below the origins' own keep-alive time-out",
        group=TIMES,
        table=True,
    )
    send_timeout: float | None = setting(
        60.0,
        TIMEOUT,
        "cut off a client that takes nothing of its response this long, and "
        "replace its origin connection (nginx's send_timeout)",
        group=TIMES,
        table=True,
    )
    retry_idempotent: bool = setting(
        True,
        SWITCH,
        "send an idempotent request once more when its pooled connection "
        "was closed by the origin before any byte of an answer",
        group=TIMES,
        table=True,
    )
    next_origin_tries: int = setting(
        1,
        _Integer(0, 8),
        "send an idempotent request to another healthy origin of its route, at most N "
        "times, when its own failed it before anything of an answer was relayed (connect "
        "refused, connection lost, malformed head); 0: never",
        group=TIMES,
        table=True,
    )
    expect_continue: bool = setting(
        True,
        SWITCH,
        "answer Expect: 100-continue at the proxy, refuse other expectations with 417",
        group=TIMES,
        table=True,
    )
    linger_timeout: float | None = setting(
        30.0,
        TIMEOUT,
        "after an error answer that closes the connection, read and discard "
        "what the client still sends for at most S seconds, so that the answer is not lost "
        "to a reset (nginx's lingering_time)",
        group=TIMES,
        table="linger",
    )
    linger_pause: float | None = setting(
        5.0,
        TIMEOUT,
        "while lingering, close after S seconds without a byte from the "
        "client (nginx's lingering_timeout); 0: only --linger-timeout bounds the wait",
        group=TIMES,
        table=True,
    )
    linger_unread_only: bool = setting(
        True,
        SWITCH,
        "linger only where the client may still be sending (an answer before the "
        "request was read whole, bytes behind it buffered or unread in the socket; any "
        "transport but the native reactor's is taken to have some); else close at once",
        group=TIMES,
        table=True,
    )
    upgrade: bool = setting(
        True,
        SWITCH,
        "tunnel upgrades to the --upgrade-protocols (WebSocket alone by "
        "default): a GET asking for one keeps its Upgrade field, and the origin's 101 turns "
        "both connections into a tunnel",
        group=TIMES,
        table=True,
    )
    tunnel_timeout: float | None = setting(
        3600.0,
        TIMEOUT,
        "close a tunnel through which no byte went either way for this long",
        group=TIMES,
        table=True,
    )
    upgrade_protocols: tuple[str, ...] = setting(
        ("websocket",),
        PROTOCOLS,
        "the protocols a client may upgrade to (with --upgrade); "
        "an upgrade to another is forwarded as an ordinary request without its Upgrade "
        "field, and a 101 switching to a protocol not asked for is 502; HTTP2-Settings "
        "reaches origins only when h2c is listed",
        group=TIMES,
        table=True,
    )
    max_tunnels: int = setting(
        10000,
        COUNT,
        "most tunnels open at once per process; a tunnel's origin connection "
        "leaves its pool, which opens a replacement; beyond this an upgrade request gets 503",
        group=TIMES,
        table=True,
    )
    tunnel_close_grace: float | None = setting(
        5.0,
        TIMEOUT,
        "close both sides of a tunnel this long after its client ended its "
        "side; the origin's answer may still reach the client meanwhile",
        group=TIMES,
        table=True,
    )
    date_header: bool = setting(
        True,
        SWITCH,
        "a Date field on the proxy's own answers (400, 404, 408, 413, 417, 431, "
        "501, 502, 503, 504); relayed responses keep the origin's",
        group=TABLE,
        table=True,
    )
    error_pages: tuple[tuple[int, pathlib.Path], ...] = setting(
        (),
        ERROR_PAGES,
        "the body of the proxy's own answers of STATUS, from FILE (at most 64K, "
        "read at start and on reload); repeatable",
        group=TABLE,
        flag="--error-page",
    )
    add_request_headers: tuple[tuple[str, str], ...] = setting(
        (),
        REQUEST_FIELDS,
        "a field appended to every forwarded request, after the client's own "
        "(which stay); repeatable",
        group=TABLE,
        flag="--add-request-header",
    )
    add_response_headers: tuple[tuple[str, str], ...] = setting(
        (),
        RESPONSE_FIELDS,
        "a field appended to every relayed response, after the origin's own "
        "(which stay); repeatable",
        group=TABLE,
        flag="--add-response-header",
    )
    add_response_headers_always: bool = setting(
        False,
        SWITCH,
        "put the --add-response-header fields on the proxy's own answers too",
        group=TABLE,
        table=True,
    )

    # The host's own settings.
    loop: str = setting(
        "auto",
        _Choice("auto", "asyncio", "uvloop"),
        "event loop; auto is uvloop when installed",
        group=PROCESS,
    )
    io: str = setting(
        "native",
        _Choice("native", "loop"),
        "who drives the client and origin sockets (TLS listeners included): the native "
        "reactor inside the loop, or the loop's own transports",
        group=PROCESS,
    )
    splice: bool = setting(
        True,
        SWITCH,
        "relay bodies that pass unchanged socket to socket inside the kernel (splice): "
        "Content-Length and close-delimited response bodies, tunnels, spooled uploads; "
        "with --io native and no TLS on either side",
        group=PROCESS,
        table=True,
    )
    workers: int = setting(
        1, COUNT, "worker processes under a supervisor that owns the listeners", group=PROCESS
    )
    reuse_port: bool = setting(
        False,
        SWITCH,
        "bind the listeners with SO_REUSEPORT (several instances on one port)",
        group=PROCESS,
    )
    backlog: int = setting(
        LISTEN_BACKLOG,
        COUNT,
        "listen backlog: connections the kernel completes before they are accepted "
        "(it caps this at net.core.somaxconn)",
        group=PROCESS,
    )
    max_connections: int | None = setting(
        None,
        LIMIT,
        "most client connections open at once per worker process (tunnels included); "
        "at the limit accepting pauses, so that new connections wait in the listen "
        "queue, and resumes once one has closed",
        group=PROCESS,
    )
    drain_timeout: float = setting(
        30.0,
        SECONDS_OR_0,
        "seconds in-flight exchanges get to finish after a shutdown signal",
        group=PROCESS,
    )
    connect_timeout: float = setting(
        5.0, SECONDS, "seconds one origin connect attempt may take", group=ORIGINS
    )
    reconnect_min: float = setting(
        0.05, SECONDS, "first back-off delay after a failed origin connect", group=ORIGINS
    )
    reconnect_max: float = setting(
        10.0, SECONDS, "cap of the origin reconnect back-off", group=ORIGINS
    )
    stats_interval: float = setting(
        0.0, SECONDS_OR_0, "log the counters at INFO every S seconds; 0 is off", group=PROCESS
    )
    admin: Address | None = setting(
        None,
        LISTENER,
        "serve /stats and /metrics here; with "
        "a supervisor (--workers above 1, or --config) the "
        "supervisor answers here with the sum over its workers, "
        "and each worker serves its own on a free port of the "
        "same host",
        group=PROCESS,
    )
    tls_cert: pathlib.Path | None = setting(
        None, PATH, "serve clients over TLS with this certificate chain (PEM)", group=PROCESS
    )
    tls_key: pathlib.Path | None = setting(
        None, PATH, "private key of --tls-cert (PEM)", group=PROCESS
    )
    user: str | None = setting(
        None,
        _Account("USER"),
        "run the workers (and a process without a supervisor) as this user: "
        "started as root, they switch once the listeners are bound and the TLS files read, "
        "before serving; the supervisor keeps root to bind and read them again on a reload",
        group=PROCESS,
        none="no switch",
    )
    group: str | None = setting(
        None,
        _Account("GROUP"),
        "the group to switch to with --user (the supplementary groups are cleared)",
        group=PROCESS,
        none="the user's own group",
    )
    tls_ocsp: pathlib.Path | None = setting(
        None,
        PATH,
        "staple this OCSP response (DER) for --tls-cert to clients that ask (with --io "
        "native); renew the file and reload before it expires",
        group=PROCESS,
    )
    certificates: tuple[Certificate, ...] = setting(
        (),
        CERTIFICATES,
        "further TLS certificates, chosen by the name a client asks for (SNI); "
        "--tls-cert is the default one (with --io native)",
        group=PROCESS,
        flag="--certificate",
    )
    tls_min_version: str = setting(
        "TLSv1.2",
        _Choice("TLSv1.2", "TLSv1.3"),
        "oldest TLS version a client may use",
        group=PROCESS,
    )
    http2: bool = setting(
        False,
        SWITCH,
        "offer HTTP/2 to TLS clients: ALPN h2 before http/1.1",
        group=PROCESS,
    )
    tls_ciphers: str | None = setting(
        None,
        CIPHERS,
        "TLS 1.2 ciphers (an OpenSSL cipher list); TLS 1.3 keeps its AEAD suites",
        group=PROCESS,
        none="ECDHE with AES-GCM or ChaCha20-Poly1305",
    )
    tls_shared_tickets: bool = setting(
        True,
        SWITCH,
        "seal the session tickets of every worker under the supervisor's keys (shared "
        "memory, rotated hourly by the supervisor), so that a session resumes on any worker "
        "and after a reload (with --io native); off: each worker has its own keys",
        group=PROCESS,
    )
    tls_ktls: bool = setting(
        False,
        SWITCH,
        "hand the TLS records of each client connection to the kernel (kTLS) once its "
        "handshake is done, where the kernel's tls module takes them; user-space TLS where "
        "it does not (with --io native)",
        group=PROCESS,
    )
    log_level: str = setting(
        "info",
        _Choice("debug", "info", "warning", "error", "critical"),
        "least severity logged",
        group=PROCESS,
    )
    log_file: pathlib.Path | None = setting(
        None, PATH, "append the log here; SIGUSR1 reopens it", group=PROCESS, none="standard error"
    )
    access_log: pathlib.Path | str | None = setting(
        "-",
        ACCESS_LOG,
        "one line per exchange to FILE, - (standard output) or off; SIGUSR1 reopens the file",
        group=PROCESS,
    )
    access_log_format: str = setting(
        "text",
        _Choice("text", "json"),
        "access log lines: text (like the combined log format) or json (one object per line)",
        group=PROCESS,
    )
    access_log_fields: tuple[str, ...] = setting(
        (),
        ACCESS_LOG_FIELD_LIST,
        "the fields of an access line, in this order (see the Access log section): "
        "the default line's and host, user_agent, referer, request_id, first_byte, worker, "
        "tls, connect_time",
        group=PROCESS,
    )
    access_log_backlog: int = setting(
        8 * 2**20,
        SIZE,
        "bytes of access log lines that may wait for a slow disk or a "
        "stalled reader; K, M, G suffixes; lines beyond it are dropped and counted",
        group=PROCESS,
    )

    health_check: str | None = setting(
        None,
        REQUEST_PATH,
        "probe every origin with GET PATH on a connection of its own; "
        "an origin failing --health-fails probes in a row gets no requests until "
        "--health-passes pass",
        group=HEALTH,
    )
    health_interval: float = setting(
        5.0, SECONDS, "seconds between two probes of an origin", group=HEALTH
    )
    health_timeout: float = setting(
        2.0, SECONDS, "seconds a probe may take, connect included", group=HEALTH
    )
    health_fails: int = setting(
        2, COUNT, "failed probes in a row that take an origin out", group=HEALTH
    )
    health_passes: int = setting(
        2, COUNT, "passed probes in a row that bring it back", group=HEALTH
    )

    if TYPE_CHECKING:
        # What the constructor takes: each field's type, and the forms
        # __post_init__ turns into it (HOST:PORT strings, str paths, a size
        # text like "8M", 0 for a time-out that is off). Every field is here,
        # in field order: type checkers do not apply a field's converter, so
        # this cannot be derived from the fields (the tests hold it to them).
        def __init__(
            self,
            *,
            upstreams: _Addresses = ...,
            routes: Iterable[Route | Mapping[str, Any]] | None = ...,
            listen: _Addresses = ...,
            pool: int = ...,
            pool_max: int | None = ...,
            upstream_tls: bool = ...,
            upstream_ca: _PathText | None = ...,
            upstream_server_name: str | None = ...,
            upstream_cert: _PathText | None = ...,
            upstream_key: _PathText | None = ...,
            via: str = ...,
            scheme: str | None = ...,
            policy: str = ...,
            weights: Mapping[Address | str, int] | Iterable[tuple[Address | str, int] | str] = ...,
            hash_key: str | None = ...,
            eject_failures: int = ...,
            eject_seconds: float = ...,
            eject_cap: float = ...,
            max_body: int | str = ...,
            body_memory: int | str | None = ...,
            body_buffer: int | str | None = ...,
            body_temp_dir: _PathText | None = ...,
            max_waiting: int | None = ...,
            waiting_memory: int | str | None = ...,
            queue_timeout: float = ...,
            h2_max_streams: int = ...,
            h2_max_header_list: int = ...,
            h2_window: int = ...,
            h2_header_table: int = ...,
            h2_control_rate: int = ...,
            response_chunk_limit: int | None = ...,
            trusted_proxies: Iterable[str] = ...,
            request_id: bool = ...,
            request_id_header: str = ...,
            header_timeout: float | None = ...,
            body_timeout: float | None = ...,
            idle_timeout: float | None = ...,
            response_timeout: float | None = ...,
            upstream_idle_timeout: float | None = ...,
            send_timeout: float | None = ...,
            retry_idempotent: bool = ...,
            next_origin_tries: int = ...,
            expect_continue: bool = ...,
            linger_timeout: float | None = ...,
            linger_pause: float | None = ...,
            linger_unread_only: bool = ...,
            upgrade: bool = ...,
            tunnel_timeout: float | None = ...,
            upgrade_protocols: Iterable[str] = ...,
            max_tunnels: int = ...,
            tunnel_close_grace: float | None = ...,
            date_header: bool = ...,
            error_pages: Mapping[int | str, _PathText]
            | Iterable[tuple[int | str, _PathText]] = ...,
            add_request_headers: Mapping[str, str] | Iterable[tuple[str, str]] = ...,
            add_response_headers: Mapping[str, str] | Iterable[tuple[str, str]] = ...,
            add_response_headers_always: bool = ...,
            loop: str = ...,
            io: str = ...,
            splice: bool = ...,
            workers: int = ...,
            reuse_port: bool = ...,
            backlog: int = ...,
            max_connections: int | None = ...,
            drain_timeout: float = ...,
            connect_timeout: float = ...,
            reconnect_min: float = ...,
            reconnect_max: float = ...,
            stats_interval: float = ...,
            admin: Address | str | None = ...,
            tls_cert: _PathText | None = ...,
            tls_key: _PathText | None = ...,
            user: str | int | None = ...,
            group: str | int | None = ...,
            tls_ocsp: _PathText | None = ...,
            certificates: Iterable[Certificate | Mapping[str, Any]] = ...,
            tls_min_version: str = ...,
            http2: bool = ...,
            tls_ciphers: str | None = ...,
            tls_shared_tickets: bool = ...,
            tls_ktls: bool = ...,
            log_level: str = ...,
            log_file: _PathText | None = ...,
            access_log: _PathText | None = ...,
            access_log_format: str = ...,
            access_log_fields: Iterable[str] = ...,
            access_log_backlog: int | str = ...,
            health_check: str | None = ...,
            health_interval: float = ...,
            health_timeout: float = ...,
            health_fails: int = ...,
            health_passes: int = ...,
        ) -> None: ...

    def __post_init__(self) -> None:
        # Each field in turn: the forms code writes naturally ("host:port"
        # strings, lists, str paths, "8M", 0 for off) made into the field's
        # type and checked; then the fields that belong together.
        for name, described in SETTINGS.items():
            object.__setattr__(self, name, described.kind.check(described.key, getattr(self, name)))
        _validate(self)

    @property
    def effective_pool_max(self) -> int:
        """The most connections per origin: `pool_max`, or 16 times `pool`."""
        return self.pool_max if self.pool_max is not None else 16 * self.pool

    @property
    def effective_scheme(self) -> str:
        if self.scheme is not None:
            return self.scheme
        return "https" if self.tls_cert is not None else "http"

    def check(self) -> Config:
        """Raises ConfigError (a line per problem) unless a proxy can run with
        these settings: at least one origin and one listener, and the TLS files.
        Every field on its own was checked when the Config was made."""
        problems = []
        if not self.upstreams:
            problems.append("no upstream given: use --upstream HOST:PORT (or --demo)")
        if not self.listen:
            problems.append("no listener given: use --listen HOST:PORT")
        for name in (
            "tls_cert",
            "tls_key",
            "tls_ocsp",
            "upstream_ca",
            "upstream_cert",
            "upstream_key",
        ):
            path = getattr(self, name)
            if path is not None and not pathlib.Path(path).is_file():
                problems.append(f"{name.replace('_', '-')} {path}: no such file")
        for number, certificate in enumerate(self.certificates, 1):
            for path in dataclasses.astuple(certificate):
                if path is not None and not path.is_file():
                    problems.append(f"certificate {number}: {path}: no such file")
        if problems:
            raise ConfigError(*problems)
        error_page_bodies(self)
        return self


def _address(value: object, what: str) -> Address:
    """An Address from HOST:PORT text, or an Address checked as if it were written so."""
    if isinstance(value, Address):
        if not isinstance(value.host, str) or not _whole(value.port):
            raise ConfigError(f"{what}: expected a host and a port number, got {value!r}")
        checked = parse_address(value.written, what=what)
        if checked != value:
            raise ConfigError(f"{what}: {value!r} is not a HOST:PORT address")
        return value
    if isinstance(value, str):
        return parse_address(value, what=what)
    raise ConfigError(f"{what}: expected a HOST:PORT string, got {type(value).__name__}")


def reached_over_tls(config: Config, address: Address) -> bool:
    """Whether the origin at `address` is reached over TLS: every origin
    with --upstream-tls, else those written https://."""
    return config.upstream_tls or address.tls


def any_origin_tls(config: Config) -> bool:
    """Whether some origin is reached over TLS."""
    return config.upstream_tls or any(address.tls for address in config.upstreams)


def _validate(config: Config) -> None:
    """Checks what a field's kind does not: the addresses as origins and
    listeners, and the fields that belong together. Raises ConfigError with
    a line for every problem found."""
    problems = [
        f"{address}: write the host in ASCII (IDNA) form"
        for address in (*config.upstreams, *config.listen)
        if not address.host.isascii()
    ]
    problems += [
        f"upstream {address}: proxy-protocol is an option of listeners"
        for address in config.upstreams
        if address.proxy_protocol
    ]
    problems += [
        f"listener {address.authority}: https:// is for upstreams "
        "(a TLS listener takes --tls-cert and --tls-key)"
        for address in (*config.listen, *([config.admin] if config.admin else []))
        if address.tls
    ]
    if config.header_timeout is None and any(a.proxy_protocol for a in config.listen):
        problems.append("a proxy-protocol listener needs --header-timeout (the header's time-out)")
    if config.admin is not None and config.admin.proxy_protocol:
        problems.append("admin: proxy-protocol is an option of client listeners")
    problems += [
        f"upstream {address}: h2c is an option of listeners"
        for address in config.upstreams
        if address.h2c
    ]
    if config.admin is not None and config.admin.h2c:
        problems.append("admin: h2c is an option of client listeners")
    if (
        config.http2
        and config.tls_cert is not None
        and any(a.proxy_protocol for a in config.listen)
    ):
        problems.append("--http2 cannot serve proxy-protocol listeners yet")
    if config.tls_cert is not None and any(a.h2c for a in config.listen):
        problems.append("h2c listeners are cleartext: with --tls-cert, offer HTTP/2 with --http2")
    problems += [
        f"upstream {address}: port 0 cannot be connected to"
        for address in config.upstreams
        if address.port == 0
    ]
    if len({address.endpoint for address in config.upstreams}) != len(config.upstreams):
        problems.append("the same upstream is given twice")
    if config.pool_max is not None and config.pool_max < config.pool:
        problems.append("pool_max must not be below pool")
    if config.eject_cap < config.eject_seconds:
        problems.append("eject_cap must not be below eject_seconds")
    if config.reconnect_max < config.reconnect_min:
        problems.append("reconnect_max must not be below reconnect_min")
    if (config.tls_cert is None) != (config.tls_key is None):
        problems.append("TLS needs both --tls-cert and --tls-key")
    if (config.upstream_cert is None) != (config.upstream_key is None):
        problems.append("a client certificate needs both --upstream-cert and --upstream-key")
    for name in ("upstream_ca", "upstream_server_name", "upstream_cert"):
        if getattr(config, name) is not None and not any_origin_tls(config):
            problems.append(f"{name} needs upstream_tls or an https:// upstream")
    for address, _ in config.weights:
        if address.endpoint not in {upstream.endpoint for upstream in config.upstreams}:
            problems.append(f"weight: {address} is not in the upstream list")
    if config.hash_key is not None and config.policy != "hash":
        problems.append("hash_key needs policy hash")
    if config.tls_ocsp is not None and config.tls_cert is None:
        problems.append("tls_ocsp needs tls_cert and tls_key")
    if config.certificates and config.tls_cert is None:
        problems.append("[[certificate]] needs tls_cert and tls_key: the default certificate")
    if config.request_id:
        # The proxy writes the id's field itself; an added one would make two.
        id_name = config.request_id_header.lower()
        added = [("add_response_headers", config.add_response_headers)] + [
            (
                f"{_route_label(number, str(route.name))}: add_response_headers",
                route.add_response_headers,
            )
            for number, route in enumerate(config.routes, 1)
        ]
        problems += [
            f"{where}: {name} is the request id's field (--request-id-header), "
            "which the proxy writes itself"
            for where, fields in added
            for name, _ in fields
            if name.lower() == id_name
        ]
    problems += route_problems(config.routes, config.upstreams)
    if problems:
        raise ConfigError(*problems)


def _described(field: dataclasses.Field[Any]) -> Setting:
    described: Setting = field.metadata["setting"]
    return dataclasses.replace(
        described,
        name=field.name,
        default=field.default,
        flag=described.flag or "--" + field.name.replace("_", "-"),
        table=field.name if described.table is True else described.table or "",
    )


SETTINGS: dict[str, Setting] = {
    field.name: _described(field) for field in dataclasses.fields(Config)
}
"""Every field of `Config` by name, with how it is written and described."""


def table_arguments(config: Config) -> dict[str, Any]:
    """The `UpstreamTable` keyword arguments of `config`: all but the two the
    server supplies at run time, `on_lost` and `loop`."""
    arguments: dict[str, Any] = {
        "entries": [address.authority.encode("ascii") for address in config.upstreams],
        "via": config.via.encode("ascii"),
        "scheme": config.effective_scheme.encode("ascii"),
    }
    for name, described in SETTINGS.items():
        if described.table:
            arguments[str(described.table)] = getattr(config, name)
    # Without a count the queues are bounded by waiting_memory alone.
    arguments["max_waiting"] = config.max_waiting or sys.maxsize
    # Networks go to the table as bytes; none is the table's own default.
    arguments["trusted_proxies"] = [n.encode("ascii") for n in config.trusted_proxies] or None
    if config.request_id:
        arguments["request_id_header"] = config.request_id_header.encode("ascii")
    if config.linger_timeout is None:
        arguments["linger_pause"] = None  # the pause only bounds a lingering close
    weights = {address.endpoint: weight for address, weight in config.weights}
    if weights:  # left out unweighted: every entry weighs 1
        arguments["weights"] = [weights.get(address.endpoint, 1) for address in config.upstreams]
    if config.routes:  # left out without routes: a table that cannot route still serves
        arguments["routes"] = route_arguments(config)
    if config.add_request_headers:
        arguments["add_request_headers"] = _field_bytes(config.add_request_headers)
    if config.add_response_headers:
        arguments["add_response_headers"] = _field_bytes(config.add_response_headers)
    if config.error_pages:  # read now: a reload reads them again
        arguments["error_pages"] = error_page_bodies(config)
    return arguments


def _field_bytes(pairs: Iterable[tuple[str, str]]) -> list[tuple[bytes, bytes]]:
    return [(name.encode("ascii"), value.encode("ascii")) for name, value in pairs]


def route_arguments(config: Config) -> list[dict[str, Any]]:
    """The routes of `config` as the table takes them: bytes, and each upstream
    as its index in the entries (an upstream of several routes is one entry)."""
    index = {address.endpoint: number for number, address in enumerate(config.upstreams)}

    def ascii(text: str | None) -> bytes | None:
        return None if text is None else text.encode("ascii")

    return [
        {
            "name": str(route.name).encode("ascii"),
            "host": ascii(route.host),
            "path": ascii(route.path),
            "entries": [index[address.endpoint] for address in route.upstreams],
            "preserve_host": route.preserve_host,
            "upgrade": route.upgrade,
            "add_request_headers": [
                (name.encode("ascii"), value.encode("ascii"))
                for name, value in route.add_request_headers
            ],
            "remove_request_headers": [
                name.encode("ascii") for name in route.remove_request_headers
            ],
            "remove_response_headers": [
                name.encode("ascii") for name in route.remove_response_headers
            ],
            "add_response_headers": _field_bytes(route.add_response_headers),
        }
        for route in config.routes
    ]
