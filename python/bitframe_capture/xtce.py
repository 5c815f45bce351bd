"""Mission packet definitions (XTCE documents) in, columns out.

    from bitframe_capture import xtce
    definition = xtce.load("geolocation.xml")
    columns = definition.unpack_columns(open("capture.bin", "rb").read())
    columns["JPSS_ATT_EPHEM"]["ADGPSPOSX"]        # one numpy array per parameter

`load` reads a document once into plain data (parameter types, parameters,
sequence containers) and compiles every container into a flat list of fields
with their bit positions: a recipe, the same list of dicts that
`unpack_columns` and `pack_columns` take. Nothing here decodes a field: every
column comes from the capture package's column decoder, every packet packed
from the packet builder. This module only turns the document into recipes,
frames the capture, finds which container each packet belongs to (numpy over
the header columns) and arranges the results.

Packets are CCSDS space packets, framed by their 16-bit length field at bit
32 (packet size = field + 7), optionally each preceded by `skip_header_bytes`
bytes that belong to no packet.

What a document may use, and what it may not, is listed in docs/xtce.md. A
refused construct is reported when a container uses it, by a
`DefinitionError` that names the element, its name and its line; parts of
a document that no container uses are never looked at.
"""

from __future__ import annotations

import math
import os
import warnings
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np

import bitframe

from . import _decode, _frame, _Held, _Index
from . import pack_columns as _pack_columns
from ._xtce_xml import Element, XMLRefused, parse

__all__ = ["Comparison", "Container", "Definition", "DefinitionError", "Field", "load"]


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
_OPERATORS = {"==": np.equal, "!=": np.not_equal, "<": np.less, "<=": np.less_equal,
              ">": np.greater, ">=": np.greater_equal,
              # The entity-escaped forms some documents carry after unescaping are
              # the same; the word forms are XTCE's alternative spelling.
              "eq": np.equal, "neq": np.not_equal, "lt": np.less, "leq": np.less_equal,
              "gt": np.greater, "geq": np.greater_equal}
_PARAMETER_TYPES = ("IntegerParameterType", "FloatParameterType", "EnumeratedParameterType",
                    "StringParameterType", "BinaryParameterType")
_ENCODING_ELEMENTS = ("IntegerDataEncoding", "FloatDataEncoding", "StringDataEncoding", "BinaryDataEncoding")
# Entry children that change where or whether a field is read.
_REFUSED_ENTRY_PARTS = ("RepeatEntry", "IncludeCondition", "LocationInContainerInBits")

# CCSDS framing: the packet data length, 16 bits at bit 32, is the packet's size minus 7.
_LENGTH_OFFSET_BITS = 32
_LENGTH_BITS = 16
_LENGTH_ADJUST = 7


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
    value: int | float | str
    calibrated: bool  # compares the calibrated value (an enumeration's label)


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
            result = ys[np.clip(np.searchsorted(xs, x, side="right") - 1, 0, len(xs) - 1)]
            return result if self.extrapolate else np.where(x < xs[0], np.nan, result)
        at = np.clip(np.searchsorted(xs, x, side="right") - 1, 0, len(xs) - 2)
        x0, x1, y0, y1 = xs[at], xs[at + 1], ys[at], ys[at + 1]
        result = y0 + (x - x0) * (y1 - y0) / (x1 - x0)
        return result if self.extrapolate else np.where((x < xs[0]) | (x > xs[-1]), np.nan, result)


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
        self.children: dict[str, list[str]] = {}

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
        dynamic = None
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
        item = {"name": "x", "encoding": encoding, "bits": bits, "byte_order": order, "reverse_bits": False}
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

    def compile_all(self) -> None:
        for name in self.elements:
            self.container(name, ())
        for name, container in self.compiled.items():
            if container.base is not None:
                self.children.setdefault(container.base, []).append(name)

    def container(self, name: str, visiting: tuple[str, ...], user: Element | None = None) -> Container:
        if name in self.compiled:
            return self.compiled[name]
        element = self._one(self.elements, name, "container", user) if user is not None else self.elements[name][0]
        if user is None and len(self.elements[name]) > 1:
            raise _refuse(self.elements[name][1], "a second container of this name")
        if name in visiting:
            raise _refuse(element, "inherits from or includes itself (" + " -> ".join((*visiting, name)) + ")")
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
            entries.extend(self.entries[base])
            restriction = self._restriction(base_element, entries)
        listed = element.find("EntryList")
        for entry in listed.children if listed is not None else []:
            if entry.tag == "ParameterRefEntry":
                for child in entry.children:
                    if child.tag in _REFUSED_ENTRY_PARTS and not self._no_move(child):
                        raise _refuse(child, f"in {_where(entry)}: is not supported")
                parameter = _ref(entry.get("parameterRef") or "")
                if not parameter:
                    raise _refuse(entry, "has no parameterRef")
                ptype = self.parameter_type(parameter, entry)
                if ptype.dynamic is not None:
                    self._check_size_reference(ptype, parameter, entries, entry)
                entries.append(_Entry(parameter, ptype, ptype.bits))
            elif entry.tag == "ContainerRefEntry":
                for child in entry.children:
                    if child.tag in _REFUSED_ENTRY_PARTS and not self._no_move(child):
                        raise _refuse(child, f"in {_where(entry)}: is not supported")
                included = _ref(entry.get("containerRef") or "")
                if not included:
                    raise _refuse(entry, "has no containerRef")
                self.container(included, visiting, entry)
                for item in self.entries[included]:
                    if item.type.dynamic is not None:
                        self._check_size_reference(item.type, item.name, entries, entry)
                    entries.append(item)
            else:
                raise _refuse(entry, "is not supported (ParameterRefEntry and ContainerRefEntry are)")
        self.entries[name] = entries
        self.compiled[name] = Container(name, element.get("abstract", "false").strip().lower() == "true", base,
                                        restriction, _fields(entries), element.line)
        return self.compiled[name]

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
            if calibrated and ptype.labels:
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


