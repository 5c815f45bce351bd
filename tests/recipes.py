"""Helpers shared by the recipe-engine tests."""


def item(name, encoding, bits, value=None, byte_order="big", reverse_bits=False, **extra):
    d = {"name": name, "encoding": encoding, "bits": bits, "byte_order": byte_order, "reverse_bits": reverse_bits}
    if value is not None:
        d["value"] = value
    d.update(extra)
    return d


def without(d, *keys):
    return {k: v for k, v in d.items() if k not in keys}
