"""Runs the module fuzzer's TestOneInput on random inputs in one long-lived
process, the way a finding that depends on earlier inputs shows itself, and
keeps the last inputs so that such a finding can be replayed and shrunk.

    # random inputs; on a failure the last --ring inputs go to DIR/<n>/
    python fuzz/sequence_driver.py run --seed 1 --seconds 600 --out DIR [--keep-going] [--diagnose]
    # one saved sequence again, in this (fresh) process, in file-name order
    python fuzz/sequence_driver.py replay DIR/1 [--diagnose]
    # the shortest sequence found that still fails the same way, to DIR/1-shrunk
    python fuzz/sequence_driver.py shrink DIR/1 [--minutes 20]
    # the reference-count check against what it must ignore and what it must see
    python fuzz/sequence_driver.py selftest

Each run watches the reference-count check of fuzz_module.checked_call: it
notes every garbage collection that runs between the gathering of a call's
arguments and the end of the check, and with --diagnose (slow: a referrer
scan at every such collection) it names the referrers of the checked objects
that the collection freed. A failure prints the object that failed the check
and what refers to it. A replay in a fresh process gives the same inputs,
not the same addresses: a failure that depends on where objects lie (a slot
of the type cache, say) may not come back, while one that depends on the
inputs alone does, and shrinks to the input that shows it.

--gc-threshold N sets the young generation's threshold (2000 by default in
3.13), which makes collections, and anything that depends on where they
fall, that much more frequent. --fill-type-cache N puts the fuzzer's shared
mortal strs (encoding names, byte orders, keys) into the interpreter's
type-attribute cache every N inputs, as names looked up on a pool of
classes: the cache holds a reference to each name, and any lookup during a
later call may take its slot and release it. Use one core: run it with nice
and never several at once.
"""

import argparse
import gc
import os
import pathlib
import random
import subprocess
import sys
import time
import traceback

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import fuzz_module  # noqa: E402


class Watch:
    """What happened around the reference-count check of the current call."""

    def __init__(self, diagnose):
        self.diagnose = diagnose
        self.reset()

    def reset(self):
        self.window = False  # from the gathering of the arguments to the end of the check
        self.found = None  # the checker's own map of the objects it counts
        self.collections = []  # (generation, collected) inside the window
        self.freed = []  # descriptions of referrers that such a collection freed
        self.before = None

    def referrers(self):
        """id -> description of each referrer of each checked object, without
        keeping any of them alive."""
        out = {}
        own = (self.found, self.tracked())
        for oid, obj in list(self.found.items()):
            for r in gc.get_referrers(obj):
                if any(r is o for o in own):
                    continue  # the checker's own containers
                if type(r) is tuple and len(r) == 2 and r[0] is obj and type(r[1]) is int:
                    continue  # an (object, count) pair, as the check once kept its counts
                out[(oid, id(r))] = (short(obj), describe(r))
        return out

    def tracked(self):
        """The check's list of the objects it counts, once it has one."""
        frame = sys._getframe()
        while frame is not None and frame.f_code.co_name not in ("call", "checked_call"):
            frame = frame.f_back
        return frame.f_locals.get("tracked") if frame is not None else None

    def on_gc(self, phase, info):
        if not self.window:
            return
        if phase == "start" and self.diagnose and self.found:
            self.before = self.referrers()
        if phase == "stop":
            self.collections.append((info["generation"], info["collected"]))
            if self.before is not None:
                after = self.referrers()
                self.freed += [v for k, v in self.before.items() if k not in after]
                self.before = None


def short(obj, limit=60):
    try:
        text = repr(obj)
    except Exception as e:  # a Strange object's repr raises
        text = f"<repr failed: {type(e).__name__}>"
    return f"{type(obj).__name__} {text[:limit]}"


def describe(obj):
    if type(obj).__name__ == "cell":
        return "cell (a closure variable)"
    return short(obj, 120)


WATCH = Watch(False)


class CollectorProxy:
    """Stands in for the gc module inside fuzz_module: its enable() closes
    the window in which a collection can disturb the counts."""

    def __getattr__(self, name):
        return getattr(gc, name)

    def enable(self):
        WATCH.window = False
        gc.enable()


def instrument(diagnose):
    WATCH.diagnose = diagnose
    original = fuzz_module.held_objects

    def held_objects(value, found, depth=0):
        if WATCH.found is not found:  # the first gathering of a new call
            WATCH.reset()
            WATCH.found = found
            WATCH.window = True
        return original(value, found, depth)

    fuzz_module.held_objects = held_objects
    fuzz_module.gc = CollectorProxy()
    gc.callbacks.append(WATCH.on_gc)


CLASSES = [type(f"Pool{i}", (), {}) for i in range(48)]
SHARED = [s for s in dict.fromkeys(fuzz_module.ENCODINGS + fuzz_module.BYTE_ORDERS + fuzz_module.KEYS)
          if sys.getrefcount(s) < fuzz_module.IMMORTAL]


def fill_type_cache():
    """Type-attribute lookups of the shared strs: each lookup's slot depends
    on the class's version tag and the name's address, and holds the name."""
    for c in CLASSES:
        for name in SHARED:
            getattr(c, name, None)


