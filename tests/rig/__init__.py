"""The test rigs, one of each kind.

- `rig.loopback`: a real proxy on loopback sockets in one event loop (asyncio
  or uvloop): a recording origin answering with scripted bytes, the native
  proxy in front of it, raw clients, and the run helpers.
- `rig.driven`: the native objects driven by hand with exact byte sequences,
  through stand-in transports and a stand-in loop.
- `rig.processes`: pellix-edge, origins and peers as separate processes.
"""
