"""The supervisor's admin listener: deadlines for whole requests, never a wait.

SumAdmin is driven here the way the supervisor drives it (poll, ready(),
expire()) with a clock the test moves; the supervisor itself is then shown
under clients that trickle their requests.
"""

from __future__ import annotations

import errno
import json
import os
import select
import signal
import socket
import sys
import threading

import pytest

from pellix.edge import sum_admin
from pellix.edge.config import Address
from pellix.edge.sum_admin import SumAdmin
from rig.processes import Process, logged_ports, request, wait_for

REQUEST = b"GET /stats HTTP/1.1\r\nhost: admin\r\n\r\n"


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


def _listener() -> socket.socket:
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    return sock


def _turn(admin: SumAdmin, wait: float = 0.0) -> int:
    """One turn of the supervisor's loop: what is ready within `wait` seconds
    is served, then the deadlines."""
    poll = select.poll()
    for fd in admin.readers():
        poll.register(fd, select.POLLIN)
    for fd in admin.writers():
        poll.register(fd, select.POLLOUT)
    events = poll.poll(int(wait * 1000))
    for fd, _ in events:
        admin.ready(fd)
    admin.expire()
    return len(events)


def _settle(admin: SumAdmin) -> None:
    """Turns until nothing is ready (loopback delivers as it is sent)."""
    for _ in range(1000):
        if not _turn(admin):
            return


def _until(admin: SumAdmin, done) -> None:  # noqa: ANN001 - a predicate
    """Turns, each waiting for readiness (a stand-in worker answers from its
    thread), until `done()`."""
    for _ in range(400):
        if done():
            return
        _turn(admin, wait=0.05)
    raise AssertionError("the admin did not get there")


def _reply_of(client: socket.socket) -> bytes:
    client.setblocking(True)
    client.settimeout(5.0)
    chunks = []
    while chunk := client.recv(65536):
        chunks.append(chunk)
    return b"".join(chunks)


def _closed_unanswered(client: socket.socket) -> bool:
    """Closed without a byte of an answer (a reset when its bytes were left unread)."""
    client.setblocking(False)
    try:
        return client.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


class _Worker(threading.Thread):
    """A worker's own admin listener answering GET /stats with `stats`
    (or, with None, accepting and never answering)."""

    def __init__(self, stats: dict | None) -> None:
        super().__init__(daemon=True)
        self.stats = stats
        self.sock = _listener()
        self.address = Address("127.0.0.1", self.sock.getsockname()[1])
        if stats is not None:
            self.start()

    def run(self) -> None:
        conn, _ = self.sock.accept()
        with conn:
            conn.settimeout(5.0)
            head = b""
            while b"\r\n\r\n" not in head:
                head += conn.recv(4096)
            body = json.dumps(self.stats).encode()
            conn.sendall(b"HTTP/1.0 200 OK\r\ncontent-type: application/json\r\n\r\n" + body)

    def close(self) -> None:
        if self.stats is not None:
            self.join(timeout=5)
        self.sock.close()


@pytest.fixture
def admin():
    listener = _listener()
    workers: list[Address] = []
    clock = Clock()
    served = SumAdmin(listener, lambda: (workers, 0), clock=clock)
    served.workers_list, served.test_clock = workers, clock  # type: ignore[attr-defined]
    served.test_clients = []  # type: ignore[attr-defined]
    yield served
    served.close()
    listener.close()
    for client in served.test_clients:
        client.close()


def _connect(admin: SumAdmin, *, settle: bool = True) -> socket.socket:
    client = socket.create_connection(admin.listener.getsockname())
    admin.test_clients.append(client)
    if settle:
        _settle(admin)
    return client