def is_refcount_failure(exc):
    return isinstance(exc, AssertionError) and "reference count changed" in str(exc.args)


def report(exc, out=sys.stderr):
    """The failure, and for a reference-count failure the object and its referrers."""
    print("".join(traceback.format_exception_only(exc)).strip(), file=out)
    if is_refcount_failure(exc):
        # The innermost frame that counts: checked_call (call before it had one).
        tb, walk = None, exc.__traceback__
        while walk is not None:
            if walk.tb_frame.f_code.co_name in ("call", "checked_call"):
                tb = walk
            walk = walk.tb_next
        if tb is not None:
            obj = tb.tb_frame.f_locals.get("o")
            print(f"  object: {short(obj)} (id {id(obj):#x})", file=out)
            for r in gc.get_referrers(obj):
                if r is not tb.tb_frame and r is not WATCH.found:
                    print(f"    referrer now: {describe(r)}", file=out)
    print(f"  collections between the gathering of the arguments and the last count: {WATCH.collections}",
          file=out)
    for obj, ref in WATCH.freed:
        print(f"    freed by such a collection: a reference to {obj} from {ref}", file=out)


def save(ring, directory):
    directory.mkdir(parents=True, exist_ok=True)
    for i, data in enumerate(ring):
        (directory / f"{i:06d}").write_bytes(data)


def run(args):
    instrument(args.diagnose)
    if args.gc_threshold:
        gc.set_threshold(args.gc_threshold)
    rng = random.Random(args.seed)
    out = pathlib.Path(args.out)
    ring = []
    failures = refcount_failures = count = 0
    start = time.monotonic()
    while time.monotonic() - start < args.seconds and (not args.count or count < args.count):
        data = rng.randbytes(rng.randrange(args.max_len + 1))
        ring.append(data)
        if len(ring) > args.ring:
            del ring[: len(ring) - args.ring]
        count += 1
        if args.fill_type_cache and count % args.fill_type_cache == 1:
            fill_type_cache()
        try:
            fuzz_module.TestOneInput(data)
        except Exception as e:
            failures += 1
            refcount_failures += is_refcount_failure(e)
            print(f"== failure {failures} at input {count}", file=sys.stderr)
            report(e)
            save(ring, out / str(failures))
            if not args.keep_going:
                break
            ring.clear()
        finally:
            gc.enable()  # a failed check leaves the collector off
        if count % 100000 == 0:
            print(f"{count} inputs, {failures} failures ({refcount_failures} reference-count), "
                  f"{time.monotonic() - start:.0f} s", file=sys.stderr, flush=True)
    print(f"sequence_driver: {count} inputs in {time.monotonic() - start:.0f} s, {failures} failures, "
          f"{refcount_failures} of them reference-count failures")
    return 1 if failures else 0


def load(directory):
    return [p.read_bytes() for p in sorted(pathlib.Path(directory).iterdir()) if p.is_file()]


def replay(args):
    instrument(args.diagnose)
    if args.gc_threshold:
        gc.set_threshold(args.gc_threshold)
    inputs = load(args.dir)
    for i, data in enumerate(inputs):
        try:
            fuzz_module.TestOneInput(data)
        except Exception as e:
            print(f"sequence_driver: input {i} of {len(inputs)} fails", file=sys.stderr)
            report(e)
            return 3 if is_refcount_failure(e) else 2
    print(f"sequence_driver: {len(inputs)} inputs replayed, no failure")
    return 0


def fails(inputs, scratch, gc_threshold):
    """Whether the sequence fails the reference-count check in a fresh process."""
    save_fresh(inputs, scratch)
    command = [sys.executable, __file__, "replay", str(scratch)]
    if gc_threshold:
        command += ["--gc-threshold", str(gc_threshold)]
    done = subprocess.run(command, capture_output=True, env=dict(os.environ, PYTHONHASHSEED="0"), check=False)
    return done.returncode == 3


def save_fresh(inputs, directory):
    directory.mkdir(parents=True, exist_ok=True)
    for p in directory.iterdir():
        p.unlink()
    save(inputs, directory)


