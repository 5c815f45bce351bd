"""Parallel decoding needs nothing but pickle: recipes, the module's functions,
their results and their errors cross a process boundary unchanged."""

import math
import multiprocessing
import pickle
from concurrent.futures import ProcessPoolExecutor

import pytest

import bitframe


def field(name, encoding, bits, **extra):
    return {"name": name, "encoding": encoding, "bits": bits, "byte_order": "big", "reverse_bits": False, **extra}


# Every kind of value, an explicit offset, little byte order at an odd width and
# reversed bits; a tuple recipe to show that any sequence travels.
PACK = (
    field("apid", "unsigned", 11, value=0x1A5),
    field("temp", "twos_complement", 12, value=-12, byte_order="little"),
    field("current", "sign_magnitude", 9, value=-130, reverse_bits=True),
    field("day", "packed_bcd", 16, value=1234),
    field("voltage", "ieee754", 32, value=28.25),
    field("ratio", "ieee754", 64, value=math.inf),
    field("status", "utf-8", 64, value="NOMINAL"),
    field("raw", "binary", 12, value=b"\x01\x23\x45"),
    field("late", "unsigned", 8, offset_bits=232, value=7),
)
READ = [
    field("apid", "unsigned", 11),
    field("temp", "twos_complement", 12, byte_order="little"),
    field("current", "sign_magnitude", 9, reverse_bits=True),
    field("day", "packed_bcd", 16),
    field("voltage", "ieee754_f32", 32),
    field("ratio", "ieee754_f64", 64),
    field("status", "utf-8", 64),
    field("raw", "unsigned", 12),
    field("late", "unsigned", 8, offset_bits=232),
]

FAILING_CALLS = [
    pytest.param(bitframe.pack_parameters, ([field("x", "utf_7", 8, value=1)],), id="engine-error"),
    pytest.param(bitframe.unpack_parameters, (b"\x00", 0, [field("x", "unsigned", 16)]), id="short-packet"),
    pytest.param(bitframe.encode_ti_f32, (1.0,), id="refusal"),
    pytest.param(bitframe.encode_twos_complement, (1, -1), id="overflow"),
    pytest.param(bitframe.decode_utf8, (bytearray(b"a"),), id="binding-type-error"),
    pytest.param(bitframe.decode_utf8, (b"\xff",), id="codec-error"),
]


@pytest.fixture(scope="module")
def pool():
    # A spawned worker starts from nothing: it imports bitframe by name and
    # resolves every function it is sent, as a Dask or cluster worker would.
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as executor:
        yield executor


def test_every_function_pickles_by_name():
    for name in bitframe.__all__:
        function = getattr(bitframe, name)
        assert pickle.loads(pickle.dumps(function)) is function


def test_recipes_and_results_cross_a_process_boundary(pool):
    packet = pool.submit(bitframe.pack_parameters, PACK).result()
    assert packet == bitframe.pack_parameters(PACK)
    decoded = pool.submit(bitframe.unpack_parameters, packet, 0, READ).result()
    here = bitframe.unpack_parameters(packet, 0, READ)
    assert decoded == here
    assert [type(v) for v in decoded.values()] == [type(v) for v in here.values()]
    assert decoded["ratio"] == math.inf and decoded["status"] == "NOMINAL\0"
    patterns = list(pool.map(bitframe.encode_twos_complement, range(-4, 4), [3] * 8))
    assert patterns == [4, 5, 6, 7, 0, 1, 2, 3]


@pytest.mark.parametrize("function, args", FAILING_CALLS)
def test_errors_cross_a_process_boundary(pool, function, args):
    with pytest.raises(Exception) as here:
        function(*args)
    with pytest.raises(type(here.value)) as there:
        pool.submit(function, *args).result()
    assert type(there.value) is type(here.value) and str(there.value) == str(here.value)
