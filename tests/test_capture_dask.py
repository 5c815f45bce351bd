"""bitframe_capture.dask: files of packets as one Dask dataframe, checked
against unpack_columns of the same files joined end to end."""

import numpy as np
import pytest

dd = pytest.importorskip("dask.dataframe")
pd = pytest.importorskip("pandas")
distributed = pytest.importorskip("dask.distributed")

import bitframe_capture.dask as bcd  # noqa: E402
from bitframe_capture import pack_columns, unpack_columns  # noqa: E402
from recipes import item  # noqa: E402

# A CCSDS primary header (APID at bit 5, packet length at bit 32) and a body.
HEADER = [item("version", "unsigned", 3), item("apid", "unsigned", 11, offset_bits=5),
          item("sequence", "unsigned", 14, offset_bits=18), item("length", "unsigned", 16, offset_bits=32)]
LENGTH_FIELD = {"encoding": "unsigned", "bits": 16, "byte_order": "big", "reverse_bits": False, "offset_bits": 32}
KEY_FIELD = {"encoding": "unsigned", "bits": 11, "byte_order": "big", "reverse_bits": False, "offset_bits": 5}
HOUSEKEEPING = HEADER + [item("time", "unsigned", 32, offset_bits=48), item("temperature", "twos_complement", 12),
                         item("mode", "us_ascii", 24), item("current", "ieee754_f32", 32, byte_order="little")]
SCIENCE = HEADER + [item("time", "unsigned", 32, offset_bits=48),
                    *[item(f"s{i}", "twos_complement", 24) for i in range(6)]]


def packet_size(recipe):
    running = end = 0
    for it in recipe:
        running = it.get("offset_bits", running) + it["bits"]
        end = max(end, running)
    return (end + 7) // 8


def as_pack_recipe(recipe):
    return [{**it, "encoding": "ieee754"} if it["encoding"] == "ieee754_f32" else dict(it) for it in recipe]


