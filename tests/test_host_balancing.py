"""Balancing in the host configuration: --weight, --hash-key and the policy
names, from flags and from a file, their checks, the arguments the table
gets; and the host's default policy sharing two real origins."""

from __future__ import annotations

import asyncio
import http.client
import json
import re

import pytest

from pellix._native._edge import UpstreamTable
from pellix.edge.cli import UsageError
from pellix.edge.config import Address, Config, ConfigError, table_arguments
from rig.cli_config import parsed_config
from rig.processes import free_port, request, start_edge, start_origin

A, B, C = "127.0.0.1:8001", "127.0.0.1:8002", "127.0.0.1:8003"
UPSTREAMS = ("--upstream", A, "--upstream", B, "--upstream", C)


def test_flags_to_table_arguments():
    config = parsed_config([*UPSTREAMS, "--weight", f"{B}=3", "--policy", "hash"])
    assert config.weights == ((Address("127.0.0.1", 8002), 3),)
    arguments = table_arguments(config)
    assert arguments["weights"] == [1, 3, 1]
    assert (arguments["policy"], arguments["hash_key"]) == ("hash", None)
    config = parsed_config([*UPSTREAMS, "--policy", "hash", "--hash-key", "cookie:Session"])
    assert table_arguments(config)["hash_key"] == "cookie:Session"
    # Unweighted, the table is not told of weights; its default policy is not the host's.
    arguments = table_arguments(parsed_config([*UPSTREAMS]))
    assert "weights" not in arguments and arguments["policy"] == "spread"
    loop = asyncio.new_event_loop()
    try:
        UpstreamTable(**arguments, loop=loop).close()
        arguments.update(policy="hash", weights=[1, 3, 1], hash_key="header:x-user")
        UpstreamTable(**arguments, loop=loop).close()
    finally:
        loop.close()


@pytest.mark.parametrize(
    "text",
    [
        f'weight = {{ "{C}" = 2, "{A}" = 5 }}\n',
        f'weights = ["{A}=5", "{C}=2"]\n',
    ],
)
def test_weights_from_the_file(tmp_path, text):
    config = parsed_config([], tmp_path, f'upstream = ["{A}", "{B}", "{C}"]\n' + text)
    assert table_arguments(config)["weights"] == [5, 1, 2]
    # A flag given replaces the file's list, as for every repeated flag.
    config = parsed_config(
        ["--weight", f"{B}=4"], tmp_path, f'upstream = ["{A}", "{B}", "{C}"]\n' + text
    )
    assert table_arguments(config)["weights"] == [1, 4, 1]


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--weight", "127.0.0.1:9=2"], "weight: 127.0.0.1:9 is not in the upstream list"),
        (["--weight", f"{A}=0"], "weight of 127.0.0.1:8001 must be an integer from 1 to 1000000"),
        (["--weight", f"{A}=1000001"], "must be an integer from 1 to 1000000"),
        (["--weight", f"{A}=x"], "expected HOST:PORT=N"),
        (["--weight", A], "expected HOST:PORT=N"),
        (["--weight", f"{A}=2", "--weight", f"{A}=3"], "127.0.0.1:8001 is given twice"),
        (["--hash-key", "client"], "hash_key needs policy hash"),
        (["--policy", "hash", "--hash-key", "query:x"], "hash_key must be client, header:NAME"),
        (["--policy", "hash", "--hash-key", "header:"], "hash_key must be client, header:NAME"),
    ],
)
def test_balancing_flags_refused(argv, message):
    with pytest.raises((ConfigError, UsageError), match=re.escape(message)):
        parsed_config([*UPSTREAMS, *argv])


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"weights": {"127.0.0.1:9000": True}}, "must be an integer from 1"),
        ({"weights": "127.0.0.1:9000=2"}, "weight must map HOST:PORT addresses"),
        ({"weights": [("127.0.0.1:9000", 2, 3)]}, "weight must map HOST:PORT addresses"),
        ({"hash_key": "cookie:a=b", "policy": "hash"}, "hash_key must be client"),
    ],
)
def test_balancing_settings_refused_in_code(settings, message):
    with pytest.raises(ConfigError, match=message):
        Config(upstreams=["127.0.0.1:9000"], **settings)


def test_default_policy_shares_two_origins(tmp_path):
    # The operator's trial: two identical origins, no weights, sequential
    # requests on one keep-alive connection. Each serves half.
    ports = [free_port(), free_port()]
    origins = [start_origin(port, tmp_path, f"origin{n}") for n, port in enumerate(ports)]
    edge_port, admin_port = free_port(), free_port()
    argv = ["--listen", f"127.0.0.1:{edge_port}", "--admin", f"127.0.0.1:{admin_port}"]
    for port in ports:
        argv += ["--upstream", f"127.0.0.1:{port}"]
    edge = start_edge([*argv, "--pool", "2"], tmp_path, port=edge_port)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", edge_port, timeout=10)
        for _ in range(40):
            conn.request("GET", "/")
            response = conn.getresponse()
            response.read()
            assert response.status == 200
        conn.close()
        stats = json.loads(request(admin_port, "GET", "/stats")[2])
        served = [origin["requests"] for origin in stats["origins"]]
        assert sum(served) == 40 and all(19 <= n <= 21 for n in served), served
    finally:
        edge.stop()
        for origin in origins:
            origin.stop()
