"""The test rigs, one of each kind, and the bytes the tests share.

- `rig.loopback`: a real proxy on loopback sockets in one event loop (asyncio,
  uvloop, either with the reactor's sockets, or the driven loop): a recording
  origin answering with scripted bytes, the native proxy in front of it, raw
  clients, and the run helpers; the loop kinds (LOOPS, ONE_LOOP, DRIVEN) a
  module names in its LOOP_KINDS.
- `rig.driven`: the native objects driven by hand with exact byte sequences,
  through stand-in transports and a stand-in loop (whose clock the test
  moves: a table's `clock=loop.time`).
- `rig.clock`: the driven loop, an asyncio loop on a virtual clock that
  jumps to its next timer when nothing is ready, so time-outs are not
  waited for; the loopback Proxy gives its table that clock.
- `rig.processes`: pellix-edge, origins and peers as separate processes.
- `rig.framing`: where an HTTP/1.1 response ends, so clients read responses
  by their framing instead of waiting for a close.
- `rig.exchange`: the requests, forwarded heads and error answers of the
  whole-exchange tests, and the strict proxy they run on.
- `rig.upgrade`: the bytes of an upgrade on both sides.
- `rig.h2_client`: HTTP/2 clients over TLS (ALPN h2) or h2c with prior
  knowledge: requests read by their framing, and a raw-frame writer for
  abuse (RST_STREAM bursts, CONTINUATION floods, SETTINGS and PING floods).
"""
