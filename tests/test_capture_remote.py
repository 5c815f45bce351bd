"""bitframe_capture.dask over the network: an archive served by an HTTP
server with range requests and by an S3-compatible server, both on
127.0.0.1 and started here, read by a cluster of two worker processes and
checked against unpack_columns of the local files."""

import importlib.util
import os
import re
import shutil

import pytest

pytest.importorskip("dask.dataframe")
pd = pytest.importorskip("pandas")
distributed = pytest.importorskip("dask.distributed")
fsspec = pytest.importorskip("fsspec")
pytest.importorskip("s3fs")
pytest.importorskip("aiohttp")
pytest.importorskip("moto.server")

import dask  # noqa: E402

import bitframe_capture.dask as bcd  # noqa: E402
from bitframe_capture import unpack_columns  # noqa: E402
from capture_archives import (HK_BYTES, HOUSEKEEPING, MIXED, RECIPES, check, expected, liar,  # noqa: E402
                              rewrite, write_archive)
from loopback_servers import closed_port, http_server, s3_server  # noqa: E402

BUCKET = "archive"
TOKEN = "Bearer open-sesame"
DOCS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs")


class Served:
    """The archive's folder, and where the servers offer it."""

    def __init__(self, root, fixed, mixed, http, s3_options, log, s3):
        self.root, self.fixed, self.mixed = root, fixed, mixed
        self.http, self.s3_options, self.log, self.s3 = http, s3_options, log, s3

    def url(self, protocol, name):
        return f"{self.http}/{name}" if protocol == "http" else f"s3://{BUCKET}/2026/{name}"

    def options(self, protocol):
        return {} if protocol == "http" else self.s3_options

    def put(self, name, data):
        """A file under `name` on both servers."""
        (self.root / name).write_bytes(data)
        self.s3.pipe(f"{BUCKET}/2026/{name}", data)


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("served")
    fixed, mixed = write_archive(root)
    (root / "bad").mkdir()
    (root / "bad" / "truncated.bin").write_bytes(fixed[0].read_bytes()[:-3])
    (root / "bad" / "liar.bin").write_bytes(liar(mixed[0].read_bytes(), 900, 60000)[0])
    for folder in ("private", "whole"):
        (root / folder).mkdir()
        shutil.copy(fixed[0], root / folder / "hk0.bin")
    log = []
    with http_server(root, token=TOKEN, log=log) as http, s3_server() as endpoint:
        options = {"endpoint_url": endpoint, "key": "testing", "secret": "testing"}
        s3 = fsspec.filesystem("s3", skip_instance_cache=True, **options)
        s3.mkdir(BUCKET)
        s3.mkdir("mission-archive", acl="public-read")  # for the docs' examples
        for path in sorted(root.rglob("*.bin")):
            s3.pipe(f"{BUCKET}/2026/{path.relative_to(root)}", path.read_bytes())
        yield Served(root, fixed, mixed, http, options, log, s3)


