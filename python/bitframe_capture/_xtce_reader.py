"""XTCE documents read into plain data: parameter types as field encodings,
containers with inheritance resolved into flat lists of fields.

This half of `bitframe_capture.xtce` knows the document: which elements mean
what, the names of its encodings, and what is refused (with the element, its
name and its line). It never sees a capture; `xtce.py` decodes with what it
compiles. A container is compiled when it is first used, and only what it
uses: a construct that is refused stops nothing until then.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np

import bitframe

from ._xtce_xml import Element

__all__ = ["Comparison", "Container", "DefinitionError", "DynamicSize", "Field"]


class DefinitionError(ValueError):
    """A definition that cannot be read or compiled; the message says where."""


# ---------------------------------------------------------------------------
# The vocabulary: names in a document -> the parser's and the builder's names.
# Keys are compared lower-cased.

_INTEGER_ENCODINGS = {  # document name: (parser, builder)
    "unsigned": ("unsigned", "unsigned"),
    "twoscomplement": ("twos_complement", "twos_complement"),
    "onescomplement": ("ones_complement", "ones_complement"),
    "signmagnitude": ("sign_magnitude", "sign_magnitude"),
    "bcd": ("bcd", "bcd"),
    "packedbcd": ("packed_bcd", "packed_bcd"),
}
_IEEE_NAMES = {"ieee754", "ieee754_1985", "ieee-754", "ieee754-1985"}
_IEEE_WIDTHS = {16: "ieee754_f16", 32: "ieee754_f32", 64: "ieee754_f64"}
_TEXT_ENCODINGS = {  # document name: (parser, builder)
    "utf-8": ("utf-8", "utf-8"), "utf-16": ("utf-16", "utf-16"), "utf-16le": ("utf-16le", "utf-16le"),
    "utf-16be": ("utf-16be", "utf-16be"), "utf-32": ("utf-32", "utf-32"), "utf-32le": ("utf-32le", "utf-32le"),
    "utf-32be": ("utf-32be", "utf-32be"), "us-ascii": ("us-ascii", "us-ascii"),
    "iso-8859-1": ("iso-8859-1", "iso-8859-1"), "windows-1252": ("windows-1252", "windows-1252"),
}
_BYTE_ORDERS = {"mostsignificantbytefirst": "big", "leastsignificantbytefirst": "little"}
_OPERATORS: dict[str, np.ufunc] = {"==": np.equal, "!=": np.not_equal, "<": np.less, "<=": np.less_equal,
              ">": np.greater, ">=": np.greater_equal,
              # The entity-escaped forms some documents carry after unescaping are
              # the same; the word forms are XTCE's alternative spelling.
              "eq": np.equal, "neq": np.not_equal, "lt": np.less, "leq": np.less_equal,
              "gt": np.greater, "geq": np.greater_equal}
_PARAMETER_TYPES = ("IntegerParameterType", "FloatParameterType", "EnumeratedParameterType",
                    "StringParameterType", "BinaryParameterType")
_ENCODING_ELEMENTS = ("IntegerDataEncoding", "FloatDataEncoding", "StringDataEncoding", "BinaryDataEncoding")
# Limits that keep the compiler's and the decoder's recursion far from Python's own.
_DEEPEST = 100  # containers inheriting from or including each other
_MOST_DYNAMIC = 100  # fields of dynamic size in one container

# Entry children that change where or whether a field is read.
_REFUSED_ENTRY_PARTS = ("RepeatEntry", "IncludeCondition", "LocationInContainerInBits")



def _where(element: Element) -> str:
    name = element.get("name") or element.get("parameterRef") or element.get("containerRef")
    named = f" {name!r}" if name else ""
    return f"<{element.tag}>{named} (line {element.line})"


def _refuse(element: Element, why: str) -> DefinitionError:
    return DefinitionError(f"{_where(element)}: {why}")


def _number(text: str | None, element: Element, what: str) -> int | float:
    """An attribute or text holding a number: an int when it is one."""
    if text is None:
        raise _refuse(element, f"{what} is missing")
    text = text.strip()
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        raise _refuse(element, f"{what} {text!r} is not a number") from None
    if not math.isfinite(value):
        raise _refuse(element, f"{what} {text!r} is not a finite number")
    return int(value) if value.is_integer() and abs(value) < 2**63 else value


def _whole(text: str | None, element: Element, what: str, low: int = 0, high: int = 2**32 - 1) -> int:
    value = _number(text, element, what)
    if not isinstance(value, int) or not low <= value <= high:
        raise _refuse(element, f"{what} must be a whole number from {low} to {high}, not {text!r}")
    return value


def _ref(name: str) -> str:
    """A reference by path ("/Space/Sub/NAME", "../NAME") names the last part."""
    return name.rpartition("/")[2]


# ---------------------------------------------------------------------------
# Compiled parts: plain data, no XML.


@dataclass(frozen=True)
class DynamicSize:
    """A size in bits that is `slope * value + intercept` of an earlier integer parameter."""

    parameter: str
    slope: int | float
    intercept: int | float


@dataclass(frozen=True, eq=False)
class _Type:
    name: str
    kind: str  # "integer", "float", "enumerated", "string", "binary"
    unpack: str  # the parser's encoding name
    pack: str  # the builder's encoding name
    bits: int | None  # None: sized by `dynamic`
    dynamic: DynamicSize | None
    byte_order: str
    stored_integer: bool  # the raw column is an integer
    labels: tuple[tuple[int, int, str], ...] = ()  # (low, high, label)
    calibrate: Any = None  # raw float64 array -> calibrated float64 array
    line: int = 0


@dataclass(frozen=True)
class Field:
    """One field of a container: a parameter, where it lies and how it is encoded.

    `offset_bits` is the bit position from the packet's first bit, None when
    it depends on a dynamic size before it; `bits` is None for a field whose
    size is dynamic (`size`)."""

    name: str
    type: str
    kind: str
    encoding: str
    offset_bits: int | None
    bits: int | None
    size: DynamicSize | None = None


@dataclass(frozen=True)
class Comparison:
    """One test of a restriction criterion: `parameter operator value`."""

    parameter: str
    operator: str
    value: int | float  # an enumeration's label compared is its raw value
    calibrated: bool  # compares the value through the parameter's calibrator


@dataclass(frozen=True)
class Container:
    """A sequence container, inheritance resolved: every field from the packet's first bit."""

    name: str
    abstract: bool
    base: str | None
    restriction: tuple[Comparison, ...]  # what a packet of `base` must hold to be one of these
    fields: tuple[Field, ...]
    line: int = 0