def shrink(args):
    """Delta debugging over the sequence (drop chunks while it still fails),
    then over the bytes of each remaining input, within a time budget."""
    deadline = time.monotonic() + args.minutes * 60
    inputs = load(args.dir)
    scratch = pathlib.Path(args.dir + "-scratch")
    if not fails(inputs, scratch, args.gc_threshold):
        print("sequence_driver: the sequence does not fail in a fresh process; nothing to shrink")
        return 1
    chunk = max(1, len(inputs) // 2)
    while chunk >= 1 and time.monotonic() < deadline:
        i, removed = 0, False
        while i < len(inputs) and time.monotonic() < deadline:
            candidate = inputs[:i] + inputs[i + chunk:]
            if candidate and fails(candidate, scratch, args.gc_threshold):
                inputs, removed = candidate, True
                print(f"  {len(inputs)} inputs", file=sys.stderr, flush=True)
            else:
                i += chunk
        if not removed:
            chunk //= 2
    for n in range(len(inputs)):
        cut = len(inputs[n]) // 2
        while cut >= 1 and time.monotonic() < deadline:
            candidate = inputs[:n] + [inputs[n][:-cut]] + inputs[n + 1:]
            if fails(candidate, scratch, args.gc_threshold):
                inputs = candidate
            else:
                cut //= 2
    target = pathlib.Path(args.dir + "-shrunk")
    save_fresh(inputs, target)
    print(f"sequence_driver: {len(inputs)} inputs ({sum(map(len, inputs))} bytes) in {target}")
    return 0


def selftest(args):
    """The reference-count check of fuzz_module.checked_call ignores what the
    type cache and the collector release between its counts, and still sees
    one reference dropped or kept by the call."""
    import ctypes

    import bitframe

    def naive_counts(action, obj):
        # The check as it was: counted with the cache and the collector as they are.
        before = sys.getrefcount(obj)
        action()
        return before, sys.getrefcount(obj)

    def failing_pack():
        try:
            bitframe.pack_parameters(recipe)
        except ValueError:
            pass

    shared = "reverse_bits"  # interned: the same str as the fuzzer's and the engines' key
    # The name is made at run time: a str of this test's own, which part 3
    # may take a reference from and give it back.
    recipe = [{"name": "".join(["it", "em"]), "encoding": "nope", "bits": 8, "byte_order": "big", shared: False,
               "value": 1}]
    # 1. The type cache: the name held by thousands of its slots; a failing
    # call's own lookups that miss the cache (the note added to the exception,
    # its str()) take some of them.
    classes = [type(f"Named{i}", (), {}) for i in range(3000)]

    def fill():
        for c in classes * 2:  # the second lookup lands in the slot of the class's version tag
            getattr(c, shared, None)

    drops = 0
    for _ in range(20):
        fill()
        before, after = naive_counts(failing_pack, shared)
        drops += after < before
        fill()
        fuzz_module.checked_call(bitframe.pack_parameters, [recipe], {}, True, True)
    # How often a call takes such a slot depends on addresses: shown, not required.
    print(f"type cache: counted as before, {drops} of 20 calls dropped a reference; the check passed all 20")
    # 2. The collector: garbage holding the name, freed by a collection that
    # any allocation of a container may start (here at every one).
    def garbage():
        for _ in range(50):
            d = {shared: 1}
            d["self"] = d

    threshold = gc.get_threshold()
    gc.disable()
    try:
        garbage()
        gc.set_threshold(1)
        before = sys.getrefcount(shared)
        gc.collect(0)  # what the next allocation of a container may start
        after = sys.getrefcount(shared)
        print(f"collector, counted as before: {before} -> {after}")
        gc.disable()
        garbage()
        gc.enable()
        fuzz_module.checked_call(bitframe.pack_parameters, [recipe], {}, True, True)
        print("collector: the check passes with that garbage pending and a collection due at every allocation")
    finally:
        gc.set_threshold(*threshold)
        gc.enable()
    # 3. A reference dropped, and one kept, by the call itself.
    name = recipe[0]["name"]
    for what, slip, undo in (("dropped", ctypes.pythonapi.Py_DecRef, ctypes.pythonapi.Py_IncRef),
                             ("kept", ctypes.pythonapi.Py_IncRef, ctypes.pythonapi.Py_DecRef)):
        def slipping_pack(recipe, slip=slip):
            try:
                return bitframe.pack_parameters(recipe)
            finally:
                slip(ctypes.py_object(name))
        try:
            fuzz_module.checked_call(slipping_pack, [recipe], {}, True, True)
        except AssertionError as e:
            assert "reference count changed" in str(e.args), e
            print(f"a reference {what} by the call: caught, {e.args[0][-2]} -> {e.args[0][-1]}")
        else:
            raise AssertionError(f"a reference {what} by the call went unnoticed")
        finally:
            undo(ctypes.py_object(name))
    print("sequence_driver: selftest passed")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="mode", required=True)
    r = sub.add_parser("run")
    r.add_argument("--seed", type=int, default=0)
    r.add_argument("--seconds", type=float, default=600)
    r.add_argument("--count", type=int, default=0)
    r.add_argument("--max-len", type=int, default=512)
    r.add_argument("--ring", type=int, default=4000)
    r.add_argument("--out", default="build/sequences")
    r.add_argument("--keep-going", action="store_true")
    r.add_argument("--gc-threshold", type=int, default=0)
    r.add_argument("--fill-type-cache", type=int, default=0)
    r.add_argument("--diagnose", action="store_true")
    p = sub.add_parser("replay")
    p.add_argument("dir")
    p.add_argument("--diagnose", action="store_true")
    p.add_argument("--gc-threshold", type=int, default=0)
    s = sub.add_parser("shrink")
    s.add_argument("dir")
    s.add_argument("--minutes", type=float, default=20)
    s.add_argument("--gc-threshold", type=int, default=0)
    sub.add_parser("selftest")
    args = parser.parse_args()
    return {"run": run, "replay": replay, "shrink": shrink, "selftest": selftest}[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
