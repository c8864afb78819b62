"""rig.loopback, re-exported for the test modules that import it by this name."""

from rig.loopback import *  # noqa: F403
from rig.loopback import (  # noqa: F401
    AUTHORITY, CLOSE, OK_RESPONSE, RESET, SCHEME, TIMEOUT, VIA, Action, Client, Forwarded, Origin,
    Proxy, Reply, Response, abort_with_reset, error_bytes, new_h11_server, reply_ok, run,
    take_response, wait_for,
)