class _Polynomial:
    """A polynomial calibrator: coefficients from the highest power down."""

    def __init__(self, coefficients: tuple[float, ...]) -> None:
        self.coefficients = coefficients

    def __call__(self, raw: np.ndarray) -> np.ndarray:
        x = raw.astype(np.float64)
        result = np.full(len(x), self.coefficients[0])
        for c in self.coefficients[1:]:  # Horner
            result = result * x + c
        return result


class _Spline:
    """A spline calibrator of order 0 (steps) or 1 (straight lines) through sorted points.
    Outside the points without extrapolation the value is NaN, never a guess."""

    def __init__(self, xs: np.ndarray, ys: np.ndarray, order: int, extrapolate: bool) -> None:
        self.xs, self.ys, self.order, self.extrapolate = xs, ys, order, extrapolate

    def __call__(self, raw: np.ndarray) -> np.ndarray:
        xs, ys = self.xs, self.ys
        x = raw.astype(np.float64)
        if self.order == 0:
            result: np.ndarray = ys[np.clip(np.searchsorted(xs, x, side="right") - 1, 0, len(xs) - 1)]
            return result if self.extrapolate else np.where(x < xs[0], np.nan, result)
        at = np.clip(np.searchsorted(xs, x, side="right") - 1, 0, len(xs) - 2)
        x0, x1, y0, y1 = xs[at], xs[at + 1], ys[at], ys[at + 1]
        interpolated: np.ndarray = y0 + (x - x0) * (y1 - y0) / (x1 - x0)
        return interpolated if self.extrapolate else np.where((x < xs[0]) | (x > xs[-1]), np.nan, interpolated)


