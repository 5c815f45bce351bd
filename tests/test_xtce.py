"""bitframe_capture.xtce: definitions compiled into recipes, checked on the
two real definitions in ../shared/xtce (values read by hand from the bytes),
on small definitions for each feature, and on random definitions packed by
pack_columns and read back."""

import os
import random
import re
import struct
import sys
import warnings

import numpy as np
import pytest

from bitframe_capture import packet_offsets, xtce
from bitframe_capture.xtce import DefinitionError

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Beside the clone, as CI lays it out; BITFRAME_SHARED names another place (a worktree's).
SHARED = os.path.join(os.environ.get("BITFRAME_SHARED", os.path.join(ROOT, "..", "shared")), "xtce")
GEO_XML = os.path.join(SHARED, "jpss1_geolocation_xtce_v1.xml")
GEO_DATA = os.path.join(SHARED, "J01_G011_LZ_2021-04-09T00-00-00Z_V01.DAT1")
SUDA_XML = os.path.join(SHARED, "suda_combined_science_definition.xml")
SUDA_DATA = os.path.join(SHARED, "sciData_2022_130_17_41_53.spl")
shared = pytest.mark.skipif(not os.path.isdir(SHARED), reason="../shared/xtce is not beside the project")

LENGTH = {"encoding": "unsigned", "bits": 16, "offset_bits": 32}


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------
# Small documents: a CCSDS header container, then whatever a test adds.

HEADER_TYPES = """
<x:IntegerParameterType name="U3"><x:IntegerDataEncoding sizeInBits="3"/></x:IntegerParameterType>
<x:IntegerParameterType name="U1"><x:IntegerDataEncoding sizeInBits="1"/></x:IntegerParameterType>
<x:IntegerParameterType name="U11"><x:IntegerDataEncoding sizeInBits="11"/></x:IntegerParameterType>
<x:IntegerParameterType name="U2"><x:IntegerDataEncoding sizeInBits="2"/></x:IntegerParameterType>
<x:IntegerParameterType name="U14"><x:IntegerDataEncoding sizeInBits="14"/></x:IntegerParameterType>
<x:IntegerParameterType name="U16"><x:IntegerDataEncoding sizeInBits="16"/></x:IntegerParameterType>
"""
HEADER_PARAMETERS = [("VERSION", "U3"), ("TYPE", "U1"), ("SEC_HDR_FLG", "U1"), ("PKT_APID", "U11"),
                     ("SEQ_FLGS", "U2"), ("SRC_SEQ_CTR", "U14"), ("PKT_LEN", "U16")]
HEADER_CONTAINER = """
<x:SequenceContainer name="CCSDSPacket" abstract="true"><x:EntryList>
""" + "".join(f'<x:ParameterRefEntry parameterRef="{n}"/>' for n, _ in HEADER_PARAMETERS) + """
</x:EntryList></x:SequenceContainer>
"""


def document(types, parameters, containers, style="prefixed", header=True):
    """An XTCE document; `types` and `containers` are XML written with the prefix "x:"."""
    if header:
        types = HEADER_TYPES + types
        parameters = HEADER_PARAMETERS + list(parameters)
        containers = HEADER_CONTAINER + containers
    params = "".join(f'<x:Parameter name="{n}" parameterTypeRef="{t}"/>' for n, t in parameters)
    body = (f"<x:TelemetryMetaData><x:ParameterTypeSet>{types}</x:ParameterTypeSet>"
            f"<x:ParameterSet>{params}</x:ParameterSet><x:ContainerSet>{containers}</x:ContainerSet>"
            "</x:TelemetryMetaData>")
    ns = "http://www.omg.org/spec/XTCE/20180204"
    if style == "prefixed":
        text = f'<x:SpaceSystem xmlns:x="{ns}" name="test">{body}</x:SpaceSystem>'
    else:
        text = f'<x:SpaceSystem name="test">{body}</x:SpaceSystem>'.replace("<x:", "<").replace("</x:", "</")
        if style == "default":
            text = text.replace("<SpaceSystem ", f'<SpaceSystem xmlns="{ns}" ', 1)
    return "<?xml version='1.0' encoding='UTF-8'?>\n" + text.replace("><", ">\n<")


def child(name, base, apid, entries, extra_tests="", abstract=False):
    refs = "".join(f'<x:ParameterRefEntry parameterRef="{e}"/>' for e in entries)
    return (f'<x:SequenceContainer name="{name}"{" abstract=\"true\"" if abstract else ""}>'
            f"<x:EntryList>{refs}</x:EntryList><x:BaseContainer containerRef=\"{base}\"><x:RestrictionCriteria>"
            f'<x:ComparisonList><x:Comparison parameterRef="PKT_APID" value="{apid}" useCalibratedValue="false"/>'
            f"{extra_tests}</x:ComparisonList></x:RestrictionCriteria></x:BaseContainer></x:SequenceContainer>")


def decoded_in_python(definition, data, **keywords):
    """unpack_columns by the Python decoder alone (container by container, numpy over the
    header columns): the oracle the native decoder is checked against."""
    definition._decode_natively = lambda *args: None
    try:
        return definition.unpack_columns(data, **keywords)
    finally:
        del definition._decode_natively


def assert_same_columns(got, want):
    assert list(got) == list(want)
    for container in want:
        assert list(got[container]) == list(want[container]), container
        for name, column in want[container].items():
            mine = got[container][name]
            assert mine.dtype == column.dtype, (container, name)
            assert mine.tolist() == column.tolist() or np.array_equal(mine, column, equal_nan=True), (container, name)


def header_bytes(apid, size, counter=0):
    """A CCSDS primary header by hand: version 0, telemetry, no secondary header, unsegmented."""
    return struct.pack(">HHH", apid, 0xC000 | counter, size - 7)


# ---------------------------------------------------------------------------
# The shared sets


@shared
def test_geolocation_values_by_hand():
    data = read(GEO_DATA)
    definition = xtce.load(GEO_XML)
    assert definition.root == "CCSDSPacket"
    columns = definition.unpack_columns(data)
    assert list(columns) == ["JPSS_ATT_EPHEM"]
    c = columns["JPSS_ATT_EPHEM"]
    assert all(len(column) == 7200 for column in c.values()) and len(c) == 27
    # Packet 0, as the README gives it, and from its bytes: the body after the
    # 6-byte header is DOY (2), MSEC (4), USEC (2), ADAESCID (1), ...
    first = {k: v[0].item() for k, v in c.items()}
    assert {k: first[k] for k in ("PKT_APID", "SRC_SEQ_CTR", "PKT_LEN", "DOY", "MSEC", "USEC")} == \
        {"PKT_APID": 11, "SRC_SEQ_CTR": 2606, "PKT_LEN": 64, "DOY": 23109, "MSEC": 7, "USEC": 137}
    assert first["ADGPSPOSX"] == 6389695.5 and first["ADGPSVELZ"] == -7105.89892578125
    assert first["ADCFAQ1"] == -0.2163526564836502
    assert c["ADGPSPOSX"].dtype == np.float32 and c["DOY"].dtype == np.uint16  # float type over an integer
    last = data[-71:]
    assert c["SRC_SEQ_CTR"][-1] == int.from_bytes(last[2:4], "big") & 0x3FFF
    assert c["ADAESCID"][-1] == last[14]
    assert c["ADGPSPOSY"][-1] == struct.unpack(">f", last[27:31])[0]
    assert definition.layout("JPSS_ATT_EPHEM").unpack(last) == {k: v[-1].item() for k, v in c.items()}
    # derived: floats over integer encodings become float64
    derived = definition.unpack_columns(data, derived=True)["JPSS_ATT_EPHEM"]
    assert derived["DOY"].dtype == np.float64 and derived["DOY"][0] == 23109.0


@shared
def test_dust_analyser_values_by_hand():
    data = read(SUDA_DATA)
    definition = xtce.load(SUDA_XML)
    offsets = packet_offsets(data, length_field={**LENGTH, "offset_bits": 64}, length_adjust=11)
    assert len(offsets) == 13
    raw = definition.unpack_columns(data, skip_header_bytes=4)
    assert {k: len(v["PKT_APID"]) for k, v in raw.items()} == {"SciFetchTypeZero": 1, "SciFetchTypeNonZero": 12}
    # The blob: its size is PKT_LEN * 8 - 328 bits, and two fields follow it.
    blobs = raw["SciFetchTypeNonZero"]
    for k in (0, 11):
        packet = data[offsets[1 + k] + 4:][:int(blobs["PKT_LEN"][k]) + 7]
        blob = blobs["IDX__SCIFETCHRAW"][k]
        assert type(blob) is bytes and len(blob) == blobs["PKT_LEN"][k] - 41
        assert blob == packet[44:-4]  # header 6, secondary header 6, body 32 bytes
        assert blobs["IDX__SYNCSCIFETCHPKT"][k] == int.from_bytes(packet[-4:-2], "big")
        assert blobs["IDX__CRCSCIFETCHPKT"][k] == int.from_bytes(packet[-2:], "big")
        assert blobs["IDX__SCIFETCHTYPE"][k] == packet[16] > 1
    assert raw["SciFetchTypeZero"]["IDX__SCIFETCHTYPE"].tolist() == [1]
    # 1-bit enumerations: raw 0/1, labels DS/EN with derived
    derived = definition.unpack_columns(data, skip_header_bytes=4, derived=True)
    for container in raw:
        for flag in ("IDX__SCIFETCHPACK", "IDX__SCIFETCHFRAG", "IDX__SCIFETCHCOMP"):
            assert derived[container][flag].tolist() == [["DS", "EN"][v] for v in raw[container][flag].tolist()]
    assert derived["SciFetchTypeNonZero"]["IDX__SCIFETCHFRAG"][0] == "EN"
    assert derived["SciFetchTypeZero"]["IDX__SCIFETCHPACK"][0] == "EN"


@shared
@pytest.mark.parametrize("xml, capture, skip", [(GEO_XML, GEO_DATA, 0), (SUDA_XML, SUDA_DATA, 4)],
                         ids=["geolocation", "dust-analyser"])
def test_shared_round_trip(xml, capture, skip):
    """Each container's columns packed again are its packets, byte for byte."""
    data = read(capture)
    definition = xtce.load(xml)
    offsets = packet_offsets(data, length_field={**LENGTH, "offset_bits": 32 + 8 * skip}, length_adjust=7 + skip)
    packets = [data[o + skip:(offsets[i + 1] if i + 1 < len(offsets) else len(data))] for i, o in enumerate(offsets)]
    columns = definition.unpack_columns(data, skip_header_bytes=skip)
    for container, fields in columns.items():
        counters = set(fields["SRC_SEQ_CTR"].tolist())
        mine = b"".join(p for p in packets if int.from_bytes(p[2:4], "big") & 0x3FFF in counters)
        assert definition.pack_columns(container, fields) == mine
        # The header fields the definition fixes may be left out.
        left = {k: v for k, v in fields.items() if k not in ("VERSION", "TYPE", "PKT_APID", "PKT_LEN")}
        assert definition.pack_columns(container, left) == mine
        if skip == 0:
            assert definition.recipe(container)[3] == {"name": "PKT_APID", "encoding": "unsigned", "bits": 11,
                                                       "byte_order": "big", "reverse_bits": False,
                                                       "offset_bits": 5}


@shared
@pytest.mark.parametrize("xml, capture, skip", [(GEO_XML, GEO_DATA, 0), (SUDA_XML, SUDA_DATA, 4)],
                         ids=["geolocation", "dust-analyser"])
@pytest.mark.parametrize("derived", [False, True])
def test_shared_sets_decode_natively_as_in_python(xml, capture, skip, derived):
    data = read(capture)
    definition = xtce.load(xml)
    native = definition._decode_natively(data, None, skip, derived, "raise")
    assert native is not None  # the whole capture in the one native call, nothing left to Python
    assert_same_columns(native[0], decoded_in_python(definition, data, skip_header_bytes=skip, derived=derived))


@shared
def test_shared_documents_in_every_form(tmp_path):
    text = read(GEO_XML)
    path = tmp_path / "geo.xml"
    path.write_bytes(text)
    with open(path, "rb") as f:
        from_file = xtce.load(f)
    for source in (str(path), path, text, text.decode()):
        assert xtce.load(source).containers == from_file.containers
    fields = from_file.containers["JPSS_ATT_EPHEM"].fields
    assert [(f.name, f.offset_bits, f.bits) for f in fields[6:8]] == [("PKT_LEN", 32, 16), ("DOY", 48, 16)]


# ---------------------------------------------------------------------------
# Features, one small definition each

FEATURE_TYPES = """
<x:IntegerParameterType name="S12"><x:IntegerDataEncoding sizeInBits="12" encoding="twosComplement"/>
  </x:IntegerParameterType>
<x:IntegerParameterType name="O9"><x:IntegerDataEncoding sizeInBits="9" encoding="onesComplement"/>
  </x:IntegerParameterType>
<x:IntegerParameterType name="M7"><x:IntegerDataEncoding sizeInBits="7" encoding="signMagnitude"/>
  </x:IntegerParameterType>
<x:IntegerParameterType name="B16"><x:IntegerDataEncoding sizeInBits="16" encoding="BCD"/></x:IntegerParameterType>
<x:IntegerParameterType name="P12"><x:IntegerDataEncoding sizeInBits="12" encoding="packedBCD"/>
  </x:IntegerParameterType>
<x:IntegerParameterType name="L24">
  <x:IntegerDataEncoding sizeInBits="24" byteOrder="leastSignificantByteFirst"/></x:IntegerParameterType>
<x:FloatParameterType name="F16"><x:FloatDataEncoding sizeInBits="16" encoding="IEEE754"/></x:FloatParameterType>
<x:FloatParameterType name="F64L"><x:FloatDataEncoding sizeInBits="64" byteOrder="leastSignificantByteFirst"/>
  </x:FloatParameterType>
<x:StringParameterType name="T4"><x:StringDataEncoding encoding="US-ASCII"><x:SizeInBits><x:Fixed>
  <x:FixedValue>32</x:FixedValue></x:Fixed></x:SizeInBits></x:StringDataEncoding></x:StringParameterType>
<x:BinaryParameterType name="R3"><x:BinaryDataEncoding><x:SizeInBits><x:FixedValue>24</x:FixedValue>
  </x:SizeInBits></x:BinaryDataEncoding></x:BinaryParameterType>
<x:EnumeratedParameterType name="E4"><x:IntegerDataEncoding sizeInBits="4"/><x:EnumerationList>
  <x:Enumeration value="0" label="OFF"/><x:Enumeration value="1" label="ON"/>
  <x:Enumeration value="2" maxValue="15" label="OTHER"/>
</x:EnumerationList></x:EnumeratedParameterType>
<x:FloatParameterType name="POLY"><x:IntegerDataEncoding sizeInBits="8"><x:DefaultCalibrator><x:PolynomialCalibrator>
  <x:Term exponent="0" coefficient="-1.5"/><x:Term exponent="2" coefficient="0.25"/>
</x:PolynomialCalibrator></x:DefaultCalibrator></x:IntegerDataEncoding></x:FloatParameterType>
<x:FloatParameterType name="SPLINE"><x:IntegerDataEncoding sizeInBits="8"><x:DefaultCalibrator><x:SplineCalibrator>
  <x:SplinePoint raw="10" calibrated="0"/><x:SplinePoint raw="20" calibrated="100"/>
  <x:SplinePoint raw="30" calibrated="50"/>
</x:SplineCalibrator></x:DefaultCalibrator></x:IntegerDataEncoding></x:FloatParameterType>
<x:IntegerParameterType name="U8"><x:IntegerDataEncoding sizeInBits="8"/></x:IntegerParameterType>
<x:BinaryParameterType name="BLOB"><x:BinaryDataEncoding><x:SizeInBits><x:DynamicValue>
  <x:ParameterInstanceRef parameterRef="N"/><x:LinearAdjustment slope="16" intercept="-16"/>
</x:DynamicValue></x:SizeInBits></x:BinaryDataEncoding></x:BinaryParameterType>
"""
FEATURE_PARAMETERS = [("s", "S12"), ("o", "O9"), ("m", "M7"), ("b", "B16"), ("p", "P12"), ("l", "L24"),
                      ("h", "F16"), ("d", "F64L"), ("t", "T4"), ("r", "R3"), ("e", "E4"), ("poly", "POLY"),
                      ("spline", "SPLINE"), ("N", "U8"), ("blob", "BLOB"), ("after", "U8"), ("kind", "U8")]
# Container A: every encoding; B: the dynamic blob with a field after it, chosen by kind > 5 on APID 7.
FEATURE_CONTAINERS = (
    child("A", "CCSDSPacket", 5, ["s", "o", "m", "b", "p", "l", "h", "d", "t", "r", "e", "poly", "spline"])
    + child("SEVEN", "CCSDSPacket", 7, ["kind"], abstract=True)
    + '<x:SequenceContainer name="B"><x:EntryList><x:ParameterRefEntry parameterRef="N"/>'
      '<x:ParameterRefEntry parameterRef="blob"/><x:ParameterRefEntry parameterRef="after"/></x:EntryList>'
      '<x:BaseContainer containerRef="SEVEN"><x:RestrictionCriteria><x:Comparison parameterRef="kind" value="5"'
      ' comparisonOperator="&gt;" useCalibratedValue="false"/></x:RestrictionCriteria></x:BaseContainer>'
      "</x:SequenceContainer>")
A_COLUMNS = {"s": [-2048, 2047, -1], "o": [-255, 255, 0], "m": [-63, 63, -5], "b": [12, 99, 0],
             "p": [999, 5, 120], "l": [0x123456, 1, 0xFFFFFF], "h": [1.5, -0.0, 65504.0], "d": [np.pi, -1e300, 0.5],
             "t": ["ABCD", "ab\0\0", "Z\0\0\0"], "r": [b"\x00\x01\x02", b"xyz", b"\xff\xff\xff"], "e": [0, 1, 9],
             "poly": [0, 2, 255], "spline": [15, 25, 40]}


@pytest.mark.parametrize("style", ["prefixed", "default", "none"])
def test_every_encoding_both_ways(style):
    definition = xtce.load(document(FEATURE_TYPES, FEATURE_PARAMETERS, FEATURE_CONTAINERS, style))
    packets = definition.pack_columns("A", A_COLUMNS)
    columns = definition.unpack_columns(packets)["A"]
    for name, values in A_COLUMNS.items():
        got = columns[name].tolist()
        assert got == values, name
    # Hand-checked bytes: the body starts at byte 6 with s (12 bits) then o (9 bits).
    first = packets[:len(packets) // 3]
    assert int.from_bytes(first[6:8], "big") >> 4 == 0x800  # -2048 in 12-bit two's complement
    assert first[4:6] == (len(first) - 7).to_bytes(2, "big") and first[:2] == (5).to_bytes(2, "big")
    assert columns["l"].dtype == np.uint32 and columns["h"].dtype == np.float16
    derived = definition.unpack_columns(packets, derived=True)["A"]
    assert derived["e"].tolist() == ["OFF", "ON", "OTHER"]
    assert derived["poly"].tolist() == [-1.5, -0.5, 0.25 * 255**2 - 1.5]
    assert np.array_equal(derived["spline"], [50.0, 75.0, np.nan], equal_nan=True)  # outside the points: NaN
    # labels are taken back when packing (a range's label as its lowest value)
    assert definition.pack_columns("A", {**A_COLUMNS, "e": derived["e"]}) == \
        definition.pack_columns("A", {**A_COLUMNS, "e": [0, 1, 2]})


def test_dynamic_size_moves_later_fields_and_mixed_containers_keep_file_order():
    definition = xtce.load(document(FEATURE_TYPES, FEATURE_PARAMETERS, FEATURE_CONTAINERS))
    blobs = [b"", b"\x01\x02", b"abcdefgh" * 5, b"\x09\x08"]
    b = definition.pack_columns("B", {"kind": [6, 9, 200, 6], "blob": blobs, "after": [1, 2, 3, 4]})
    a = definition.pack_columns("A", A_COLUMNS)
    offsets_a = packet_offsets(a, length_field=LENGTH, length_adjust=7)
    offsets_b = packet_offsets(b, length_field=LENGTH, length_adjust=7)
    cut = lambda data, offs, i: data[offs[i]:(offs[i + 1] if i + 1 < len(offs) else len(data))]  # noqa: E731
    mixed = cut(b, offsets_b, 0) + cut(a, offsets_a, 0) + cut(b, offsets_b, 1) + cut(b, offsets_b, 2) \
        + cut(a, offsets_a, 1) + cut(a, offsets_a, 2) + cut(b, offsets_b, 3)
    columns = definition.unpack_columns(mixed)
    assert list(columns) == ["A", "B"]
    assert columns["B"]["blob"].tolist() == blobs
    assert columns["B"]["N"].tolist() == [(8 * len(x) + 16) // 16 for x in blobs]  # sizing value filled in
    assert columns["B"]["after"].tolist() == [1, 2, 3, 4]
    assert columns["A"]["s"].tolist() == A_COLUMNS["s"]
    with pytest.raises(ValueError, match="give its value"):
        definition.recipe("B")
    assert definition.recipe("B", {"N": 3})[-2]["bits"] == 32


def test_columns_are_independent_of_each_other_and_of_later_calls():
    # The numeric columns of a container are views of one block and each call reuses its
    # scratch room for every container: no column may overlap another, and a result the
    # caller keeps and writes into is its own.
    definition = xtce.load(document(FEATURE_TYPES, FEATURE_PARAMETERS, FEATURE_CONTAINERS))
    data = definition.pack_columns("A", A_COLUMNS) + definition.pack_columns(
        "B", {"kind": [6, 9], "blob": [b"\x01\x02", b"abcd" * 5], "after": [1, 2]})
    assert definition._decode_natively(data, None, 0, False, "raise") is not None
    kept = definition.unpack_columns(data)
    want = {c: {n: column.copy() for n, column in columns.items()} for c, columns in kept.items()}
    numeric = [(c, n) for c, columns in kept.items() for n, column in columns.items() if column.dtype.kind in "iuf"]
    assert len(numeric) > 10
    for k, (c, n) in enumerate(numeric):  # each written in turn: the later ones stay as decoded
        kept[c][n][:] = 7
        assert all(kept[c2][n2].tolist() == want[c2][n2].tolist() for c2, n2 in numeric[k + 1:]), (c, n)
    assert_same_columns(definition.unpack_columns(data), want)
    assert all(kept[c][n].tolist() == [7] * len(want[c][n]) for c, n in numeric)


@pytest.mark.parametrize("test, chosen", [
    pytest.param('parameterRef="kind" value="5" comparisonOperator="=="', [5], id="=="),
    pytest.param('parameterRef="kind" value="5" comparisonOperator="!="', [3, 4, 6, 7], id="!="),
    pytest.param('parameterRef="kind" value="5" comparisonOperator="&lt;"', [3, 4], id="<"),
    pytest.param('parameterRef="kind" value="5" comparisonOperator="&lt;="', [3, 4, 5], id="<="),
    pytest.param('parameterRef="kind" value="5" comparisonOperator="&gt;"', [6, 7], id=">"),
    pytest.param('parameterRef="kind" value="5" comparisonOperator="&gt;="', [5, 6, 7], id=">="),
    pytest.param('parameterRef="e" value="ON"', [4], id="label"),  # calibrated by default: the label
    pytest.param('parameterRef="e" value="1" useCalibratedValue="false"', [4], id="raw-enum"),
])
def test_restriction_operators(test, chosen):
    containers = (child("BASE", "CCSDSPacket", 9, ["kind", "e"])
                  + '<x:SequenceContainer name="X"><x:EntryList/><x:BaseContainer containerRef="BASE">'
                  f"<x:RestrictionCriteria><x:Comparison {test}/></x:RestrictionCriteria></x:BaseContainer>"
                  "</x:SequenceContainer>")
    definition = xtce.load(document(FEATURE_TYPES, FEATURE_PARAMETERS, containers))
    kinds = [3, 4, 5, 6, 7]
    data = definition.pack_columns("BASE", {"kind": kinds, "e": [0, 1, 0, 2, 0]})
    columns = definition.unpack_columns(data)
    assert columns["X"]["kind"].tolist() == chosen
    assert columns.get("BASE", {"kind": np.zeros(0)})["kind"].tolist() == [k for k in kinds if k not in chosen]
    # a packet too short for the fields tested, or for its container
    with pytest.raises(ValueError, match=f"packet 5 at byte offset {len(data)} is 7 bytes long, shorter than the 8"):
        definition.unpack_columns(data + header_bytes(9, 7) + b"\x05")
    # packing X fills in what its restriction asks for, and checks it
    assert list(definition.unpack_columns(definition.pack_columns("X", {"SRC_SEQ_CTR": [1]}))) == ["X"]


def test_restrictions_of_several_tests_on_signed_fields():
    # Y needs both of its tests: s == 3, then kind >= 5; X tests a two's complement field.
    tests = ('<x:Comparison parameterRef="s" value="3" useCalibratedValue="false"/>'
             '<x:Comparison parameterRef="kind" value="5" comparisonOperator="&gt;=" useCalibratedValue="false"/>')
    containers = (
        child("BASE", "CCSDSPacket", 9, ["s", "kind"])
        + '<x:SequenceContainer name="X"><x:EntryList/><x:BaseContainer containerRef="BASE"><x:RestrictionCriteria>'
          '<x:Comparison parameterRef="s" value="-1" comparisonOperator="&lt;" useCalibratedValue="false"/>'
          "</x:RestrictionCriteria></x:BaseContainer></x:SequenceContainer>"
        + '<x:SequenceContainer name="Y"><x:EntryList/><x:BaseContainer containerRef="BASE"><x:RestrictionCriteria>'
          f"<x:ComparisonList>{tests}</x:ComparisonList></x:RestrictionCriteria></x:BaseContainer>"
          "</x:SequenceContainer>")
    definition = xtce.load(document(FEATURE_TYPES, FEATURE_PARAMETERS, containers))
    data = definition.pack_columns("BASE", {"kind": [3, 4, 5, 6, 7], "s": [0, -5, 0, 3, -1]})
    columns = definition.unpack_columns(data)
    assert {name: c["kind"].tolist() for name, c in columns.items()} == {"BASE": [3, 5, 7], "X": [4], "Y": [6]}
    assert_same_columns(columns, decoded_in_python(definition, data))


def test_a_repeated_name_keeps_its_last_field_in_its_first_place():
    definition = xtce.load(document(FEATURE_TYPES, FEATURE_PARAMETERS, child("R", "CCSDSPacket", 4,
                                                                             ["kind", "N", "kind"])))
    data = header_bytes(4, 9) + bytes([1, 2, 3])
    columns = definition.unpack_columns(data)
    assert list(columns["R"])[-2:] == ["kind", "N"] and columns["R"]["kind"].tolist() == [3]
    assert_same_columns(columns, decoded_in_python(definition, data))


NIBBLES = """<x:BinaryParameterType name="NIBBLES"><x:BinaryDataEncoding><x:SizeInBits><x:DynamicValue>
<x:ParameterInstanceRef parameterRef="N"/><x:LinearAdjustment slope="4" intercept="-8"/></x:DynamicValue>
</x:SizeInBits></x:BinaryDataEncoding></x:BinaryParameterType>"""


@pytest.mark.parametrize("n, message", [
    pytest.param(3, "'nibbles' would be 4 bits long (from N = 3)", id="not-whole-bytes"),
    pytest.param(1, "'nibbles' would be -4 bits long (from N = 1)", id="negative"),
])
def test_dynamic_sizes_that_are_no_size(n, message):
    definition = xtce.load(document(FEATURE_TYPES + NIBBLES, [*FEATURE_PARAMETERS, ("nibbles", "NIBBLES")],
                                    child("D", "CCSDSPacket", 3, ["N", "nibbles", "after"])))
    good = header_bytes(3, 9) + bytes([4, 0xAB, 7])  # N = 4: 8 bits
    assert definition.unpack_columns(good)["D"]["nibbles"].tolist() == [b"\xab"]
    with pytest.raises(ValueError, match=re.escape(f"packet 1 at byte offset 9: {message}")):
        definition.unpack_columns(good + header_bytes(3, 9) + bytes([n, 0xAB, 7]))


# ---------------------------------------------------------------------------
# Random definitions, packed and read back

INTEGERS = ["unsigned", "twosComplement", "onesComplement", "signMagnitude", "BCD", "packedBCD"]


def random_type(rng, name):
    """An XTCE type, and a function giving n random values it holds."""
    kind = rng.choice(["int", "int", "int", "float", "string", "binary", "enum"])
    order = rng.choice(["mostSignificantByteFirst", "leastSignificantByteFirst"])
    if kind == "int":
        encoding = rng.choice(INTEGERS)
        if encoding == "BCD":
            bits = 8 * rng.randint(1, 8)
            low, high = 0, 10 ** (bits // 8) - 1
        elif encoding == "packedBCD":
            bits = 4 * rng.randint(1, 16)
            low, high = 0, 10 ** (bits // 4) - 1
        else:
            bits = rng.randint(2, 64)
            high = 2**bits - 1 if encoding == "unsigned" else 2 ** (bits - 1) - 1
            low = 0 if encoding == "unsigned" else -(2 ** (bits - 1)) + (encoding != "twosComplement")
        if bits % 8:
            order = "mostSignificantByteFirst"
        xml = (f'<x:IntegerParameterType name="{name}"><x:IntegerDataEncoding sizeInBits="{bits}" '
               f'encoding="{encoding}" byteOrder="{order}"/></x:IntegerParameterType>')
        return xml, lambda n: [rng.randint(low, high) for _ in range(n)]
    if kind == "enum":
        xml = (f'<x:EnumeratedParameterType name="{name}"><x:IntegerDataEncoding sizeInBits="3"/><x:EnumerationList>'
               + "".join(f'<x:Enumeration value="{v}" label="L{v}"/>' for v in range(8))
               + "</x:EnumerationList></x:EnumeratedParameterType>")
        return xml, lambda n: [rng.randint(0, 7) for _ in range(n)]
    if kind == "float":
        bits = rng.choice([16, 32, 64])
        xml = (f'<x:FloatParameterType name="{name}"><x:FloatDataEncoding sizeInBits="{bits}" encoding="IEEE754" '
               f'byteOrder="{order}"/></x:FloatParameterType>')
        dtype = {16: np.float16, 32: np.float32, 64: np.float64}[bits]
        return xml, lambda n: [float(dtype(rng.uniform(-1000, 1000))) for _ in range(n)]
    size = rng.randint(0, 6)
    if kind == "string":
        xml = (f'<x:StringParameterType name="{name}"><x:StringDataEncoding encoding="UTF-8"><x:SizeInBits><x:Fixed>'
               f"<x:FixedValue>{8 * size}</x:FixedValue></x:Fixed></x:SizeInBits></x:StringDataEncoding>"
               "</x:StringParameterType>")
        return xml, lambda n: ["".join(rng.choice("abcXYZ09") for _ in range(size)) for _ in range(n)]
    xml = (f'<x:BinaryParameterType name="{name}"><x:BinaryDataEncoding><x:SizeInBits><x:FixedValue>{8 * size}'
           "</x:FixedValue></x:SizeInBits></x:BinaryDataEncoding></x:BinaryParameterType>")
    return xml, lambda n: [bytes(rng.randrange(256) for _ in range(size)) for _ in range(n)]


SIZED_BLOB = """<x:BinaryParameterType name="{name}"><x:BinaryDataEncoding><x:SizeInBits><x:DynamicValue>
<x:ParameterInstanceRef parameterRef="{size}"/><x:LinearAdjustment slope="8" intercept="0"/></x:DynamicValue>
</x:SizeInBits></x:BinaryDataEncoding></x:BinaryParameterType>"""


@pytest.mark.parametrize("seed", range(8))
def test_random_definitions_read_back(seed):
    rng = random.Random(seed)
    types, parameters, containers, values = [], [], [], {}
    for c in range(rng.randint(1, 4)):
        names = []
        for k in range(rng.randint(1, 30)):
            name = f"c{c}p{k}"
            xml, make = random_type(rng, f"{name}_T")
            types.append(xml)
            parameters.append((name, f"{name}_T"))
            names.append(name)
            values[name] = make
        if rng.random() < 0.5:  # a blob sized by the field before it moves every later field
            at = rng.randint(0, len(names))
            types.append(SIZED_BLOB.format(name=f"c{c}blob_T", size=f"c{c}size"))
            parameters += [(f"c{c}size", "U11"), (f"c{c}blob", f"c{c}blob_T")]
            names[at:at] = [f"c{c}size", f"c{c}blob"]
            values[f"c{c}blob"] = lambda n: [rng.randbytes(rng.randint(0, 9)) for _ in range(n)]
        containers.append((f"C{c}", 100 + c, names))
    xml = document("".join(types), parameters, "".join(child(n, "CCSDSPacket", a, e) for n, a, e in containers),
                   style=rng.choice(["prefixed", "default", "none"]))
    definition = xtce.load(xml)
    expected, packets, owners = {}, [], []
    for name, _, entries in containers:
        n = rng.randint(1, 40)
        columns = {e: values[e](n) for e in entries if e in values}  # sizes come from the blobs
        columns["SRC_SEQ_CTR"] = list(range(n))
        packed = definition.pack_columns(name, columns)
        starts = packet_offsets(packed, length_field=LENGTH, length_adjust=7).tolist()
        packets += [packed[a:b] for a, b in zip(starts, starts[1:] + [len(packed)])]
        owners += [name] * n
        expected[name] = columns
    order = list(range(len(packets)))
    rng.shuffle(order)
    data = b"".join(packets[i] for i in order)
    got = definition.unpack_columns(data)
    assert sorted(got) == sorted(expected)
    assert_same_columns(got, decoded_in_python(definition, data))
    for name, columns in expected.items():
        # rows keep file order: their sequence counters come as shuffled
        rows = got[name]["SRC_SEQ_CTR"].tolist()
        assert sorted(rows) == list(range(len(rows)))
        for parameter, column in columns.items():
            assert got[name][parameter].tolist() == [column[i] for i in rows], parameter
        # and what was read packs back into that container's packets, in file order
        assert definition.pack_columns(name, got[name]) == b"".join(packets[i] for i in order if owners[i] == name)


# ---------------------------------------------------------------------------
# Refusals

BAD_DEFINITIONS = [
    pytest.param('<x:FloatParameterType name="MIL"><x:FloatDataEncoding sizeInBits="32" encoding="MILSTD_1750A"/>'
                 "</x:FloatParameterType>", "MILSTD_1750A", id="mil-std-float"),
    pytest.param('<x:FloatParameterType name="MIL"><x:FloatDataEncoding sizeInBits="128"/></x:FloatParameterType>',
                 "128-bit", id="128-bit-float"),
    pytest.param('<x:StringParameterType name="MIL"><x:StringDataEncoding><x:SizeInBits><x:TerminationChar>00'
                 "</x:TerminationChar></x:SizeInBits></x:StringDataEncoding></x:StringParameterType>",
                 "<TerminationChar>", id="terminated-string"),
    pytest.param('<x:StringParameterType name="MIL"><x:StringDataEncoding><x:Variable maxSizeInBits="64">'
                 '<x:LeadingSize sizeInBitsOfSizeTag="8"/></x:Variable></x:StringDataEncoding>'
                 "</x:StringParameterType>",
                 "<Variable>", id="leading-size-string"),
    pytest.param('<x:ArrayParameterType name="MIL" arrayTypeRef="U8"/>', "ArrayParameterType", id="array"),
    pytest.param('<x:AbsoluteTimeParameterType name="MIL"/>', "AbsoluteTimeParameterType", id="time"),
    pytest.param('<x:IntegerParameterType name="MIL"><x:IntegerDataEncoding sizeInBits="8"><x:DefaultCalibrator>'
                 "<x:MathOperationCalibrator/></x:DefaultCalibrator></x:IntegerDataEncoding></x:IntegerParameterType>",
                 "<MathOperationCalibrator>", id="math-calibrator"),
    pytest.param('<x:IntegerParameterType name="MIL"><x:IntegerDataEncoding sizeInBits="8"><x:ContextCalibratorList/>'
                 "</x:IntegerDataEncoding></x:IntegerParameterType>", "<ContextCalibratorList>", id="context"),
    pytest.param('<x:IntegerParameterType name="MIL"><x:IntegerDataEncoding sizeInBits="70"/>'
                 "</x:IntegerParameterType>", "sizeInBits must be", id="wide-integer"),
    pytest.param('<x:IntegerParameterType name="MIL"><x:IntegerDataEncoding encoding="zigzag"/>'
                 "</x:IntegerParameterType>", "'zigzag'", id="unknown-encoding"),
]


@pytest.mark.parametrize("bad_type, message", BAD_DEFINITIONS)
def test_refused_types_name_the_parameter_and_line(bad_type, message):
    used = document(bad_type, [("thing", "MIL"), ("g", "U16")], child("A", "CCSDSPacket", 1, ["thing"])
                    + child("G", "CCSDSPacket", 2, ["g"]))
    # Refused where the container is used, not at load: its recipe, or a packet that is one of it.
    definition = xtce.load(used)
    good = definition.pack_columns("G", {"g": [1, 2]})
    assert definition.unpack_columns(good)["G"]["g"].tolist() == [1, 2]
    for use in (lambda: definition.recipe("A"), lambda: definition.layout("A"),
                lambda: definition.unpack_columns(good + header_bytes(1, 9) + b"\0\0\0")):
        with pytest.raises(DefinitionError, match="parameter 'thing'") as caught:
            use()
        assert message in str(caught.value)
        line = next(i for i, text in enumerate(used.splitlines(), 1) if 'name="MIL"' in text)
        assert f"line {line}" in str(caught.value)
    # The same type, unused, never stops anything.
    unused = document(bad_type, [("thing", "MIL")], child("A", "CCSDSPacket", 1, []))
    assert list(xtce.load(unused).containers) == ["CCSDSPacket", "A"]


BAD_CONTAINERS = [
    pytest.param('<x:ParameterRefEntry parameterRef="v"><x:RepeatEntry><x:Count><x:FixedValue>2</x:FixedValue>'
                 "</x:Count></x:RepeatEntry></x:ParameterRefEntry>", "<RepeatEntry>", id="repeat"),
    pytest.param('<x:ParameterRefEntry parameterRef="v"><x:IncludeCondition><x:Comparison parameterRef="v" '
                 'value="1"/></x:IncludeCondition></x:ParameterRefEntry>', "<IncludeCondition>", id="include"),
    pytest.param('<x:ArrayParameterRefEntry parameterRef="v"/>', "<ArrayParameterRefEntry>", id="array-entry"),
    pytest.param('<x:ParameterRefEntry parameterRef="nothing"/>', "'nothing'", id="undefined-parameter"),
    pytest.param('<x:ContainerRefEntry containerRef="A"/>', "includes itself", id="cycle"),
]


@pytest.mark.parametrize("entry, message", BAD_CONTAINERS)
def test_refused_entries(entry, message):
    types = '<x:IntegerParameterType name="U8"><x:IntegerDataEncoding sizeInBits="8"/></x:IntegerParameterType>'
    text = document(types, [("v", "U8")], '<x:SequenceContainer name="A"><x:EntryList>'
                    + entry + "</x:EntryList></x:SequenceContainer>")
    with pytest.raises(DefinitionError, match="line [0-9]+") as caught:
        xtce.load(text).recipe("A")
    assert message in str(caught.value)


@pytest.mark.parametrize("text, message", [
    pytest.param('<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>'
                 "<SpaceSystem>&b;</SpaceSystem>", "entity declarations", id="entity-bomb"),
    pytest.param('<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
                 "<SpaceSystem>&e;</SpaceSystem>", "entity declarations", id="external-entity"),
    pytest.param('<?xml version="1.0"?><!DOCTYPE x SYSTEM "http://example.invalid/x.dtd"><SpaceSystem/>',
                 "no <SequenceContainer>", id="external-dtd-not-fetched"),
    pytest.param("<SpaceSystem><ContainerSet>", "not well-formed", id="truncated"),
    pytest.param("<SpaceSystem><TelemetryMetaData><ContainerSet>" + "".join(
        f'<SequenceContainer name="C{i}"><BaseContainer containerRef="C{i + 1}"/></SequenceContainer>'
        for i in reversed(range(300))) + '<SequenceContainer name="C300"/></ContainerSet></TelemetryMetaData>'
        "</SpaceSystem>", "more than 100 deep", id="deep-inheritance"),
    pytest.param("<SpaceSystem/>", "no <SequenceContainer>", id="empty"),
])
def test_hostile_documents(text, message):
    with pytest.raises(DefinitionError, match=message):
        xtce.load(text).containers  # every container compiled


def test_bad_captures_name_packet_and_offset():
    definition = xtce.load(document(FEATURE_TYPES, FEATURE_PARAMETERS, FEATURE_CONTAINERS))
    good = definition.pack_columns("B", {"kind": [6], "blob": [b"ab"], "after": [1]})
    # an APID no container has
    stray = header_bytes(99, 8) + b"\0\0"
    with pytest.raises(ValueError, match=f"packet 1 at byte offset {len(good)} matches no concrete container"):
        definition.unpack_columns(good + stray)
    # kind 5 meets the abstract SEVEN but not B's kind > 5
    with pytest.raises(ValueError, match="abstract container 'SEVEN'"):
        definition.unpack_columns(good + header_bytes(7, 7) + b"\x05")
    # shorter than its container (the blob's size runs past the end)
    short = bytearray(good)
    short[4:6] = (len(good) - 8).to_bytes(2, "big")
    with pytest.raises(ValueError, match="packet 1 at byte offset 11 is .* shorter than the"):
        definition.unpack_columns(good + bytes(short[:-1]))
    # a trailing partial packet
    with pytest.raises(ValueError, match="trailing partial packet"):
        definition.unpack_columns(good + good[:-1])
    # longer packets: decoded, one warning per container
    longer = bytearray(good + b"\xee\xee")
    longer[4:6] = (len(longer) - 7).to_bytes(2, "big")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        columns = definition.unpack_columns(bytes(longer) * 3 + good)
    assert [str(w.message) for w in caught] == [
        "3 packets of container 'B' hold bytes after its last field, which were not decoded"]
    assert columns["B"]["after"].tolist() == [1, 1, 1, 1]
    # an enumeration value without a label, with derived
    a = definition.pack_columns("A", {**{k: v[:1] for k, v in A_COLUMNS.items()}, "e": [3]})
    assert definition.unpack_columns(a)["A"]["e"].tolist() == [3]
    with pytest.raises(ValueError, match="packet 0 at byte offset 0: e = 3 has no label"):
        xtce.load(document(FEATURE_TYPES.replace('maxValue="15" ', 'maxValue="2" '), FEATURE_PARAMETERS,
                           FEATURE_CONTAINERS)).unpack_columns(a, derived=True)


def test_prefix_bytes_are_skipped():
    definition = xtce.load(document(FEATURE_TYPES, FEATURE_PARAMETERS, FEATURE_CONTAINERS))
    packets = definition.pack_columns("B", {"kind": [6, 7], "blob": [b"ab", b""], "after": [1, 2]})
    first = packets[:len(packets) - 9]
    data = b"PFX1" + first + b"PFX2" + packets[len(first):]
    columns = definition.unpack_columns(data, skip_header_bytes=4)["B"]
    assert columns["after"].tolist() == [1, 2] and columns["blob"].tolist() == [b"ab", b""]


def test_mutated_definitions_only_raise_definition_errors():
    """A short seeded run of the fuzz target: random mutations of real and generated definitions."""
    sources = [document(FEATURE_TYPES, FEATURE_PARAMETERS, FEATURE_CONTAINERS).encode()]
    if os.path.isdir(SHARED):
        sources += [read(GEO_XML)]
    sys.path.insert(0, os.path.join(ROOT, "fuzz"))
    try:
        import fuzz_xtce  # noqa: PLC0415
    finally:
        sys.path.remove(os.path.join(ROOT, "fuzz"))
    rng = random.Random(1)
    for _ in range(300):
        fuzz_xtce.check(fuzz_xtce.mutate(rng.choice(sources), rng))


# ---------------------------------------------------------------------------
# Front ends: Dask and the command line


def mixed_capture(definition):
    """Packets of A and B interleaved, with a 2-byte prefix before each."""
    a = definition.pack_columns("A", A_COLUMNS)
    b = definition.pack_columns("B", {"kind": [6, 7, 8], "blob": [b"", b"xy", b"abcd"], "after": [7, 8, 9]})
    cut = [bytes(p) for data in (a, b)
           for p in np.split(np.frombuffer(data, np.uint8), packet_offsets(data, length_field=LENGTH,
                                                                           length_adjust=7)[1:])]
    order = [0, 3, 1, 4, 5, 2]
    return b"".join(b"\xaa\xbb" + cut[i] for i in order)


def test_read_xtce_matches_unpack_columns(tmp_path):
    bcd = pytest.importorskip("bitframe_capture.dask")
    definition = xtce.load(document(FEATURE_TYPES, FEATURE_PARAMETERS, FEATURE_CONTAINERS))
    data = mixed_capture(definition)
    paths = [tmp_path / "one.bin", tmp_path / "two.bin"]
    for path in paths:
        path.write_bytes(data)
    expected = definition.unpack_columns(data, skip_header_bytes=2, derived=True)
    offsets = packet_offsets(data, length_field={**LENGTH, "offset_bits": 48}, length_adjust=9) + 2
    for container, rows in (("A", [0, 2, 5]), ("B", [1, 3, 4])):
        frame = bcd.read_xtce([str(p) for p in paths], definition, container, skip_header_bytes=2,
                              derived=True, blocksize=40).compute(scheduler="sync")
        assert len(frame) == 6
        for name, column in expected[container].items():
            got, want = frame[name].tolist(), column.tolist() * 2
            assert got == want or np.array_equal(got, want, equal_nan=True), name
        assert frame["offset"].tolist() == offsets[rows].tolist() * 2
        assert frame["file"].astype(str).tolist() == [str(paths[0])] * 3 + [str(paths[1])] * 3
        # A file a partition: a selection of columns reaches the partitions.
        chosen = ["offset", *list(expected[container])[-2:]]
        some = bcd.read_xtce([str(p) for p in paths], definition, container, skip_header_bytes=2,
                             derived=True)[chosen].compute(scheduler="sync")
        assert list(some.columns) == chosen
        assert some.reset_index(drop=True).equals(frame[chosen].reset_index(drop=True))


def test_command_line(tmp_path, capsys, monkeypatch):
    pq = pytest.importorskip("pyarrow.parquet")
    import bitframe_capture.__main__ as command
    from bitframe_capture.__main__ import main
    monkeypatch.setattr(command, "_BLOCK", 60)  # several runs of packets per capture
    definition_path = tmp_path / "definition.xml"
    definition_path.write_text(document(FEATURE_TYPES, FEATURE_PARAMETERS, FEATURE_CONTAINERS))
    definition = xtce.load(definition_path)
    capture = tmp_path / "capture.bin"
    capture.write_bytes(mixed_capture(definition))
    out = tmp_path / "out"
    assert main([str(definition_path), str(capture), str(capture), "--out", str(out), "--skip-header-bytes", "2",
                 "--derived"]) == 0
    summary = capsys.readouterr().out
    assert summary.startswith("12 packets (A 6; B 6), ") and str(out) in summary
    table = pq.read_table(out / "B.parquet")
    assert table.column("blob").to_pylist() == [b"", b"xy", b"abcd"] * 2
    assert pq.read_table(out / "A.parquet").column("e").to_pylist() == ["OFF", "ON", "OTHER"] * 2
    # errors: one line on stderr, status 1
    assert main([str(definition_path), str(capture), "--out", str(out)]) == 1
    assert "capture.bin: trailing partial packet at byte offset 7" in capsys.readouterr().err  # the prefixes
    with pytest.raises(SystemExit):
        main(["--help"])
    assert "example:" in capsys.readouterr().out


def test_roots_and_names():
    # Two trees: the CCSDS one, and a second header with its own child.
    containers = (FEATURE_CONTAINERS + '<x:SequenceContainer name="OTHER" abstract="true"><x:EntryList>'
                  '<x:ParameterRefEntry parameterRef="VERSION"/></x:EntryList></x:SequenceContainer>'
                  + child("LEAF", "OTHER", 1, []).replace('parameterRef="PKT_APID"', 'parameterRef="VERSION"'))
    definition = xtce.load(document(FEATURE_TYPES, FEATURE_PARAMETERS, containers))
    assert definition.root is None and definition.roots == ("CCSDSPacket", "OTHER")
    packets = definition.pack_columns("A", A_COLUMNS)
    with pytest.raises(ValueError, match="no single root container .*CCSDSPacket, OTHER.*root="):
        definition.unpack_columns(packets)
    assert list(definition.unpack_columns(packets, root="CCSDSPacket")) == ["A"]
    with pytest.raises(ValueError, match="matches no concrete container"):
        definition.unpack_columns(packets, root="OTHER")  # version 0 is not LEAF's 1
    with pytest.raises(KeyError, match="no container named 'nothing'"):
        definition.recipe("nothing")
    with pytest.raises(ValueError, match="abstract"):
        definition.pack_columns("CCSDSPacket", {"VERSION": [0]})