def packets(recipe, apid, n, rng, first_time=0):
    size = packet_size(recipe)
    columns = {"version": np.zeros(n, np.int64), "apid": np.full(n, apid), "sequence": np.arange(n) % 16384,
               "length": np.full(n, size - 7), "time": first_time + np.arange(n)}
    for it in recipe:
        if it["name"] in columns:
            continue
        if it["encoding"] == "us_ascii":
            columns[it["name"]] = rng.choice(["SAF", "NOM", "DIA"], n).tolist()
        elif it["encoding"] == "ieee754_f32":
            columns[it["name"]] = rng.normal(size=n).astype(np.float32).astype(float)
        else:
            columns[it["name"]] = rng.integers(-2000, 2000, n)
    return pack_columns(as_pack_recipe(recipe), columns), size


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Three files of fixed-size housekeeping packets, and two of mixed APIDs."""
    rng = np.random.default_rng(7)
    root = tmp_path_factory.mktemp("captures")
    fixed = []
    for i, n in enumerate([1000, 1, 2500]):
        data, size = packets(HOUSEKEEPING, 0x1A5, n, rng, first_time=10_000 * i)
        path = root / f"hk{i}.bin"
        path.write_bytes(data)
        fixed.append(path)
    mixed = []
    for i in range(2):
        hk, _ = packets(HOUSEKEEPING, 0x1A5, 700, rng)
        sci, _ = packets(SCIENCE, 0x2B0, 500, rng)
        # Interleaved in runs, so that partitions hold both kinds.
        hk_size, sci_size = len(hk) // 700, len(sci) // 500
        parts = []
        for j in range(0, 500, 50):
            parts.append(hk[j * hk_size:(j + 70) * hk_size])
            parts.append(sci[j * sci_size:(j + 50) * sci_size])
        path = root / f"mixed{i}.bin"
        path.write_bytes(b"".join(parts) + hk[500 * hk_size:])
        mixed.append(path)
    return root, fixed, mixed


def expected(paths, recipe, **framing):
    key = framing.pop("key", None)
    frames = []
    for path in paths:
        columns = unpack_columns(path.read_bytes(), recipe, **framing)
        frames.append(pd.DataFrame(columns[key] if key is not None else columns))
    return pd.concat(frames, ignore_index=True)


def check(frame, want):
    got = frame.compute().reset_index(drop=True)
    assert list(got.columns) == list(want.columns) + ["file", "offset"]
    pd.testing.assert_frame_equal(got[list(want.columns)], want, check_dtype=False)
    for name in want.columns:
        if want[name].dtype != object:
            assert got[name].dtype == want[name].dtype, name
        else:  # text: pandas' Arrow-backed strings
            assert isinstance(got[name].dtype, pd.StringDtype) and got[name].dtype.storage == "pyarrow", name
    return got


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as c:
        yield c


def test_fixed_size_packets_on_a_cluster(files, client):
    root, fixed, _ = files
    size = packet_size(HOUSEKEEPING)
    frame = bcd.read_columns(str(root / "hk*.bin"), HOUSEKEEPING, packet_bytes=size, blocksize=size * 300)
    assert frame.npartitions == 4 + 1 + 9
    got = check(frame, expected(fixed, HOUSEKEEPING, packet_bytes=size))
    # Any row leads back to its packet.
    row = got.iloc[1500]
    data = open(row["file"], "rb").read()[row["offset"]:row["offset"] + size]
    assert unpack_columns(data, HOUSEKEEPING, packet_bytes=size)["time"][0] == row["time"]


@pytest.mark.parametrize("key, recipe", [(0x1A5, HOUSEKEEPING), (0x2B0, SCIENCE)])
def test_variable_size_packets_by_key_on_a_cluster(files, client, key, recipe):
    _, _, mixed = files
    recipes = {0x1A5: HOUSEKEEPING, 0x2B0: SCIENCE}
    framing = {"length_field": LENGTH_FIELD, "length_adjust": 7, "key_field": KEY_FIELD}
    frame = bcd.read_columns([str(p) for p in mixed], recipes, key=key, blocksize=4000, **framing)
    got = check(frame, expected(mixed, recipes, key=key, **framing))
    assert (got["apid"] == key).all()
    whole = [open(p, "rb").read() for p in mixed]
    for _, row in got.iloc[::97].iterrows():
        data = whole[[str(p) for p in mixed].index(row["file"])][row["offset"]:]
        assert unpack_columns(data[:row["length"] + 7], recipe, packet_bytes=row["length"] + 7)["time"][0] == row["time"]


def test_a_truncated_file_fails_as_unpack_columns_does_and_names_the_file(files, client, tmp_path):
    _, fixed, _ = files
    bad = tmp_path / "bad.bin"
    bad.write_bytes(fixed[0].read_bytes()[:-3])
    size = len(fixed[0].read_bytes()) // 1000
    with pytest.raises(ValueError) as want:
        unpack_columns(bad.read_bytes(), HOUSEKEEPING, packet_bytes=size)
    with pytest.raises(ValueError) as got:
        bcd.read_columns([str(fixed[1]), str(bad)], HOUSEKEEPING, packet_bytes=size, blocksize=size * 64).compute()
    assert str(got.value) == str(want.value)
    assert any(str(bad) in note for note in got.value.__notes__)


def test_the_dataframe_is_lazy_and_typed_before_reading(files):
    root, fixed, _ = files
    frame = bcd.read_columns(fixed, HOUSEKEEPING, packet_bytes=23)
    assert frame.dtypes["temperature"] == np.int16 and frame.dtypes["current"] == np.float32
    assert frame.dtypes["offset"] == np.int64
    assert pd.api.types.is_string_dtype(frame.dtypes["mode"])


@pytest.mark.parametrize("call, error", [
    (lambda p: bcd.read_columns(p, HOUSEKEEPING), TypeError),
    (lambda p: bcd.read_columns(p, HOUSEKEEPING, packet_bytes=23, length_field=LENGTH_FIELD), TypeError),
    (lambda p: bcd.read_columns(p, {1: HOUSEKEEPING}, packet_bytes=23, key_field=KEY_FIELD), TypeError),
    (lambda p: bcd.read_columns(p, {1: HOUSEKEEPING}, packet_bytes=23, key_field=KEY_FIELD, key=2), KeyError),
    (lambda p: bcd.read_columns(p, HOUSEKEEPING + [item("offset", "unsigned", 8)], packet_bytes=24), ValueError),
    (lambda p: bcd.read_columns(str(p[0]) + ".missing", HOUSEKEEPING, packet_bytes=23), FileNotFoundError),
])
def test_bad_arguments_fail_on_the_client(files, call, error):
    with pytest.raises(error):
        call(files[1])
