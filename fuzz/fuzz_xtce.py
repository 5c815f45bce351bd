"""Fuzzer for bitframe_capture.xtce.load: random mutations of real definitions.

Each input picks a seed definition (the documents in ../shared/xtce beside
the project, or a small built-in one when they are absent) and mutates it:
bytes flipped, inserted or cut, attribute values swapped for odd ones
(negative, huge, empty, non-numeric sizes and encodings), elements
duplicated or dropped, entity declarations spliced in. Every loaded
definition then decodes a little generated capture.

What counts as a finding:
  - `load` raising anything but DefinitionError (a ValueError);
  - `unpack_columns` of a definition that loaded raising anything but
    ValueError (an unmatched or short packet, a value without a label);
  - `unpack_columns` giving other columns, or raising otherwise, than the
    Python decoder alone (container by container) does.

Run with atheris: python fuzz/fuzz_xtce.py [libFuzzer options]
(tests/test_xtce.py runs a short seeded pass of the same checks.)
"""

from __future__ import annotations

import functools
import os
import random
import re
import sys
import warnings
from typing import Any

import numpy as np

from bitframe_capture import xtce

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.path.join(os.environ.get("BITFRAME_SHARED", os.path.join(HERE, "..", "..", "shared")), "xtce")

_BUILT_IN = b"""<?xml version="1.0"?>
<SpaceSystem name="s"><TelemetryMetaData><ParameterTypeSet>
<IntegerParameterType name="U11"><IntegerDataEncoding sizeInBits="11"/></IntegerParameterType>
<IntegerParameterType name="U16"><IntegerDataEncoding sizeInBits="16" encoding="twosComplement"/></IntegerParameterType>
<EnumeratedParameterType name="E"><IntegerDataEncoding sizeInBits="5"/><EnumerationList>
<Enumeration value="0" label="A"/><Enumeration value="1" maxValue="31" label="B"/></EnumerationList>
</EnumeratedParameterType>
<BinaryParameterType name="R"><BinaryDataEncoding><SizeInBits><DynamicValue><ParameterInstanceRef parameterRef="LEN"/>
<LinearAdjustment slope="8" intercept="-64"/></DynamicValue></SizeInBits></BinaryDataEncoding></BinaryParameterType>
</ParameterTypeSet><ParameterSet>
<Parameter name="V" parameterTypeRef="U11"/><Parameter name="APID" parameterTypeRef="U11"/>
<Parameter name="SEQ" parameterTypeRef="U16"/><Parameter name="LEN" parameterTypeRef="U16"/>
<Parameter name="MODE" parameterTypeRef="E"/><Parameter name="RAW" parameterTypeRef="R"/>
</ParameterSet><ContainerSet>
<SequenceContainer name="H" abstract="true"><EntryList><ParameterRefEntry parameterRef="V"/>
<ParameterRefEntry parameterRef="APID"/><ParameterRefEntry parameterRef="SEQ"/><ParameterRefEntry parameterRef="LEN"/>
</EntryList></SequenceContainer>
<SequenceContainer name="P"><EntryList><ParameterRefEntry parameterRef="MODE"/><ParameterRefEntry parameterRef="RAW"/>
</EntryList><BaseContainer containerRef="H"><RestrictionCriteria><Comparison parameterRef="APID" value="3"
comparisonOperator="&gt;=" useCalibratedValue="false"/></RestrictionCriteria></BaseContainer></SequenceContainer>
</ContainerSet></TelemetryMetaData></SpaceSystem>
"""

_ODD_VALUES = ["", "0", "-1", "1", "7", "8", "9", "63", "64", "65", "128", "4294967296", "1e400", "nan", "x",
               "3.5", "unsigned", "twosComplement", "BCD", "packedBCD", "IEEE754", "MILSTD_1750A",
               "leastSignificantByteFirst", "true", "false", "==", "!=", "&lt;", "&gt;=", "PKT_LEN", "PKT_APID",
               "CCSDSPacket", "VERSION"]
_SPLICES = [b'<!DOCTYPE x [<!ENTITY a "aaaa">]>', b"&a;", b"<RepeatEntry/>", b"<IncludeCondition/>",
            b'<ContainerRefEntry containerRef="CCSDSPacket"/>', b"</EntryList>", b"<EntryList>", b"\xff\xfe",
            b"<![CDATA[x]]>", b'<Comparison parameterRef="PKT_LEN" value="1"/>']