def _pieces(data: bytes, count: int) -> list[bytes]:
    size = -(-len(data) // count)
    return [data[i : i + size] for i in range(0, len(data), size)]


@pytest.mark.parametrize("count", [1, 2, len(REQUEST)], ids=["whole", "halves", "bytes"])
@pytest.mark.parametrize("late", [False, True], ids=["in-time", "late"])
def test_the_head_must_be_whole_within_a_second_of_the_accept(admin, count, late):
    clock = admin.test_clock
    client = _connect(admin)
    pieces = _pieces(REQUEST, count)
    step = 0.99 / len(pieces)  # the last piece at 0.99 s after the accept
    for piece in pieces[:-1]:
        clock.now += step
        client.sendall(piece)
        _settle(admin)
        assert not _closed_unanswered(client)
    clock.now += step + (0.02 if late else 0.0)
    client.sendall(pieces[-1])
    _settle(admin)
    if late:
        assert _closed_unanswered(client)
    else:  # no worker serves yet: an empty sum that says so
        reply = _reply_of(client)
        assert reply.startswith(b"HTTP/1.1 200 OK\r\n")
        assert json.loads(reply.partition(b"\r\n\r\n")[2])["workers_unanswered"] == 0
    assert admin.next_deadline() is None


def test_a_whole_request_is_answered_with_the_sum_over_the_workers(admin):
    workers = [
        _Worker({"pid": 11, "worker": 0, "requests": 3}),
        _Worker({"pid": 12, "worker": 1, "requests": 4}),
    ]
    admin.workers_list.extend(w.address for w in workers)
    client = _connect(admin)
    for i in range(len(REQUEST)):  # byte by byte, within the second
        client.sendall(REQUEST[i : i + 1])
        _settle(admin)
    _until(admin, lambda: admin.next_deadline() is None)
    reply = _reply_of(client)
    stats = json.loads(reply.partition(b"\r\n\r\n")[2])
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n")
    assert stats["requests"] == 7 and stats["workers_unanswered"] == 0
    assert [w["worker"] for w in stats["workers"]] == [0, 1]
    for worker in workers:
        worker.close()


def test_a_worker_that_does_not_answer_is_counted_once_the_scrape_time_is_up(admin):
    answering, silent = _Worker({"pid": 11, "worker": 0, "requests": 3}), _Worker(None)
    admin.workers_list.extend([answering.address, silent.address])
    client = _connect(admin)
    client.sendall(REQUEST)
    _until(admin, lambda: not answering.is_alive())
    _settle(admin)  # its answer taken
    assert not _closed_unanswered(client)  # still waiting for the silent one
    admin.test_clock.now += sum_admin.SCRAPE_TIMEOUT
    _settle(admin)
    stats = json.loads(_reply_of(client).partition(b"\r\n\r\n")[2])
    assert stats["requests"] == 3 and stats["workers_unanswered"] == 1
    answering.close()
    silent.close()


@pytest.mark.parametrize(
    ("head", "status"),
    [
        (b"GET /nothing HTTP/1.1\r\n\r\n", b"404"),
        (b"POST /stats HTTP/1.1\r\n\r\n", b"405"),
        (b"nonsense\r\n\r\n", b"400"),
    ],
)
def test_other_requests_are_refused_without_a_scrape(admin, head, status):
    client = _connect(admin)
    client.sendall(head)
    _settle(admin)
    assert _reply_of(client).split(b" ", 2)[1] == status


def test_a_head_beyond_the_limit_is_closed(admin):
    client = _connect(admin)
    client.sendall(b"GET /stats HTTP/1.1\r\nx: " + b"a" * 9000)
    _settle(admin)
    assert _closed_unanswered(client)


def test_an_answer_not_taken_is_cut_off_after_the_send_time(admin, monkeypatch):
    # An answer larger than the socket buffers, to a client that never reads.
    big = {"pid": 11, "worker": 0, "blob": "x" * 8_000_000}
    worker = _Worker(big)
    admin.workers_list.append(worker.address)
    client = _connect(admin)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.sendall(REQUEST)
    # The worker's stats all taken, the answer waits for the client.
    _until(admin, lambda: not worker.is_alive() and admin.writers())
    _settle(admin)
    assert len(admin.writers()) == 1
    admin.test_clock.now += sum_admin.SEND_TIMEOUT
    _settle(admin)
    assert admin.next_deadline() is None and not admin.writers()
    worker.close()


def test_connections_beyond_the_most_wait_in_the_queue(admin):
    clients = [_connect(admin) for _ in range(sum_admin.MOST)]
    assert admin.listener.fileno() not in admin.readers()
    late = _connect(admin, settle=False)
    admin.test_clock.now += sum_admin.REQUEST_TIMEOUT  # the first ones time out
    _settle(admin)
    late.sendall(b"GET /nothing HTTP/1.1\r\n\r\n")
    _settle(admin)
    assert _reply_of(late).split(b" ", 2)[1] == b"404"
    for client in clients:
        assert _closed_unanswered(client)


class _FullListener:
    """A listening socket whose accept() finds no descriptor left while `full`."""

    def __init__(self) -> None:
        self.sock = _listener()
        self.full = True

    def __getattr__(self, name: str):  # noqa: ANN204
        return getattr(self.sock, name)

    def accept(self):  # noqa: ANN201
        if self.full:
            raise OSError(errno.EMFILE, "Too many open files")
        return self.sock.accept()


def test_out_of_descriptors_pauses_accepting_instead_of_spinning():
    clock = Clock()
    listener = _FullListener()
    admin = SumAdmin(listener, lambda: ([], 0), clock=clock)  # type: ignore[arg-type]
    client = socket.create_connection(listener.getsockname())
    try:
        assert _turn(admin, wait=5.0) == 1  # the failed accept
        assert listener.fileno() not in admin.readers()
        assert admin.next_deadline() == clock.now + sum_admin.ACCEPT_PAUSE
        listener.full = False
        clock.now += sum_admin.ACCEPT_PAUSE
        _settle(admin)
        client.sendall(b"GET /nothing HTTP/1.1\r\n\r\n")
        _settle(admin)
        assert _reply_of(client).split(b" ", 2)[1] == b"404"
    finally:
        client.close()
        admin.close()
        listener.sock.close()


# ---- the supervisor under trickling admin clients ----------------------------------


class _Trickler(threading.Thread):
    """Admin clients one after the other, each sending one byte of its
    request every `pause` seconds, until stopped."""

    def __init__(self, port: int, pause: float = 0.5) -> None:
        super().__init__(daemon=True)
        self.port, self.pause = port, pause
        self.stopped = threading.Event()
        self.cut_off = 0  # connections the supervisor closed on it

    def run(self) -> None:
        while not self.stopped.is_set():
            try:
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            except OSError:  # the supervisor stopped
                self.stopped.wait(0.05)
                continue
            with sock:
                for i in range(len(REQUEST)):
                    try:
                        sock.sendall(REQUEST[i : i + 1])
                    except OSError:
                        break
                    if self.stopped.wait(self.pause):
                        return
                    if select.select([sock], [], [], 0)[0]:
                        break  # closed on it, unanswered
            self.cut_off += 1


def test_trickling_admin_clients_hold_up_no_restart_and_no_signal(origin, tmp_path):
    edge = Process(
        [
            *_edge_command(),
            "--upstream",
            f"127.0.0.1:{origin}",
            "--listen",
            "127.0.0.1:0",
            "--pool",
            "1",
            "--workers",
            "2",
            "--admin",
            "0",
        ],
        tmp_path / "edge.log",
    )
    started = r"worker 0 started, pid (\d+)"
    summed = r"sum over the workers\) at http://127\.0\.0\.1:(\d+)/metrics"
    tricklers: list[_Trickler] = []
    try:
        admin_port = wait_for(lambda: logged_ports(edge, summed), what="the admin")[0]
        wait_for(lambda: edge.output().count("listening on") == 2, what="both workers")
        tricklers = [_Trickler(admin_port) for _ in range(4)]
        for trickler in tricklers:
            trickler.start()
        wait_for(lambda: all(t.cut_off for t in tricklers), what="tricklers cut off")
        # The admin still answers whole requests meanwhile.
        assert json.loads(request(admin_port, "GET", "/stats")[2])["workers_unanswered"] == 0

        first = logged_ports(edge, started)[0]
        os.kill(first, signal.SIGKILL)
        wait_for(
            lambda: len(logged_ports(edge, started)) == 2, timeout=3, what="worker 0 restarted"
        )
        edge.signal(signal.SIGHUP)
        wait_for(
            lambda: "SIGHUP: started without --config" in edge.output(),
            timeout=3,
            what="SIGHUP acted on",
        )
        edge.signal(signal.SIGTERM)
        assert edge.wait(timeout=10) == 0
    finally:
        for trickler in tricklers:
            trickler.stopped.set()
        for trickler in tricklers:
            trickler.join(timeout=5)
        edge.stop()


def _edge_command() -> list[str]:
    return [sys.executable, "-m", "pellix.edge"]
