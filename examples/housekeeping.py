"""Pack and unpack a housekeeping packet (placeholder until the recipe engine lands)."""

import bitframe

print(hex(bitframe.encode_twos_complement(-40, 12)), bitframe.decode_twos_complement(0xFD8, 12))
