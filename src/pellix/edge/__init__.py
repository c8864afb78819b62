"""pellix.edge: the reverse proxy around the native data path.

Run it with the `pellix-edge` command (or `python -m pellix.edge`), or embed
it in an asyncio program::

    from pellix.edge import Config, EdgeServer

    config = Config(upstreams=("127.0.0.1:8000",), listen=("127.0.0.1:8080",))
    async with EdgeServer(config) as server:
        ...                        # the proxy serves while this block runs
        server.request_shutdown()
        await server.serve_forever()  # drains, then closes

`serve(config)` runs a server on its own event loop with signal handling
and returns the exit status.
"""

from pellix.edge.cli import main
from pellix.edge.config import Address, Config, ConfigError, Route, parse_address
from pellix.edge.server import EdgeServer, serve, serve_async

__all__ = [
    "Address",
    "Config",
    "ConfigError",
    "EdgeServer",
    "Route",
    "main",
    "parse_address",
    "serve",
    "serve_async",
]