def _read_source(source: Any) -> bytes | str:
    if isinstance(source, (bytes, bytearray, memoryview)):
        return bytes(source)
    if isinstance(source, str) and source.lstrip().startswith("<"):
        return source
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            return f.read()
    read = getattr(source, "read", None)
    if read is None:
        raise TypeError(f"load takes a path, a file object or XML text, not {type(source).__name__}")
    data = read()
    if not isinstance(data, (bytes, str)):
        raise TypeError(f"the file object's read() gave {type(data).__name__}, not bytes or str")
    return data


def load(source: Any) -> Definition:
    """A definition from a path, a file object, or XML text (str or bytes).

    Raises DefinitionError (a ValueError) for a document that is not
    well-formed, that declares entities, or whose containers use anything
    not supported; the message names the element, its name and its line."""
    data = _read_source(source)
    try:
        root = parse(data)
    except XMLRefused as error:
        raise DefinitionError(str(error)) from None
    reader = _Reader(root)
    if not reader.elements:
        raise DefinitionError("the document defines no <SequenceContainer>")
    reader.compile_all()
    return Definition(reader)


# ---------------------------------------------------------------------------
# Decoding


def _item(entry: _Entry, offset: int) -> dict[str, Any]:
    return {"name": entry.name, "encoding": entry.type.unpack, "bits": entry.bits,
            "byte_order": entry.type.byte_order, "reverse_bits": False, "offset_bits": offset}


class _Capture:
    """A framed capture: the buffer and its packets (offsets past any prefix)."""

    def __init__(self, view: memoryview, index: _Index) -> None:
        self.view = view
        self.index = index
        self.offsets = index.all_offsets()
        self.sizes = np.asarray(index.sizes)
        self.smallest = int(self.sizes.min()) if len(self.sizes) else 0
        # Header fields read for every packet while matching, by field and position.
        self.header: dict[tuple[Any, ...], np.ndarray] = {}

    def where(self, packet: int) -> str:
        return f"packet {packet} at byte offset {int(self.offsets[packet])}"

    def columns(self, items: list[dict[str, Any]], rows: np.ndarray) -> dict[str, np.ndarray]:
        if len(rows) == self.index.count:  # every packet, in order
            return _decode(self.view, items, self.index)
        return _decode(self.view, items, self.index.subset(rows), rows)


