"""pellix: a native HTTP/1.1 reverse-proxy data path for asyncio."""

__version__ = "0.1.0"