@dataclass(eq=False)
class _Entry:
    """A field as the decoder walks it."""

    name: str
    type: _Type
    bits: int | None  # None: dynamic

    def sized(self, bits: int) -> _Entry:
        return _Entry(self.name, self.type, bits)


# ---------------------------------------------------------------------------
# Reading a document


class _Reader:
    """Compiles the containers of a parsed document; see `load`."""

    def __init__(self, root: Element) -> None:
        self.types: dict[str, list[Element]] = {}
        self.parameters: dict[str, list[Element]] = {}
        self.elements: dict[str, list[Element]] = {}  # containers
        for meta in root.iter("TelemetryMetaData"):
            for group, table, tags in ((("ParameterTypeSet",), self.types, None),
                                       (("ParameterSet",), self.parameters, ("Parameter",)),
                                       (("ContainerSet",), self.elements, ("SequenceContainer",))):
                for holder in meta.children:
                    if holder.tag not in group:
                        continue
                    for child in holder.children:
                        if tags is not None and child.tag not in tags:
                            continue
                        name = child.get("name")
                        if name:
                            table.setdefault(name, []).append(child)
        self.compiled_types: dict[str, _Type] = {}
        self.compiled: dict[str, Container] = {}
        self.entries: dict[str, list[_Entry]] = {}
        self.depth: dict[str, int] = {}  # how many bases above
        self.children: dict[str, list[str]] = {}
        self.restrictions: dict[str, tuple[Comparison, ...]] = {}

    # -- lookups ----------------------------------------------------------

    @staticmethod
    def _one(table: dict[str, list[Element]], name: str, what: str, user: Element) -> Element:
        found = table.get(_ref(name))
        if not found:
            raise _refuse(user, f"refers to {what} {name!r}, which the document does not define")
        if len(found) > 1:
            raise _refuse(user, f"refers to {what} {name!r}, which the document defines "
                                f"{len(found)} times (lines {', '.join(str(e.line) for e in found)})")
        return found[0]

    def parameter_type(self, parameter: str, user: Element) -> _Type:
        element = self._one(self.parameters, parameter, "parameter", user)
        type_name = element.get("parameterTypeRef")
        if not type_name:
            raise _refuse(element, "has no parameterTypeRef")
        type_element = self._one(self.types, type_name, "parameter type", element)
        key = _ref(type_name)
        if key not in self.compiled_types:
            try:
                self.compiled_types[key] = self._compile_type(type_element, element)
            except DefinitionError as error:
                if str(error).startswith("parameter "):
                    raise
                raise DefinitionError(f"parameter {element.get('name')!r} (line {element.line}) of type "
                                      f"{type_element.get('name')!r} (line {type_element.line}): {error}") from None
        return self.compiled_types[key]

    # -- parameter types ----------------------------------------------------

    def _compile_type(self, element: Element, parameter: Element) -> _Type:
        """A parameter type as a field encoding. `parameter` is the parameter
        that uses it, named in every refusal."""
        user = (f"parameter {parameter.get('name')!r} (line {parameter.line}) of type {element.get('name')!r} "
                f"(line {element.line}): ")

        def refuse(where: Element, why: str) -> DefinitionError:
            return DefinitionError(f"{user}{_where(where)}: {why}")

        kind = element.tag
        if kind not in _PARAMETER_TYPES:
            return_kind = kind if kind.endswith("Type") else f"<{kind}>"
            raise refuse(element, f"{return_kind} parameters are not supported")
        if element.get("baseType"):
            raise refuse(element, "types derived from another type (baseType) are not supported")
        encodings = [child for child in element.children if child.tag in _ENCODING_ELEMENTS]
        if len(encodings) != 1:
            raise refuse(element, "needs exactly one data encoding")
        encoding = encodings[0]
        for child in encoding.children:
            if child.tag in ("ContextCalibratorList", "ByteOrderList"):
                raise refuse(child, "is not supported")
        for child in element.children:
            if child.tag == "ContextCalibratorList":
                raise refuse(child, "is not supported")
        order = _BYTE_ORDERS.get(encoding.get("byteOrder", "mostSignificantByteFirst").lower())
        if order is None:
            raise refuse(encoding, f"byteOrder {encoding.get('byteOrder')!r} is not one of "
                                   "mostSignificantByteFirst, leastSignificantByteFirst")
        allowed = {"IntegerParameterType": ("IntegerDataEncoding",),
                   "EnumeratedParameterType": ("IntegerDataEncoding",),
                   "FloatParameterType": ("IntegerDataEncoding", "FloatDataEncoding"),
                   "StringParameterType": ("StringDataEncoding",),
                   "BinaryParameterType": ("BinaryDataEncoding",)}[kind]
        if encoding.tag not in allowed:
            raise refuse(encoding, f"is not supported in a <{kind}>")
        calibrate = self._calibrator(encoding, refuse)
        labels: tuple[tuple[int, int, str], ...] = ()
        dynamic: DynamicSize | None = None
        bits: int | None
        short = kind.removesuffix("ParameterType").lower()

        if encoding.tag == "IntegerDataEncoding":
            name = encoding.get("encoding", "unsigned")
            names = _INTEGER_ENCODINGS.get(name.lower())
            if names is None:
                raise refuse(encoding, f"integer encoding {name!r} is not supported")
            bits = _whole(encoding.get("sizeInBits", "8"), encoding, "sizeInBits", 1, 64)
            unpack, pack = names
            stored_integer = True
            if kind == "EnumeratedParameterType":
                labels = self._labels(element, refuse)
        elif encoding.tag == "FloatDataEncoding":
            name = encoding.get("encoding", "IEEE754_1985")
            bits = _whole(encoding.get("sizeInBits", "32"), encoding, "sizeInBits", 1, 4096)
            if name.lower() not in _IEEE_NAMES:
                raise refuse(encoding, f"float encoding {name!r} is not supported: only IEEE 754 "
                                       "floats are converted")
            if bits not in _IEEE_WIDTHS:
                raise refuse(encoding, f"{bits}-bit IEEE 754 floats are not converted "
                                       "(16, 32 and 64 bits are)")
            unpack, pack = _IEEE_WIDTHS[bits], "ieee754"
            stored_integer = False
        elif encoding.tag == "StringDataEncoding":
            name = encoding.get("encoding", "UTF-8")
            names = _TEXT_ENCODINGS.get(name.lower())
            if names is None:
                raise refuse(encoding, f"string encoding {name!r} is not supported")
            unpack, pack = names
            bits, dynamic = self._string_size(encoding, refuse)
            stored_integer = False
        else:  # BinaryDataEncoding: read as single-byte text, handed out as bytes
            unpack, pack = "latin1", "binary"
            bits, dynamic = self._binary_size(encoding, refuse)
            stored_integer = False
        if bits is not None and encoding.tag in ("StringDataEncoding", "BinaryDataEncoding") and bits % 8:
            raise refuse(encoding, f"a size of {bits} bits is not whole bytes")
        if bits is not None and stored_integer:
            self._check_with_parser(unpack, bits, order, refuse, encoding)
        return _Type(element.get("name"), short, unpack, pack, bits, dynamic, order, stored_integer,
                     labels, calibrate, element.line)

    @staticmethod
    def _check_with_parser(encoding: str, bits: int, order: str, refuse: Any, element: Element) -> None:
        """The parser's own refusal of a width or byte order, at load rather than at the first packet."""
        item: Any = {"name": "x", "encoding": encoding, "bits": bits, "byte_order": order, "reverse_bits": False}
        try:
            bitframe.unpack_parameters(bytes((bits + 7) // 8), 0, [item])
        except (ValueError, TypeError, NotImplementedError, OverflowError) as error:
            raise refuse(element, f"the parser refuses this field: {error}") from None

    @staticmethod
    def _labels(element: Element, refuse: Any) -> tuple[tuple[int, int, str], ...]:
        holder = element.find("EnumerationList")
        if holder is None:
            raise refuse(element, "has no <EnumerationList>")
        labels = []
        for item in holder.findall("Enumeration"):
            low = _number(item.get("value"), item, "value")
            high = _number(item.get("maxValue", item.get("value")), item, "maxValue")
            label = item.get("label")
            if not isinstance(low, int) or not isinstance(high, int) or label is None:
                raise refuse(item, "needs a whole value (and maxValue) and a label")
            labels.append((low, high, label))
        return tuple(labels)

    @staticmethod
    def _calibrator(encoding: Element, refuse: Any) -> Any:
        holder = encoding.find("DefaultCalibrator")
        if holder is None:
            return None
        if len(holder.children) != 1:
            raise refuse(holder, "needs exactly one calibrator")
        calibrator = holder.children[0]
        if calibrator.tag == "PolynomialCalibrator":
            terms: dict[int, float] = {}
            for term in calibrator.findall("Term"):
                exponent = _whole(term.get("exponent"), term, "exponent", 0, 64)
                terms[exponent] = terms.get(exponent, 0.0) + float(_number(term.get("coefficient"), term,
                                                                            "coefficient"))
            if not terms:
                raise refuse(calibrator, "has no <Term>")
            return _Polynomial(tuple(terms.get(k, 0.0) for k in range(max(terms), -1, -1)))
        if calibrator.tag == "SplineCalibrator":
            order = _whole(calibrator.get("order", "1"), calibrator, "order", 0, 64)
            if order > 1:
                raise refuse(calibrator, f"splines of order {order} are not supported (0 and 1 are)")
            extrapolate = calibrator.get("extrapolate", "false").strip().lower() == "true"
            points = sorted((float(_number(p.get("raw"), p, "raw")), float(_number(p.get("calibrated"), p,
                                                                                     "calibrated")))
                            for p in calibrator.findall("SplinePoint"))
            if len(points) < 2 - (order == 0):
                raise refuse(calibrator, "needs more <SplinePoint>s")
            xs = np.array([p[0] for p in points])
            ys = np.array([p[1] for p in points])
            if len(set(xs.tolist())) != len(xs):
                raise refuse(calibrator, "has two points with the same raw value")

            return _Spline(xs, ys, order, extrapolate)
        raise refuse(calibrator, "is not supported (polynomial and spline calibrators are)")

    def _dynamic(self, holder: Element, refuse: Any) -> DynamicSize:
        reference = holder.find("ParameterInstanceRef")
        if reference is None or not reference.get("parameterRef"):
            raise refuse(holder, "needs a <ParameterInstanceRef> with a parameterRef")
        if reference.get("instance", "0").strip() != "0":
            raise refuse(reference, "only instance 0 (the value in the same packet) is supported")
        for child in holder.children:
            if child.tag not in ("ParameterInstanceRef", "LinearAdjustment"):
                raise refuse(child, "is not supported in a <DynamicValue>")
        slope: int | float = 1
        intercept: int | float = 0
        adjustment = holder.find("LinearAdjustment")
        if adjustment is not None:
            slope = _number(adjustment.get("slope", "1"), adjustment, "slope")
            intercept = _number(adjustment.get("intercept", "0"), adjustment, "intercept")
        return DynamicSize(_ref(reference.get("parameterRef")), slope, intercept)

    def _binary_size(self, encoding: Element, refuse: Any) -> tuple[int | None, DynamicSize | None]:
        size = encoding.find("SizeInBits")
        if size is None or len(size.children) != 1:
            raise refuse(encoding, "needs a <SizeInBits> with one <FixedValue> or <DynamicValue>")
        how = size.children[0]
        if how.tag == "FixedValue":
            return _whole(how.text, how, "FixedValue"), None
        if how.tag == "DynamicValue":
            return None, self._dynamic(how, refuse)
        raise refuse(how, "is not supported (a fixed or dynamic size is)")

    def _string_size(self, encoding: Element, refuse: Any) -> tuple[int | None, DynamicSize | None]:
        size = encoding.find("SizeInBits")
        if size is None:
            for child in encoding.children:
                if child.tag == "Variable":
                    dynamic = child.find("DynamicValue")
                    if dynamic is None:
                        raise refuse(child, "only a <DynamicValue> size is supported")
                    return None, self._dynamic(dynamic, refuse)
            raise refuse(encoding, "strings need a fixed size (<SizeInBits><Fixed><FixedValue>) or a "
                                   "<DynamicValue>; terminated and leading-size strings are not supported")
        for child in size.children:
            if child.tag == "Fixed":
                fixed = child.find("FixedValue")
                if fixed is not None:
                    return _whole(fixed.text, fixed, "FixedValue"), None
                dynamic = child.find("DynamicValue")
                if dynamic is not None:
                    return None, self._dynamic(dynamic, refuse)
                raise refuse(child, "only a <FixedValue> or <DynamicValue> is supported")
            if child.tag in ("TerminationChar", "LeadingSize"):
                raise refuse(child, "terminated and leading-size strings are not supported")
        raise refuse(size, "needs a <Fixed> size")

    # -- containers -----------------------------------------------------------

    def base_name(self, name: str) -> str | None:
        """The name a container's <BaseContainer> refers to ("" when it names none), without compiling
        anything; None for a container without a base."""
        base_element = self.elements[name][0].find("BaseContainer")
        if base_element is None:
            return None
        return _ref(base_element.get("containerRef") or "")

    def abstract(self, name: str) -> bool:
        return bool(self.elements[name][0].get("abstract", "false").strip().lower() == "true")

    def tree(self) -> None:
        """Which containers inherit from which, in document order, read from the document alone:
        a container is compiled when it is used, and only then refused."""
        for name in self.elements:
            base = self.base_name(name)
            if base and base in self.elements:
                self.children.setdefault(base, []).append(name)

    def compile_all(self) -> None:
        for name in self.elements:
            self.container(name, ())

    def restriction(self, name: str) -> tuple[Comparison, ...]:
        """What a packet of the container's base must hold to be one of it. Compiles the base, not
        the container itself: a packet that does not meet the restriction never needs the rest."""
        if name in self.compiled:
            return self.compiled[name].restriction
        if name not in self.restrictions:
            element = self.elements[name][0]
            base_element = element.find("BaseContainer")
            if base_element is None:
                return ()
            base = _ref(base_element.get("containerRef") or "")
            if not base:
                raise _refuse(base_element, "has no containerRef")
            base = self.container(base, (name,), base_element).name
            self.restrictions[name] = self._restriction(base_element, self.entries[base])
        return self.restrictions[name]

    def container(self, name: str, visiting: tuple[str, ...], user: Element | None = None) -> Container:
        if name in self.compiled:
            return self.compiled[name]
        element = self._one(self.elements, name, "container", user) if user is not None else self.elements[name][0]
        if user is None and len(self.elements[name]) > 1:
            raise _refuse(self.elements[name][1], "a second container of this name")
        if name in visiting:
            raise _refuse(element, "inherits from or includes itself (" + " -> ".join((*visiting, name)) + ")")
        if len(visiting) >= _DEEPEST:
            raise _refuse(element, f"containers inherit from or include each other more than {_DEEPEST} deep")
        visiting = (*visiting, name)
        entries: list[_Entry] = []
        base = None
        restriction: tuple[Comparison, ...] = ()
        base_element = element.find("BaseContainer")
        if base_element is not None:
            base = _ref(base_element.get("containerRef") or "")
            if not base:
                raise _refuse(base_element, "has no containerRef")
            base = self.container(base, visiting, base_element).name
            if self.depth[base] >= _DEEPEST:
                raise _refuse(element, f"containers inherit from each other more than {_DEEPEST} deep")
            entries.extend(self.entries[base])
            restriction = self._restriction(base_element, entries)
        listed = element.find("EntryList")
        for entry in listed.children if listed is not None else []:
            if entry.tag == "ParameterRefEntry":
                parameter = self._entry_reference(entry, "parameterRef")
                ptype = self.parameter_type(parameter, entry)
                if ptype.dynamic is not None:
                    self._check_size_reference(ptype, parameter, entries, entry)
                entries.append(_Entry(parameter, ptype, ptype.bits))
            elif entry.tag == "ContainerRefEntry":
                included = self._entry_reference(entry, "containerRef")
                self.container(included, visiting, entry)
                for item in self.entries[included]:
                    if item.type.dynamic is not None:
                        self._check_size_reference(item.type, item.name, entries, entry)
                    entries.append(item)
            else:
                raise _refuse(entry, "is not supported (ParameterRefEntry and ContainerRefEntry are)")
        if sum(e.bits is None for e in entries) > _MOST_DYNAMIC:
            raise _refuse(element, f"more than {_MOST_DYNAMIC} fields of dynamic size are not supported")
        self.entries[name] = entries
        self.depth[name] = self.depth[base] + 1 if base is not None else 0
        self.compiled[name] = Container(name, element.get("abstract", "false").strip().lower() == "true", base,
                                        restriction, _fields(entries), element.line)
        return self.compiled[name]

    def _entry_reference(self, entry: Element, attribute: str) -> str:
        """The name an entry refers to, once none of its parts is one this reader refuses."""
        for child in entry.children:
            if child.tag in _REFUSED_ENTRY_PARTS and not self._no_move(child):
                raise _refuse(child, f"in {_where(entry)}: is not supported")
        name = _ref(entry.get(attribute) or "")
        if not name:
            raise _refuse(entry, f"has no {attribute}")
        return name

    @staticmethod
    def _no_move(child: Element) -> bool:
        # A location of 0 bits after the previous entry is where the entry goes anyway.
        if child.tag != "LocationInContainerInBits":
            return False
        fixed = child.find("FixedValue")
        return (child.get("referenceLocation", "previousEntry") == "previousEntry" and fixed is not None
                and fixed.text.strip() == "0" and len(child.children) == 1)

    @staticmethod
    def _check_size_reference(ptype: _Type, parameter: str, entries: list[_Entry], where: Element) -> None:
        assert ptype.dynamic is not None
        sizing = ptype.dynamic.parameter
        earlier = [e for e in entries if e.name == sizing]
        if not earlier:
            raise _refuse(where, f"parameter {parameter!r} is sized by {sizing!r}, which is not an earlier "
                                 "field of the packet")
        if not earlier[-1].type.stored_integer or earlier[-1].type.calibrate is not None:
            raise _refuse(where, f"parameter {parameter!r} is sized by {sizing!r}, which is not an "
                                 "uncalibrated integer")

    def _restriction(self, base_element: Element, earlier: list[_Entry]) -> tuple[Comparison, ...]:
        criteria = base_element.find("RestrictionCriteria")
        if criteria is None:
            return ()
        tests: list[Element] = []
        for child in criteria.children:
            if child.tag == "Comparison":
                tests.append(child)
            elif child.tag == "ComparisonList":
                tests.extend(c for c in child.children if c.tag == "Comparison")
            else:
                raise _refuse(child, "is not supported in a restriction (Comparison and ComparisonList are)")
        if not tests:
            raise _refuse(criteria, "holds no <Comparison>")
        known = {e.name: e for e in earlier}
        comparisons = []
        for test in tests:
            parameter = _ref(test.get("parameterRef") or "")
            entry = known.get(parameter)
            if entry is None:
                raise _refuse(test, f"compares {parameter!r}, which is not a field of the base container")
            operator = test.get("comparisonOperator", "==").strip()
            if operator not in _OPERATORS:
                raise _refuse(test, f"comparison operator {operator!r} is not one of ==, !=, <, <=, >, >=")
            calibrated = test.get("useCalibratedValue", "true").strip().lower() == "true"
            text = test.get("value")
            if text is None:
                raise _refuse(test, "has no value")
            ptype = entry.type
            if calibrated and any(label == text for _, _, label in ptype.labels):
                matches = [low for low, high, label in ptype.labels if label == text and low == high]
                if operator not in ("==", "!=", "eq", "neq") or len(matches) != 1:
                    raise _refuse(test, f"{text!r} is not one label of {parameter!r} for == or !=")
                comparisons.append(Comparison(parameter, operator, matches[0], False))
                continue
            if not ptype.stored_integer:
                raise _refuse(test, f"compares {parameter!r}, which is not an integer")
            value = _number(text, test, "value")
            if calibrated and ptype.calibrate is not None:
                comparisons.append(Comparison(parameter, operator, float(value), True))
            else:
                comparisons.append(Comparison(parameter, operator, value, False))
        return tuple(comparisons)


def _fields(entries: list[_Entry]) -> tuple[Field, ...]:
    fields = []
    position: int | None = 0
    for entry in entries:
        t = entry.type
        fields.append(Field(entry.name, t.name, t.kind, t.unpack, position, entry.bits, t.dynamic))
        position = None if position is None or entry.bits is None else position + entry.bits
    return tuple(fields)
