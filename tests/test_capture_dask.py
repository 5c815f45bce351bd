"""bitframe_capture.dask: files of packets as one Dask dataframe, checked
against unpack_columns of the same files joined end to end."""

import os
import re

import numpy as np
import pytest

dd = pytest.importorskip("dask.dataframe")
pd = pytest.importorskip("pandas")
distributed = pytest.importorskip("dask.distributed")

import bitframe_capture.dask as bcd  # noqa: E402
from bitframe_capture import Layout, unpack_columns  # noqa: E402
from capture_archives import (HK_BYTES, HOUSEKEEPING, KEY_FIELD, LENGTH_FIELD, MIXED, RECIPES,  # noqa: E402
                              SCIENCE, check, expected, liar, rewrite, write_archive)
from recipes import item  # noqa: E402


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Three files of fixed-size housekeeping packets, and two of mixed APIDs."""
    root = tmp_path_factory.mktemp("captures")
    fixed, mixed = write_archive(root)
    return root, fixed, mixed


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as c:
        yield c


def test_fixed_size_packets_on_a_cluster(files, client):
    root, fixed, _ = files
    size = HK_BYTES
    frame = bcd.read_columns(str(root / "hk*.bin"), HOUSEKEEPING, packet_bytes=size, blocksize=size * 300)
    assert frame.npartitions == 4 + 1 + 9
    got = check(frame, expected(fixed, HOUSEKEEPING, packet_bytes=size))
    # Any row leads back to its packet.
    row = got.iloc[1500]
    with open(row["file"], "rb") as f:
        data = f.read()[row["offset"]:row["offset"] + size]
    assert unpack_columns(data, HOUSEKEEPING, packet_bytes=size)["time"][0] == row["time"]


@pytest.mark.parametrize("key, recipe, layouts", [(0x1A5, HOUSEKEEPING, False), (0x2B0, SCIENCE, True)])
def test_variable_size_packets_by_key_on_a_cluster(files, client, key, recipe, layouts):
    _, _, mixed = files
    # Layouts travel to the workers as the recipes do.
    recipes = {k: Layout(v) for k, v in RECIPES.items()} if layouts else RECIPES
    frame = bcd.read_columns([str(p) for p in mixed], recipes, key=key, blocksize=4000, **MIXED)
    got = check(frame, expected(mixed, RECIPES, key=key, **MIXED))
    assert (got["apid"] == key).all()
    whole = [p.read_bytes() for p in mixed]
    for _, row in got.iloc[::97].iterrows():
        data = whole[[str(p) for p in mixed].index(row["file"])][row["offset"]:]
        assert unpack_columns(data[:row["length"] + 7], recipe, packet_bytes=row["length"] + 7)["time"][0] == row["time"]


@pytest.mark.parametrize("key", [0x1A5, 7], ids=["present", "absent"])
def test_packets_of_one_size_by_key_read_as_unpack_columns_does(files, key):
    # Packets of one size split by their APID: each partition's walk frames,
    # keys and decodes them; a key no packet has gives no rows.
    _, fixed, _ = files
    framing = {"packet_bytes": HK_BYTES, "key_field": KEY_FIELD}
    recipes = {key: HOUSEKEEPING}
    frame = bcd.read_columns([str(p) for p in fixed], recipes, key=key, blocksize=HK_BYTES * 100, **framing)
    got = check(frame, expected(fixed, recipes, key=key, unknown_keys="skip", **framing), scheduler="sync")
    every = len(expected(fixed, HOUSEKEEPING, packet_bytes=HK_BYTES))
    assert (got["offset"] % HK_BYTES == 0).all() and len(got) == (every if key == 0x1A5 else 0)


def test_a_truncated_file_fails_as_unpack_columns_does_and_names_the_file(files, client, tmp_path):
    _, fixed, _ = files
    bad = tmp_path / "bad.bin"
    bad.write_bytes(fixed[0].read_bytes()[:-3])
    size = HK_BYTES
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
    # pandas' own Arrow-backed strings, whichever way Dask makes the partitions.
    assert frame.dtypes["mode"] == bcd._text_dtype()


@pytest.mark.parametrize("framing", [{"packet_bytes": HK_BYTES}, MIXED], ids=["fixed", "framed and keyed"])
def test_a_selection_of_columns_is_read_alone_and_as_the_whole_reads_it(files, framing):
    # Dask hands the partitions the columns a computation selects: only
    # their fields are read, each at the place the whole recipe gives it.
    _, fixed, mixed = files
    paths, recipe = (fixed, HOUSEKEEPING) if "packet_bytes" in framing else (mixed, RECIPES)
    keyed = {"key": 0x1A5} if "key_field" in framing else {}
    frame = bcd.read_columns(paths, recipe, blocksize=4000, **framing, **keyed)
    whole = frame.compute(scheduler="sync")
    for chosen in (["current", "time"], ["offset", "mode"], ["file"]):
        got = frame[chosen].compute(scheduler="sync")
        assert list(got.columns) == chosen
        pd.testing.assert_frame_equal(got.reset_index(drop=True), whole[chosen].reset_index(drop=True))
    assert frame.time.compute(scheduler="sync").tolist() == whole["time"].tolist()


def test_a_field_not_selected_is_not_read(tmp_path):
    # A packed BCD field with a digit of 15 in every other packet: reading it
    # fails, as unpack_columns does; a selection without it reads the rest.
    recipe = [item("time", "unsigned", 16), item("code", "packed_bcd", 8), item("level", "unsigned", 8)]
    data = b"".join(bytes([0, i, 0xF0 if i % 2 else 0x12, i]) for i in range(200))
    path = tmp_path / "bcd.bin"
    path.write_bytes(data)
    frame = bcd.read_columns([str(path)], recipe, packet_bytes=4)
    with pytest.raises(ValueError, match="BCD"):
        frame.compute(scheduler="sync")
    got = frame[["level", "time"]].compute(scheduler="sync")
    assert got["time"].tolist() == list(range(200)) and got["level"].tolist() == list(range(200))


@pytest.mark.parametrize("call, error", [
    (lambda p: bcd.read_columns(p, HOUSEKEEPING), TypeError),
    (lambda p: bcd.read_columns(p, HOUSEKEEPING, packet_bytes=23, length_field=LENGTH_FIELD), TypeError),
    (lambda p: bcd.read_columns(p, {1: HOUSEKEEPING}, packet_bytes=23, key_field=KEY_FIELD), TypeError),
    (lambda p: bcd.read_columns(p, {1: HOUSEKEEPING}, packet_bytes=23, key_field=KEY_FIELD, key=2), KeyError),
    (lambda p: bcd.read_columns(p, HOUSEKEEPING + [item("offset", "unsigned", 8)], packet_bytes=24), ValueError),
    (lambda p: bcd.read_columns(str(p[0]) + ".missing", HOUSEKEEPING, packet_bytes=23), FileNotFoundError),
    # A length field without its position is refused before any file is read.
    (lambda p: bcd.read_columns(p, HOUSEKEEPING, length_field={"encoding": "unsigned"}), ValueError),
    (lambda p: bcd.read_columns(p, HOUSEKEEPING, packet_bytes=23, trailing="skip"), ValueError),
    (lambda p: bcd.read_columns(p, HOUSEKEEPING, packet_bytes=0), ValueError),
])
def test_bad_arguments_fail_on_the_client(files, call, error):
    with pytest.raises(error):
        call(files[1])


# The framing fields with only what a framing field needs: byte order, bit
# reversal (and the key's offset) take their defaults, as in unpack_columns.
SHORT_MIXED = {"length_field": {"encoding": "unsigned", "bits": 16, "offset_bits": 32}, "length_adjust": 7,
               "key_field": {"encoding": "unsigned", "bits": 11, "offset_bits": 5}}


@pytest.mark.parametrize("blocksize", [4000, 10**6], ids=["cut files", "whole files"])
@pytest.mark.parametrize("framing", [MIXED, SHORT_MIXED], ids=["full fields", "defaults"])
def test_variable_size_packets_cut_or_whole_read_alike(files, framing, blocksize):
    _, _, mixed = files
    frame = bcd.read_columns(mixed, RECIPES, key=0x2B0, blocksize=blocksize, **framing)
    got = check(frame, expected(mixed, RECIPES, key=0x2B0, **MIXED), scheduler="sync")
    assert frame.npartitions == sum(-(-p.stat().st_size // blocksize) for p in mixed)
    assert list(got["offset"][:3]) == [70 * HK_BYTES, 70 * HK_BYTES + 28, 70 * HK_BYTES + 56]


@pytest.mark.parametrize("step", [40, 700, 10**6], ids=["pieces-smaller-than-packets", "pieces", "whole"])
def test_the_bounds_of_a_files_shares_are_its_first_packets_after_each_block(tmp_path, step):
    # Packets of 20 to 600 bytes (some longer than a block), framed a piece
    # at a time, the bounds kept without the index: each share starts at the
    # first packet at or after its block's first byte, or at the file's end.
    rng = np.random.default_rng(5)
    sizes = rng.choice([20, 23, 600], size=300, p=[0.6, 0.3, 0.1])
    data = b"".join(bytes(4) + int(n - 7).to_bytes(2, "big") + bytes(int(n) - 6) for n in sizes)
    path = tmp_path / "varied.bin"
    path.write_bytes(data)
    starts = np.cumsum(np.concatenate([[0], sizes[:-1]]))
    block = 250
    lows = np.arange(0, len(data), block)
    want = np.append(np.append(starts, len(data))[np.searchsorted(starts, lows)], len(data))
    framing = bcd._Framing(None, LENGTH_FIELD, 7, None, "raise")
    assert bcd._file_bounds(bcd._LocalFile("varied.bin", str(path)), framing, step, block).tolist() == want.tolist()


@pytest.fixture
def odd_files(files, tmp_path):
    """The archive with an empty file and a file whose last packet is cut short."""
    _, fixed, mixed = files
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    cut_fixed = tmp_path / "cut_fixed.bin"
    cut_fixed.write_bytes(fixed[2].read_bytes()[:-5])
    cut_mixed = tmp_path / "cut_mixed.bin"
    cut_mixed.write_bytes(mixed[0].read_bytes()[:-5])
    return [fixed[0], empty, cut_fixed], [mixed[1], empty, cut_mixed]


@pytest.mark.parametrize("kind", ["fixed", "mixed"])
@pytest.mark.parametrize("trailing", ["raise", "ignore"])
def test_empty_files_are_no_packets_and_trailing_means_what_it_means_in_unpack_columns(odd_files, kind, trailing):
    paths = odd_files[0] if kind == "fixed" else odd_files[1]
    framing = {"packet_bytes": HK_BYTES} if kind == "fixed" else {**MIXED, "key": 0x1A5}
    recipe = HOUSEKEEPING if kind == "fixed" else RECIPES
    frame = bcd.read_columns(paths, recipe, trailing=trailing, blocksize=5000, **framing)
    if trailing == "ignore":
        check(frame, expected(paths, recipe, trailing="ignore", **framing), scheduler="sync")
        return
    # The error is the one unpack_columns raises for the cut file, told from
    # the file's start, with a note naming the file.
    with pytest.raises(ValueError) as want:
        unpack_columns(paths[2].read_bytes(), recipe, **{k: v for k, v in framing.items() if k != "key"})
    with pytest.raises(ValueError) as got:
        frame.compute(scheduler="sync")
    assert str(got.value) == str(want.value)
    assert any(str(paths[2]) in note for note in got.value.__notes__)


def test_a_length_field_that_lies_is_reported_where_the_whole_file_reports_it(files, tmp_path):
    _, _, mixed = files
    data, at = liar(mixed[0].read_bytes(), 900, 60000)  # a packet that runs past the end
    bad = tmp_path / "liar.bin"
    bad.write_bytes(data)
    with pytest.raises(ValueError) as want:
        unpack_columns(data, RECIPES, **MIXED)
    assert f"byte offset {at}" in str(want.value)
    for blocksize in (3000, 10**6):
        with pytest.raises(ValueError) as got:
            bcd.read_columns(bad, RECIPES, key=0x1A5, blocksize=blocksize, **MIXED).compute(scheduler="sync")
        assert str(got.value) == str(want.value)
        assert any(str(bad) in note for note in got.value.__notes__)


@pytest.mark.parametrize("change", ["same size", "shorter", "longer"])
@pytest.mark.parametrize("kind", ["fixed", "mixed"])
def test_a_file_changed_after_planning_raises_naming_it(files, tmp_path, kind, change, client):
    _, fixed, mixed = files
    path = tmp_path / "changing.bin"
    path.write_bytes((fixed[0] if kind == "fixed" else mixed[0]).read_bytes())
    framing = {"packet_bytes": HK_BYTES} if kind == "fixed" else {**MIXED, "key": 0x1A5}
    frame = bcd.read_columns([fixed[2], path], HOUSEKEEPING if kind == "fixed" else RECIPES, blocksize=5000,
                             **framing)
    rewrite(path, change)
    with pytest.raises(bcd.ChangedError, match=f"^{re.escape(str(path))} changed after the dataframe was planned"):
        frame.compute()


def test_file_urls_are_local_files(files):
    root, fixed, _ = files
    frame = bcd.read_columns(f"file://{root}/hk*.bin", HOUSEKEEPING, packet_bytes=HK_BYTES)
    got = check(frame, expected(fixed, HOUSEKEEPING, packet_bytes=HK_BYTES), scheduler="sync")
    assert list(got["file"].unique()) == [f"file://{p}" for p in fixed]


@pytest.mark.parametrize("texts", [
    pytest.param(["", "é€", "x" * 15, "y" * 16, "z" * 300, "abc"], id="every-kind-of-element"),
    pytest.param([], id="empty"),
])
@pytest.mark.parametrize("step", [1, 2])
def test_text_columns_reach_pandas_as_arrow_strings(texts, step):
    # Short texts kept inside their elements and longer ones beside them, in
    # a column or a strided view of one: pandas' Arrow-backed strings, text
    # for text; a column with a missing element goes pyarrow's own way.
    column = np.array(texts, dtype=np.dtypes.StringDType())[::step]
    converted = bcd._arrow_text(column)
    assert converted.dtype == bcd._text_dtype() and list(converted) == column.tolist()
    missing = np.array(["a", None, "b"], dtype=np.dtypes.StringDType(na_object=None))
    assert bcd._arrow_text(missing).isna().tolist() == [False, True, False]
