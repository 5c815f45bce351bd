"""recipe_from_csv: CSV packet definitions (name, data_type, bit_length,
bit_offset, byte_order) into recipes for CCSDS space packets. Expected
values come from packets built by pack_parameters from a recipe written out
by hand."""

import bitframe
import pytest

from bitframe_capture import recipe_from_csv, unpack_columns
from recipes import item

HEADER_NAMES = ["CCSDS_VERSION_NUMBER", "CCSDS_PACKET_TYPE", "CCSDS_SECONDARY_FLAG", "CCSDS_APID",
                "CCSDS_SEQUENCE_FLAG", "CCSDS_SEQUENCE_COUNT", "CCSDS_PACKET_LENGTH"]


def write(tmp_path, text, name="definition.csv"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return path


def placed(recipe):
    """(name, encoding, bits, offset_bits, byte_order) of every item."""
    return [(it["name"], it["encoding"], it["bits"], it["offset_bits"], it["byte_order"]) for it in recipe]


def test_the_primary_header_comes_first(tmp_path):
    recipe = recipe_from_csv(write(tmp_path, "name,data_type,bit_length\n"))
    assert placed(recipe) == [
        ("CCSDS_VERSION_NUMBER", "unsigned", 3, 0, "big"), ("CCSDS_PACKET_TYPE", "unsigned", 1, 3, "big"),
        ("CCSDS_SECONDARY_FLAG", "unsigned", 1, 4, "big"), ("CCSDS_APID", "unsigned", 11, 5, "big"),
        ("CCSDS_SEQUENCE_FLAG", "unsigned", 2, 16, "big"), ("CCSDS_SEQUENCE_COUNT", "unsigned", 14, 18, "big"),
        ("CCSDS_PACKET_LENGTH", "unsigned", 16, 32, "big")]


@pytest.mark.parametrize(("text", "fields"), [
    pytest.param("name,data_type,bit_length\nvolts,uint,12\ntemp,int,12\n",
                 [("volts", "unsigned", 12, 48, "big"), ("temp", "twos_complement", 12, 60, "big")], id="follow"),
    # fill takes its bits; floats by width; text as ISO 8859-1; spaces and case forgiven.
    pytest.param("name, data_type, bit_length\nspare, fill, 4\nh, FLOAT, 16\nf, float, 32\nd, float, 64\n"
                 "label, str, 24\n",
                 [("h", "ieee754_f16", 16, 52, "big"), ("f", "ieee754_f32", 32, 68, "big"),
                  ("d", "ieee754_f64", 64, 100, "big"), ("label", "iso_8859_1", 24, 164, "big")], id="types"),
    # A bit_offset counts from the packet's first bit; an empty one follows.
    pytest.param("name,data_type,bit_length,bit_offset,byte_order\na,uint,8,64,\nb,uint,16,,little\n"
                 "c,uint,32,,2143\nd,uint,8,50,BIG\n",
                 [("a", "unsigned", 8, 64, "big"), ("b", "unsigned", 16, 72, "little"),
                  ("c", "unsigned", 32, 88, "2143"), ("d", "unsigned", 8, 50, "big")], id="offsets-and-orders"),
    pytest.param("\ufeffname,data_type,bit_length\n\nx,uint,1\n", [("x", "unsigned", 1, 48, "big")], id="bom-blank"),
])
def test_fields_are_placed_as_the_format_means(tmp_path, text, fields):
    recipe = recipe_from_csv(write(tmp_path, text))
    assert [it["name"] for it in recipe[:7]] == HEADER_NAMES
    assert all(it["encoding"] == "unsigned" and it["byte_order"] == "big" for it in recipe[:7])
    assert placed(recipe[7:]) == fields
    assert all(it["reverse_bits"] is False and "value" not in it for it in recipe)


def test_columns_equal_the_values_packed(tmp_path):
    # Two packets written by pack_parameters from a recipe spelled out by hand.
    def packet(seq, volts, temp, current, label):
        return bitframe.pack_parameters([
            item("v", "unsigned", 3, 0), item("t", "unsigned", 1, 0), item("s", "unsigned", 1, 1),
            item("apid", "unsigned", 11, 0x1A5), item("flags", "unsigned", 2, 3), item("seq", "unsigned", 14, seq),
            item("len", "unsigned", 16, 17 - 7),
            item("volts", "unsigned", 12, volts), item("temp", "twos_complement", 12, temp),
            item("spare", "unsigned", 8, 0xAA),
            item("current", "ieee754", 32, current, byte_order="little"), item("label", "iso_8859_1", 24, label)])

    capture = packet(1, 3300, -12, 0.25, "OK\xe9") + packet(2, 4095, 2047, -1.5, "ab ")
    path = write(tmp_path, "name,data_type,bit_length,bit_offset,byte_order\nvolts,uint,12,,\ntemp,int,12,,\n"
                           "spare,fill,8,,\ncurrent,float,32,,little\nlabel,str,24,,\n")
    columns = unpack_columns(capture, recipe_from_csv(path), packet_bytes=17)
    got = {name: column.tolist() for name, column in columns.items()}
    assert got == {"CCSDS_VERSION_NUMBER": [0, 0], "CCSDS_PACKET_TYPE": [0, 0], "CCSDS_SECONDARY_FLAG": [1, 1],
                   "CCSDS_APID": [0x1A5, 0x1A5], "CCSDS_SEQUENCE_FLAG": [3, 3], "CCSDS_SEQUENCE_COUNT": [1, 2],
                   "CCSDS_PACKET_LENGTH": [10, 10], "volts": [3300, 4095], "temp": [-12, 2047],
                   "current": [0.25, -1.5], "label": ["OK\xe9", "ab "]}


@pytest.mark.parametrize(("text", "message"), [
    pytest.param("", "the file is empty", id="empty"),
    pytest.param("name,type,bit_length\n", "line 1: the header has no data_type column", id="header"),
    pytest.param("name,data_type,bit_length\nx,double,8\n", "line 2: data_type 'double' is not one of uint, int, "
                 "float, str, fill", id="type"),
    pytest.param("name,data_type,bit_length\nok,uint,8\n\nx,uint(3),8\n", "line 4: array fields", id="array"),
    pytest.param("name,data_type,bit_length\nx,float,24\n", "line 2: a float field has a bit_length of 16, 32 or "
                 "64, not 24", id="float-width"),
    pytest.param("name,data_type,bit_length\nx,str,12\n", "line 2: a str field is whole bytes", id="str-width"),
    pytest.param("name,data_type,bit_length\nx,uint,\n", "line 2: the bit_length is empty", id="no-length"),
    pytest.param("name,data_type,bit_length\nx,uint,0\n", "line 2: bit_length '0' is not a whole number of 1 or more",
                 id="zero-length"),
    pytest.param("name,data_type,bit_length,bit_offset\nx,uint,8,-1\n", "line 2: bit_offset '-1' is not a whole "
                 "number of 0 or more", id="offset"),
    pytest.param("name,data_type,bit_length\nx,uint,1_6\n", "line 2: bit_length '1_6' is not a whole number",
                 id="underscore"),
    pytest.param("name,data_type,bit_length\nx,uint,8\nx,int,8\n", "line 3: the name 'x' is already used by line 2",
                 id="duplicate"),
    pytest.param("name,data_type,bit_length\nCCSDS_APID,uint,8\n", "already used by the primary header",
                 id="header-name"),
    pytest.param("name,data_type,bit_length\n,uint,8\n", "line 2: the name is empty", id="no-name"),
    pytest.param("name,data_type,bit_length,byte_order\nx,uint,32,1243x\n", "line 2: byte_order '1243x' is not "
                 "big, little or a permutation of the field's 4 bytes", id="order"),
    pytest.param("name,data_type,bit_length,byte_order\nx,uint,16,2143\n", "permutation of the field's 2 bytes",
                 id="order-width"),
    pytest.param("name,data_type,bit_length\nx,uint,8,9\n", "line 2: 4 cells, more than the header's 3", id="cells"),
])
def test_a_bad_row_names_the_file_and_line(tmp_path, text, message):
    path = write(tmp_path, text)
    with pytest.raises(ValueError) as caught:
        recipe_from_csv(path)
    assert str(caught.value).startswith(str(path)) and message in str(caught.value)


def test_fill_names_may_repeat(tmp_path):
    recipe = recipe_from_csv(write(tmp_path, "name,data_type,bit_length\nspare,fill,3\nspare,fill,5\nx,uint,8\n"))
    assert placed(recipe[7:]) == [("x", "unsigned", 8, 56, "big")]