@functools.cache
def seeds() -> list[bytes]:
    found = []
    if os.path.isdir(SHARED):
        for name in sorted(os.listdir(SHARED)):
            if name.endswith(".xml"):
                with open(os.path.join(SHARED, name), "rb") as f:
                    found.append(f.read())
    return found or [_BUILT_IN]


def mutate(data: bytes, rng: random.Random) -> bytes:
    """A few random edits of a document, mostly structure-aware."""
    for _ in range(rng.randint(1, 4)):
        choice = rng.random()
        if choice < 0.6:
            # an attribute value replaced (not the declaration's, nor a namespace's)
            spots = [m.span(2) for m in re.finditer(rb'([\w:]+)="([^"]*)"', data)
                     if m.group(1) not in (b"version", b"encoding", b"standalone")
                     and not m.group(1).startswith(b"xmlns")]
            if spots:
                begin, end = rng.choice(spots)
                data = data[:begin] + rng.choice(_ODD_VALUES).encode() + data[end:]
        elif choice < 0.75:
            # an element's line duplicated or dropped
            lines = data.split(b"\n")
            k = rng.randrange(len(lines))
            if rng.random() < 0.5:
                lines.insert(k, lines[k])
            else:
                del lines[k]
            data = b"\n".join(lines)
        elif choice < 0.85:
            # spliced in before a tag, mostly
            tags = [m.start() for m in re.finditer(rb"<", data)]
            k = rng.choice(tags) if tags and rng.random() < 0.9 else rng.randrange(len(data) + 1)
            data = data[:k] + rng.choice(_SPLICES) + data[k:]
        elif choice < 0.95 and data:
            k = rng.randrange(len(data))
            data = data[:k] + bytes([rng.randrange(256)]) + data[k + 1:]
        else:
            k = rng.randrange(len(data) + 1)
            data = data[:k] + data[k + rng.randint(1, 64):]
    return data


def _capture(rng: random.Random) -> bytes:
    """A few CCSDS-framed packets of random bytes, with APIDs the seeds use."""
    out = bytearray()
    for _ in range(rng.randint(0, 4)):
        body = bytes(rng.randrange(256) for _ in range(rng.randint(1, 80)))
        apid = rng.choice([3, 11, 1424, 1425, rng.randrange(2048)])
        out += (apid | rng.choice([0, 0x0800])).to_bytes(2, "big") + b"\xc0\x00"
        out += (len(body) - 1).to_bytes(2, "big") + body
    return bytes(out)


def check(data: bytes, rng: random.Random | None = None) -> None:
    """Loads `data`; a definition that loads decodes a small capture. Raises
    AssertionError on a finding."""
    try:
        definition = xtce.load(data)
    except xtce.DefinitionError:
        return
    except Exception as error:  # a finding
        raise AssertionError(f"load raised {type(error).__name__}: {error}") from error
    rng = rng or random.Random(len(data))
    capture = _capture(rng)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for root in definition.roots or (None,):
            for derived in (False, True):
                got = _outcome(definition, capture, root, derived)
                # The same capture decoded without the native decoder: the same columns, or the same error.
                definition._decode_natively = lambda *args: None
                try:
                    want = _outcome(definition, capture, root, derived)
                finally:
                    del definition._decode_natively
                if not _same(got, want):
                    raise AssertionError(f"the native decoder gave {got!r}, the Python decoder {want!r}")


def _outcome(definition: xtce.Definition, capture: bytes, root: str | None, derived: bool) -> Any:
    try:
        return definition.unpack_columns(capture, root=root, derived=derived)
    except ValueError as error:
        return f"{type(error).__name__}: {error}"
    except Exception as error:
        raise AssertionError(f"unpack_columns raised {type(error).__name__}: {error}") from error


def _same(got: Any, want: Any) -> bool:
    if isinstance(got, str) or isinstance(want, str):
        return got == want
    if list(got) != list(want):
        return False
    for name, columns in want.items():
        if list(got[name]) != list(columns):
            return False
        for key, column in columns.items():
            mine = got[name][key]
            if mine.dtype != column.dtype or (mine.tolist() != column.tolist()
                                              and not np.array_equal(mine, column, equal_nan=True)):
                return False
    return True


def test_one_input(data: bytes) -> None:
    rng = random.Random(data)
    sources = seeds()
    check(mutate(rng.choice(sources), rng), rng)


def main() -> None:  # pragma: no cover - needs atheris
    import atheris
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":  # pragma: no cover
    main()
