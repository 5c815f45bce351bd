"""Pack a spacecraft housekeeping packet from a recipe, then read it back.

The packet starts with a six-byte primary header of small bit fields (version,
type, APID, sequence count, length), followed by housekeeping data that is
deliberately not byte-aligned: counters, signed temperatures in 12-bit two's
complement, a sign-magnitude current, a bus voltage as an IEEE 754 binary32, a
packed-BCD day count, and a short status text.
"""

import bitframe


def field(name, encoding, bits, **extra):
    return {"name": name, "encoding": encoding, "bits": bits, "byte_order": "big", "reverse_bits": False, **extra}


# One recipe describes the layout; the builder also reads each item's "value".
LAYOUT = [
    # primary header
    field("version", "unsigned", 3),
    field("packet_type", "unsigned", 1),
    field("secondary_header", "unsigned", 1),
    field("apid", "unsigned", 11),
    field("sequence_flags", "unsigned", 2),
    field("sequence_count", "unsigned", 14),
    field("packet_length", "unsigned", 16),
    # housekeeping data
    field("mode", "unsigned", 3),
    field("boot_count", "unsigned", 10),
    field("temp_battery_c", "twos_complement", 12),
    field("temp_radio_c", "twos_complement", 12),
    field("heater_current_ma", "sign_magnitude", 9),
    field("bus_voltage_v", "ieee754", 32),
    field("day_of_mission", "packed_bcd", 16),
    field("status", "us_ascii", 64),
    field("uptime_s", "unsigned", 20, byte_order="little"),
]

HEADER_BITS = 48

# CCSDS counts the packet data field (everything after the primary header) in
# bytes, minus one: a 23-byte data field has packet_length 22.
DATA_FIELD_BYTES = (sum(f["bits"] for f in LAYOUT) - HEADER_BITS + 7) // 8

VALUES = {
    "version": 0, "packet_type": 0, "secondary_header": 1, "apid": 0x1A5, "sequence_flags": 3,
    "sequence_count": 9123, "packet_length": DATA_FIELD_BYTES - 1, "mode": 5, "boot_count": 17,
    "temp_battery_c": -12, "temp_radio_c": 41, "heater_current_ma": -130, "bus_voltage_v": 28.25,
    "day_of_mission": 1234, "status": "NOMINAL", "uptime_s": 654321,
}

# The parser names float formats with their width, so its recipe differs there.
READ_AS = {"bus_voltage_v": "ieee754_f32"}


def without_padding(text, item):
    """A text field shorter than its width is padded with NUL characters: at the
    end when big-endian, at the start when little-endian (the bytes are reversed)."""
    return text.lstrip("\0") if item["byte_order"] == "little" else text.rstrip("\0")


def main():
    pack_recipe = [{**f, "value": VALUES[f["name"]]} for f in LAYOUT]
    packet = bitframe.pack_parameters(pack_recipe)
    print(f"packet ({len(packet)} bytes): {packet.hex(' ')}")

    unpack_recipe = [{**f, "encoding": READ_AS.get(f["name"], f["encoding"])} for f in LAYOUT]
    decoded = bitframe.unpack_parameters(packet, 0, unpack_recipe)
    for item in unpack_recipe:
        if isinstance(decoded[item["name"]], str):
            decoded[item["name"]] = without_padding(decoded[item["name"]], item)

    # No item has offset_bits, so each field starts where the previous one
    # ends. Bit p of the packet is bit 7 - p % 8 (counted from the least
    # significant) of byte p // 8: the byte column points into the hex above.
    rows, offset = [], 0
    for item in unpack_recipe:
        encoding = item["encoding"] + (", little" if item["byte_order"] == "little" else "")
        rows.append((offset, offset // 8, item["bits"], encoding, item["name"], repr(decoded[item["name"]])))
        offset += item["bits"]
    enc_w = max(len(r[3]) for r in rows)
    name_w = max(len(r[4]) for r in rows)
    print(f"  {'bit':>4} {'byte':>4} {'bits':>4}  {'encoding':<{enc_w}}  {'name':<{name_w}}  value")
    for bit, byte, bits, encoding, name, value in rows:
        print(f"  {bit:>4} {byte:>4} {bits:>4}  {encoding:<{enc_w}}  {name:<{name_w}}  {value}")

    assert decoded == VALUES, "round trip changed a value"
    print("round trip: all fields match")


if __name__ == "__main__":
    main()
