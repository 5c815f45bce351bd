"""Helpers shared by the recipe-engine tests."""

import threading


def item(name, encoding, bits, value=None, byte_order="big", reverse_bits=False, **extra):
    d = {"name": name, "encoding": encoding, "bits": bits, "byte_order": byte_order, "reverse_bits": reverse_bits}
    if value is not None:
        d["value"] = value
    d.update(extra)
    return d


def without(d, *keys):
    return {k: v for k, v in d.items() if k not in keys}


class Alias:
    """A non-str key equal to "bits": a real dict lookup finds it, and
    storing under it replaces "bits"."""

    def __hash__(self):
        return hash("bits")

    def __eq__(self, other):
        return other == "bits"


class Index:
    """An int-like object whose __index__ may first run an action."""

    def __init__(self, value, action=None):
        self.value, self.action = value, action

    def __index__(self):
        if self.action:
            self.action()
        return self.value


def run_in_threads(work, count):
    """Runs work(0) to work(count - 1) in as many threads at once."""
    threads = [threading.Thread(target=work, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