def _header_columns(capture: _Capture, entries: list[_Entry], wanted: set[str],
                    rows: np.ndarray) -> dict[str, np.ndarray] | None:
    """The fields a restriction tests, over `rows`, each read once for every packet of the
    capture and kept; None when a field's position is not fixed or some packet is too short
    to hold it (then the caller reads the fields for `rows` alone, with its checks)."""
    placed: dict[str, tuple[_Entry, int]] = {}
    position = 0
    for entry in entries:
        if entry.bits is None:
            if any(e.name in wanted for e in entries[entries.index(entry):]):
                return None
            break
        placed[entry.name] = (entry, position)
        position += entry.bits
    keys = {}
    for name in wanted:
        entry, at = placed[name]
        if -(-(at + entry.bits) // 8) > capture.smallest:  # type: ignore[operator]
            return None
        keys[name] = (name, at, entry.bits, entry.type.unpack, entry.type.byte_order)
    missing = [name for name in wanted if keys[name] not in capture.header]
    if missing:
        every = np.arange(capture.index.count, dtype=np.int64)
        read = capture.columns([_item(*placed[name]) for name in missing], every)
        for name in missing:
            capture.header[keys[name]] = read[name]
    whole = len(rows) == capture.index.count
    return {name: capture.header[keys[name]] if whole else capture.header[keys[name]][rows] for name in wanted}


def _decode_from(capture: _Capture, rows: np.ndarray, entries: list[_Entry], start: int,
                 known: dict[str, np.ndarray], container: str, final: list[int] | None) -> dict[str, np.ndarray]:
    """The columns of `entries` for packets `rows`, the first entry at bit
    `start`. A dynamic size splits the packets into groups of one size each,
    decoded one recipe per group. `known`: columns decoded before, over
    `rows`. `final`: when given, the packets are checked against the whole
    container (not only the fields read) and a count of longer ones is added."""
    first_dynamic = next((k for k, e in enumerate(entries) if e.bits is None), len(entries))
    items = []
    cuts = []  # binary fields on byte boundaries: their bytes as they stand
    position = start
    names = [e.name for e in entries]
    for entry in entries[:first_dynamic]:
        if entry.type.kind == "binary" and position % 8 == 0 and names.count(entry.name) == 1:
            cuts.append((entry.name, position // 8, entry.bits // 8))  # type: ignore[operator]
        else:
            items.append(_item(entry, position))
        position += entry.bits  # type: ignore[operator]
    if len(rows):
        need = -(-position // 8)
        sizes = capture.sizes[rows]
        short = np.flatnonzero(sizes < need)
        if len(short):
            packet = int(rows[short[0]])
            raise ValueError(f"{capture.where(packet)} is {int(sizes[short[0]])} bytes long, shorter than the "
                             f"{need} bytes of container {container!r}")
        if final is not None and first_dynamic == len(entries):
            final[0] += int(np.count_nonzero(sizes > need))
    columns = capture.columns(items, rows) if items else {}
    if cuts:
        starts = capture.offsets[rows].tolist()
        view = capture.view
        for name, at, size in cuts:
            column = np.empty(len(starts), dtype=object)
            column[:] = [view[o + at:o + at + size].tobytes() for o in starts]
            columns[name] = column
    if first_dynamic == len(entries):
        return columns

    entry = entries[first_dynamic]
    size = entry.type.dynamic
    assert size is not None
    values = columns[size.parameter] if size.parameter in columns else known[size.parameter]
    bits = values.astype(np.float64) * size.slope + size.intercept
    if len(rows):
        bad = np.flatnonzero((bits < 0) | (bits != np.floor(bits)) | (bits > 2**32 - 1)
                             | ((np.mod(bits, 8) != 0) if entry.type.kind in ("string", "binary") else False))
        if len(bad):
            packet = int(rows[bad[0]])
            raise ValueError(f"{capture.where(packet)}: {entry.name!r} would be {bits[bad[0]]:g} bits long "
                             f"(from {size.parameter} = {values[bad[0]]}), not a whole number of bytes from 0 "
                             f"to 2^32 - 1 bits")
    bits = bits.astype(np.int64)
    later = {e.type.dynamic.parameter for e in entries[first_dynamic + 1:] if e.type.dynamic is not None}
    carried = {**known, **columns}
    rest: dict[str, np.ndarray] = {}
    groups = np.unique(bits) if len(rows) else np.zeros(1, np.int64)
    for group_bits in groups.tolist():
        mask = bits == group_bits if len(rows) else np.zeros(0, bool)
        sub_known = {name: carried[name][mask] for name in later if name in carried}
        sub = _decode_from(capture, rows[mask], [entry.sized(group_bits), *entries[first_dynamic + 1:]],
                           position, sub_known, container, final)
        if len(groups) == 1:
            rest = sub
            break
        at = np.flatnonzero(mask)
        for name, column in sub.items():
            if name not in rest:
                rest[name] = np.empty(len(rows), dtype=column.dtype)
            rest[name][at] = column
    columns.update(rest)
    return columns


def _as_bytes(column: np.ndarray) -> np.ndarray:
    """A binary field, read as single-byte text, as an array of bytes objects."""
    out = np.empty(len(column), dtype=object)
    out[:] = [text.encode("latin-1") for text in column.tolist()]
    return out


def _labels(column: np.ndarray, ptype: _Type, name: str, capture: _Capture, rows: np.ndarray) -> np.ndarray:
    raw = column.astype(np.int64) if column.dtype != np.uint64 else column
    result = np.empty(len(column), dtype=np.dtypes.StringDType())
    done = np.zeros(len(column), bool)
    for low, high, label in ptype.labels:
        hit = (raw >= low) & (raw <= high) & ~done
        result[hit] = label
        done |= hit
    if not done.all():
        k = int(np.flatnonzero(~done)[0])
        raise ValueError(f"{capture.where(int(rows[k]))}: {name} = {column[k]} has no label in "
                         f"enumeration {ptype.name!r}")
    return result


def _derive(column: np.ndarray, ptype: _Type, name: str, capture: _Capture, rows: np.ndarray) -> np.ndarray:
    if ptype.labels:
        return _labels(column, ptype, name, capture, rows)
    if ptype.calibrate is not None:
        return ptype.calibrate(column)
    if ptype.kind == "float" and ptype.stored_integer:
        return column.astype(np.float64)
    return column


def _frame_capture(view: memoryview, skip_header_bytes: int, trailing: str) -> _Index:
    skip = int(skip_header_bytes)
    if skip < 0:
        raise ValueError(f"skip_header_bytes must not be negative, not {skip}")
    # Each prefix and its packet framed as one: the length field lies `skip`
    # bytes further in and counts `skip` bytes more; then the prefix is cut off.
    length = {"encoding": "unsigned", "bits": _LENGTH_BITS, "offset_bits": _LENGTH_OFFSET_BITS + 8 * skip}
    index = _frame(view, None, length, _LENGTH_ADJUST + skip, trailing)
    if skip == 0:
        return index
    return _Index(index.count, 0, index.all_offsets() + skip, np.asarray(index.sizes) - skip)


def _ccsds_length(entries: list[_Entry]) -> str | None:
    """The name of the packet length field: 16 unsigned bits at bit 32."""
    position = 0
    for entry in entries:
        if entry.bits is None:
            return None
        if position == _LENGTH_OFFSET_BITS and entry.bits == _LENGTH_BITS and entry.type.unpack == "unsigned":
            return entry.name
        position += entry.bits
        if position > _LENGTH_OFFSET_BITS:
            return None
    return None


class Definition:
    """A loaded definition: its containers, compiled into recipes."""

    def __init__(self, reader: _Reader) -> None:
        self._containers = dict(reader.compiled)
        self._entries = reader.entries
        self._children = reader.children
        roots = [name for name, c in self._containers.items() if c.base is None and name in self._children]
        if not roots:
            included = set()
            for entries in self._entries.values():
                included.update(e.name for e in entries)
            roots = [name for name, c in self._containers.items() if c.base is None and not c.abstract]
            roots = roots if len(roots) == 1 else []
        self.roots: tuple[str, ...] = tuple(roots)

    def __repr__(self) -> str:
        return f"<Definition of {len(self._containers)} containers, root {self.root!r}>"

    @property
    def root(self) -> str | None:
        """The container every packet starts from: the one container without a base that others inherit from."""
        return self.roots[0] if len(self.roots) == 1 else None

    @property
    def containers(self) -> dict[str, Container]:
        """Every container by name, with its fields (inherited ones included) and their positions."""
        return dict(self._containers)

    def _container(self, name: str) -> Container:
        if not isinstance(name, str) or name not in self._containers:
            raise KeyError(f"no container named {name!r}")
        return self._containers[name]

    def _root(self, root: str | None) -> str:
        if root is None:
            if self.root is None:
                raise ValueError("the definition has no single root container "
                                 f"(candidates: {', '.join(self.roots) or 'none'}); choose one with root=")
            return self.root
        return self._container(root).name

    def recipe(self, container: str, values: Mapping[str, int] | None = None) -> list[dict[str, Any]]:
        """The container's fields as a recipe for `unpack_columns` (parser encoding names), every
        field placed by `offset_bits` from the packet's first bit. A container with dynamic sizes
        needs the `values` of the parameters that size it."""
        self._container(container)
        entries = self._resolved(container, values or {})
        items = []
        position = 0
        for entry in entries:
            items.append(_item(entry, position))
            position += entry.bits  # type: ignore[operator]
        return items

    def layout(self, container: str) -> Any:
        """The compiled layout of the container's recipe (where the package provides `Layout`)."""
        from . import __dict__ as package
        if "Layout" not in package:
            raise NotImplementedError("this version of bitframe_capture has no Layout")
        return package["Layout"](self.recipe(container))

    def _resolved(self, container: str, values: Mapping[str, Any]) -> list[_Entry]:
        resolved = []
        for entry in self._entries[container]:
            size = entry.type.dynamic
            if size is not None:
                if size.parameter not in values:
                    raise ValueError(f"container {container!r} has {entry.name!r} sized by {size.parameter!r}: "
                                     f"give its value in values=")
                bits = int(values[size.parameter]) * size.slope + size.intercept
                if bits < 0 or bits != int(bits):
                    raise ValueError(f"{entry.name!r} would be {bits} bits long")
                entry = entry.sized(int(bits))
            resolved.append(entry)
        return resolved

    # -- decoding ---------------------------------------------------------

    def unpack_columns(self, data: Any, *, root: str | None = None, skip_header_bytes: int = 0,
                       derived: bool = False,
                       trailing: Literal["raise", "ignore"] = "raise") -> dict[str, dict[str, np.ndarray]]:
        """Every packet of a capture of CCSDS packets, decoded into the columns of its container:
        {container: {parameter: column}} for each concrete container at least one packet matched,
        rows in file order. Raw values, or with `derived` enumeration labels and calibrated values.
        A packet no container matches, or one shorter than its container, raises ValueError."""
        return {name: columns for name, (columns, _) in
                self._unpack(data, root, skip_header_bytes, derived, trailing).items()}

    def _unpack(self, data: Any, root: str | None, skip_header_bytes: int, derived: bool, trailing: str,
                only: str | None = None) -> dict[str, tuple[dict[str, np.ndarray], np.ndarray]]:
        """unpack_columns, with each container's packet numbers. `only`: that container alone is
        decoded, and given even when no packet matched it (its columns empty)."""
        start = self._root(root)
        if only is not None and self._container(only).abstract:
            raise ValueError(f"container {only!r} is abstract: packets are of its concrete children")
        with _Held(data) as view:
            capture = _Capture(view, _frame_capture(view, skip_header_bytes, trailing))
            matched: dict[str, np.ndarray] = {}
            self._match(capture, start, np.arange(capture.index.count, dtype=np.int64), matched)
            result = {}
            for name in self._containers if only is None else (only,):  # document order
                rows = matched.get(name, np.zeros(0, np.int64))
                if not len(rows) and only is None:
                    continue
                longer = [0]
                columns = _decode_from(capture, rows, self._entries[name], 0, {}, name, longer)
                if longer[0]:
                    warnings.warn(f"{longer[0]} packets of container {name!r} hold bytes after its last field, "
                                  "which were not decoded", stacklevel=3)
                result[name] = (self._finish(columns, name, capture, rows, derived), rows)
            return result

    def _finish(self, columns: dict[str, np.ndarray], name: str, capture: _Capture, rows: np.ndarray,
                derived: bool) -> dict[str, np.ndarray]:
        types = {e.name: e.type for e in self._entries[name]}
        out = {}
        for parameter in types:  # the container's order, a repeated name where it first comes
            column, ptype = columns[parameter], types[parameter]
            if ptype.kind == "binary":
                if column.dtype != object:  # read as single-byte text
                    column = _as_bytes(column)
            elif derived:
                column = _derive(column, ptype, parameter, capture, rows)
            out[parameter] = column
        return out

    def _match(self, capture: _Capture, container: str, rows: np.ndarray, matched: dict[str, np.ndarray]) -> None:
        """Sends each packet of `rows` down the inheritance tree from `container`: to the first child
        whose restriction it meets, as long as one does; it belongs to the container where it stops."""
        remaining = rows
        for child in self._children.get(container, ()):
            if not len(remaining):
                break
            mask = self._meets(capture, remaining, self._containers[child], container)
            if mask.any():
                self._match(capture, child, remaining[mask], matched)
                remaining = remaining[~mask]
        if len(remaining):
            if self._containers[container].abstract:
                raise ValueError(f"{capture.where(int(remaining[0]))} matches no concrete container: it meets "
                                 f"abstract container {container!r} but none of "
                                 f"{', '.join(map(repr, self._children.get(container, ()))) or 'its children'}")
            matched[container] = rows if remaining is rows else remaining

    def _meets(self, capture: _Capture, rows: np.ndarray, child: Container, base: str) -> np.ndarray:
        if not child.restriction:
            return np.ones(len(rows), bool)
        entries = self._entries[base]
        wanted = {c.parameter for c in child.restriction}
        columns = _header_columns(capture, entries, wanted, rows)
        if columns is None:
            last = max(k for k, e in enumerate(entries) if e.name in wanted)
            columns = _decode_from(capture, rows, entries[:last + 1], 0, {}, base, None)
        types = {e.name: e.type for e in entries}
        mask = np.ones(len(rows), bool)
        for test in child.restriction:
            column = columns[test.parameter]
            if test.calibrated:
                column = types[test.parameter].calibrate(column)
            mask &= _compare(column, test.operator, test.value)
        return mask

    # -- packing ----------------------------------------------------------

    def pack_columns(self, container: str, columns: Mapping[str, Any], *, count: int | None = None) -> bytes:
        """Packets of one container, back to back: the mirror of `unpack_columns`. Fields without a
        column take the value the container's restriction asks for (the APID...), the packet length
        field is computed, and any other field is zero. Enumerations take raw values or labels."""
        info = self._container(container)
        if info.abstract:
            raise ValueError(f"container {container!r} is abstract: packets are of its concrete children")
        entries = self._entries[container]
        types = {e.name: e.type for e in entries}
        fed: dict[str, Any] = {}
        for name, column in columns.items():
            if name not in types:
                raise KeyError(f"container {container!r} has no parameter {name!r}")
            fed[name] = self._raw(column, types[name], name)
        lengths = {len(c) for c in fed.values()}
        if count is None:
            if len(lengths) != 1:
                raise ValueError("give count= when no column is given" if not lengths
                                 else f"the columns differ in length: {sorted(lengths)}")
            n = lengths.pop()
        else:
            n = int(count)
            if lengths - {n}:
                raise ValueError(f"every column needs count={n} elements; found lengths {sorted(lengths)}")
        if n == 0:
            return b""
        # Values the restrictions ask for, for fields the caller leaves out, then checked row by row.
        chain = []
        at: str | None = container
        while at is not None:
            chain.append(self._containers[at])
            at = self._containers[at].base
        for link in chain:
            for test in link.restriction:
                if test.parameter not in fed and not test.calibrated:
                    fed[test.parameter] = np.full(n, _satisfying(test), dtype=np.int64)
        for link in chain:
            for test in link.restriction:
                value = fed[test.parameter] if test.parameter in fed else np.zeros(n, np.int64)
                if test.calibrated:
                    value = types[test.parameter].calibrate(np.asarray(value))
                bad = np.flatnonzero(~_compare(np.asarray(value), test.operator, test.value))
                if len(bad):
                    raise ValueError(f"row {int(bad[0])}: {test.parameter} = {value[bad[0]]} does not meet "
                                     f"{test.parameter} {test.operator} {test.value!r}, which makes a packet "
                                     f"one of {link.name!r}")
        # Dynamic sizes from the sized columns when their sizing parameter is left out.
        for entry in entries:
            size = entry.type.dynamic
            if size is not None and size.parameter not in fed and entry.name in fed:
                fed[size.parameter] = _sizing_values(fed[entry.name], entry, size)
        length_name = _ccsds_length(entries)
        sizing = sorted({e.type.dynamic.parameter for e in entries if e.type.dynamic is not None})
        for name in sizing:
            if name not in fed:
                raise ValueError(f"give a column for {name!r}, which sizes a field of {container!r}")
        keys = np.stack([np.asarray(fed[name], dtype=np.int64) for name in sizing]) if sizing else None
        if keys is None:
            groups = [(np.arange(n), {})]
        else:
            unique, inverse = np.unique(keys.T, axis=0, return_inverse=True)
            groups = [(np.flatnonzero(inverse.ravel() == g), dict(zip(sizing, map(int, unique[g]))))
                      for g in range(len(unique))]
        parts = []
        for rows, values in groups:
            resolved = self._resolved(container, values)
            items = []
            position = 0
            for entry in resolved:
                items.append({"name": entry.name, "encoding": entry.type.pack, "bits": entry.bits,
                              "byte_order": entry.type.byte_order, "reverse_bits": False,
                              "offset_bits": position, "value": _zero(entry.type)})
                position += entry.bits  # type: ignore[operator]
            size = -(-position // 8)
            sub = {name: _take(column, rows, len(groups) == 1) for name, column in fed.items()}
            if length_name is not None and length_name not in columns:
                if size < _LENGTH_ADJUST:
                    raise ValueError(f"container {container!r} is {size} bytes, too short for a length field")
                computed = np.full(len(rows), size - _LENGTH_ADJUST, np.int64)
                if length_name in sub and not np.array_equal(np.asarray(sub[length_name]), computed):
                    raise ValueError(f"{length_name!r}, which sizes a field, disagrees with the packet's size")
                sub[length_name] = computed
            parts.append((rows, size, _pack_columns(items, sub, count=len(rows))))
        if len(parts) == 1:
            return parts[0][2]
        sizes = np.empty(n, np.int64)
        for rows, size, _ in parts:
            sizes[rows] = size
        starts = np.concatenate(([0], np.cumsum(sizes)[:-1]))
        out = np.empty(int(sizes.sum()), np.uint8)
        for rows, size, packed in parts:
            block = np.frombuffer(packed, np.uint8).reshape(len(rows), size)
            out[(starts[rows][:, None] + np.arange(size)).ravel()] = block.ravel()
        return out.tobytes()

    @staticmethod
    def _raw(column: Any, ptype: _Type, name: str) -> Any:
        if ptype.labels:
            array = np.asarray(column) if not isinstance(column, np.ndarray) else column
            if array.dtype.kind in "TUO" and len(array):
                by_label = {}
                for low, high, label in ptype.labels:
                    by_label.setdefault(label, low)
                try:
                    return np.array([by_label[str(x)] for x in array.tolist()], dtype=np.int64)
                except KeyError as error:
                    raise ValueError(f"{name}: {error.args[0]!r} is not a label of {ptype.name!r}") from None
        if ptype.kind == "string" and isinstance(column, np.ndarray) and column.dtype.kind == "T":
            return column.astype(object)
        return column


def _compare(column: np.ndarray, operator: str, value: int | float) -> np.ndarray:
    if column.dtype == np.uint64 and isinstance(value, int) and value < 0:
        column = column.astype(np.float64)
    return np.asarray(_OPERATORS[operator](column, value))


def _satisfying(test: Comparison) -> int:
    """The value a field left out takes to meet a test."""
    value = int(test.value)
    return {"==": value, "eq": value, ">=": value, "geq": value, "<=": value, "leq": value,
            ">": value + 1, "gt": value + 1, "<": value - 1, "lt": value - 1,
            "!=": value + 1, "neq": value + 1}[test.operator]


def _zero(ptype: _Type) -> Any:
    if ptype.kind == "string":
        return ""
    if ptype.kind == "binary":
        return b""
    if ptype.stored_integer:
        return 0
    return 0.0


def _take(column: Any, rows: np.ndarray, whole: bool) -> Any:
    if whole:
        return column
    if isinstance(column, np.ndarray):
        return column[rows]
    return [column[i] for i in rows.tolist()]


def _sizing_values(column: Any, entry: _Entry, size: DynamicSize) -> np.ndarray:
    """The sizing parameter's values that give each element of a sized column its length."""
    if entry.type.kind != "binary":
        raise ValueError(f"give a column for {size.parameter!r}, which sizes {entry.name!r}")
    bits = np.array([8 * len(x) for x in column], dtype=np.float64)
    values = (bits - size.intercept) / size.slope
    bad = np.flatnonzero(values != np.round(values))
    if len(bad):
        raise ValueError(f"row {int(bad[0])}: {entry.name!r} of {len(column[bad[0]])} bytes is no size that "
                         f"{size.parameter} can give")
    return values.astype(np.int64)