@pytest.fixture(scope="module")
def client(served):
    # The workers find the S3 server where the docs' examples name no endpoint.
    env = {"AWS_ENDPOINT_URL": served.s3_options["endpoint_url"]}
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40, env=env) as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.mark.parametrize("protocol", ["http", "s3"])
@pytest.mark.parametrize("kind", ["fixed", "mixed"])
def test_an_archive_over_http_and_s3_reads_as_its_local_files(served, client, protocol, kind):
    if kind == "fixed":
        files, pattern, recipe, framing = served.fixed, "hk*.bin", HOUSEKEEPING, {"packet_bytes": HK_BYTES}
    else:
        files, pattern, recipe, framing = served.mixed, "mixed*.bin", RECIPES, {**MIXED, "key": 0x1A5}
    # Small partitions: several per file, and a walk of each mixed file in
    # reads of 4000 bytes.
    frame = bcd.read_columns(served.url(protocol, pattern), recipe, blocksize=4000,
                             storage_options=served.options(protocol), **framing)
    assert frame.npartitions == sum(-(-f.stat().st_size // 4000) for f in files)
    got = check(frame, expected(files, recipe, **framing))
    assert list(got["file"].unique()) == [served.url(protocol, f.name) for f in files]


def test_every_read_is_a_bounded_range_never_the_whole_file_nor_a_packet_at_a_time(served):
    path = served.mixed[0]
    size = path.stat().st_size
    served.log.clear()
    frame = bcd.read_columns(served.url("http", path.name), RECIPES, key=0x2B0, blocksize=4000, **MIXED)
    check(frame, expected([path], RECIPES, key=0x2B0, **MIXED), scheduler="sync")
    gets = [wanted for method, _, wanted in served.log if method == "GET"]
    assert None not in gets
    spans = [(int(a), int(b) + 1) for a, b in (re.fullmatch(r"bytes=(\d+)-(\d+)", g).groups() for g in gets)]
    # The walk reads 4000 bytes at a time (less what it carries over), and
    # each partition about 4000 bytes of whole packets.
    assert max(end - begin for begin, end in spans) <= 4000 + 28
    walk, partitions = spans[:len(spans) - frame.npartitions], spans[len(spans) - frame.npartitions:]
    assert sorted(walk) == walk and walk[0][0] == 0 and walk[-1][1] == size
    assert all(b[0] == a[1] for a, b in zip(walk, walk[1:]))  # nothing read twice
    assert sum(e - b for b, e in partitions) == size
    assert len(gets) < 3 * frame.npartitions  # about 2 requests a partition, for 1400 packets


def planning_error_cases():
    closed = f"127.0.0.1:{closed_port()}"
    fast = {"config_kwargs": {"retries": {"max_attempts": 1}}}
    return [
        pytest.param(lambda s: (f"http://{closed}/hk0.bin", {}), ConnectionError, id="http unreachable"),
        pytest.param(lambda s: (f"{s.http}/nothing.bin", {}), FileNotFoundError, id="http missing"),
        pytest.param(lambda s: (f"{s.http}/private/hk0.bin", {}), PermissionError, id="http 403"),
        pytest.param(lambda s: (f"{s.http}/private/hk0.bin", {"headers": {"Authorization": "Bearer wrong"}}),
                     PermissionError, id="http wrong token"),
        pytest.param(lambda s: (f"s3://{BUCKET}/2026/nothing.bin", s.s3_options), FileNotFoundError,
                     id="s3 missing object"),
        pytest.param(lambda s: ("s3://no-such-bucket/hk0.bin", s.s3_options), FileNotFoundError,
                     id="s3 missing bucket"),
        pytest.param(lambda s: (f"s3://{BUCKET}/2026/hk0.bin", {"endpoint_url": s.s3_options["endpoint_url"],
                                                                "anon": True}), PermissionError,
                     id="s3 403 without credentials"),
        pytest.param(lambda s: (f"s3://{BUCKET}/2026/hk0.bin", {**s.s3_options, **fast,
                                                                "endpoint_url": f"http://{closed}"}),
                     ConnectionError, id="s3 unreachable"),
    ]


@pytest.mark.parametrize("where, error", planning_error_cases())
def test_a_url_that_cannot_be_listed_fails_on_the_client_naming_it(served, where, error):
    url, options = where(served)
    with pytest.raises(error) as raised:
        bcd.read_columns(url, HOUSEKEEPING, packet_bytes=HK_BYTES, storage_options=options)
    assert str(raised.value).startswith(f"{url}: ")


def test_a_url_with_a_token_reads(served):
    url = served.url("http", "private/hk0.bin")
    frame = bcd.read_columns(url, HOUSEKEEPING, packet_bytes=HK_BYTES, storage_options={"headers": {
        "Authorization": TOKEN}})
    check(frame, expected([served.fixed[0]], HOUSEKEEPING, packet_bytes=HK_BYTES), scheduler="sync")


@pytest.mark.parametrize("protocol", ["http", "s3"])
@pytest.mark.parametrize("name, recipe, framing, key", [
    # Its last packet cut short.
    pytest.param("truncated.bin", HOUSEKEEPING, {"packet_bytes": HK_BYTES}, None, id="truncated"),
    # A length field that runs past the end, met after a walk of many reads.
    pytest.param("liar.bin", RECIPES, MIXED, 0x1A5, id="lying length"),
])
def test_a_bad_object_fails_on_the_worker_as_unpack_columns_does_naming_it(served, client, protocol, name, recipe,
                                                                           framing, key):
    with pytest.raises(ValueError) as want:
        unpack_columns((served.root / "bad" / name).read_bytes(), recipe, **framing)
    url = served.url(protocol, f"bad/{name}")
    frame = bcd.read_columns([served.url(protocol, "hk1.bin"), url], recipe, key=key, blocksize=3000,
                             storage_options=served.options(protocol), **framing)
    with pytest.raises(ValueError) as got:
        frame.compute()
    # Byte offsets from the file's start, as for the whole file; the packets
    # framed before a failure are those of the read that found it.
    head = "; the last packets framed before it"
    assert str(got.value).split(head)[0] == str(want.value).split(head)[0]
    assert any(note.startswith(f"in {url}, bytes ") for note in got.value.__notes__)


def test_a_server_that_ignores_ranges_is_refused(served):
    url = served.url("http", "whole/hk0.bin")
    frame = bcd.read_columns(url, HOUSEKEEPING, packet_bytes=HK_BYTES, blocksize=5000)
    with pytest.raises(OSError, match=rf"^{re.escape(url)}: asked for bytes \d+ to \d+, received {1000 * HK_BYTES} "
                                      r"bytes \(the server does not serve byte ranges\)"):
        frame.compute(scheduler="sync")


@pytest.mark.parametrize("change", ["same size", "shorter", "longer"])
@pytest.mark.parametrize("protocol", ["http", "s3"])
def test_an_object_changed_after_planning_raises_naming_it(served, client, protocol, change):
    name = f"changing-{protocol}-{change.replace(' ', '-')}.bin"
    served.put(name, served.mixed[1].read_bytes())
    url = served.url(protocol, name)
    frame = bcd.read_columns(url, RECIPES, key=0x1A5, blocksize=5000, storage_options=served.options(protocol),
                             **MIXED)
    rewrite(served.root / name, change)
    served.s3.pipe(f"{BUCKET}/2026/{name}", (served.root / name).read_bytes())
    with pytest.raises(bcd.ChangedError, match=f"^{re.escape(url)} changed after the dataframe was planned"):
        frame.compute()


def test_a_protocol_without_its_package_names_the_extra():
    if importlib.util.find_spec("gcsfs") is not None:
        pytest.skip("gcsfs is installed")
    with pytest.raises(ImportError, match=r"^reading gs://bucket/x\.bin needs fsspec.*\[remote\]"):
        bcd.read_columns("gs://bucket/x.bin", HOUSEKEEPING, packet_bytes=HK_BYTES)


def test_the_parallel_page_runs(served, client, tmp_path, monkeypatch, capsys):
    """docs/parallel.md's code blocks, in order, in one namespace: the archive
    the first one makes is put in the S3 server's public bucket and the HTTP
    server's folder 2026 (for archive.example.org) before a block reads them."""
    with open(os.path.join(DOCS, "parallel.md")) as f:
        blocks = [b for b in re.findall(r"```python\n(.*?)```", f.read(), re.S) if not b.startswith(">>>")]
    assert len(blocks) == 4
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("AWS_ENDPOINT_URL", served.s3_options["endpoint_url"])
    monkeypatch.setenv("ARCHIVE_KEY_ID", "testing")
    monkeypatch.setenv("ARCHIVE_SECRET", "testing")
    namespace = {"__name__": "parallel_md"}
    with dask.config.set({"scheduler-address": client.scheduler.address}):
        for block in blocks:
            if "s3://" in block:
                for day in sorted((tmp_path / "archive").glob("*.bin")):
                    served.s3.pipe(f"mission-archive/2026/{day.name}", day.read_bytes())
                    (served.root / "2026").mkdir(exist_ok=True)
                    shutil.copy(day, served.root / "2026" / day.name)
            exec(compile(block.replace("https://archive.example.org", served.http), "docs/parallel.md", "exec"),
                 namespace)
    out = capsys.readouterr().out
    assert "NOM" in out and "SAF" in out and "8000" in out
    assert f"{served.http}/2026/day1.bin" in out
    assert namespace["summary"]["packets"].sum() == 8000
