"""A small, safe XML reader for packet definitions: elements with their line
numbers, local names only.

Definitions come from outside and are read as hostile input. The reader is
expat driven directly, so that every feature that could reach outside the
document or blow up inside it is refused before it does anything:

- an entity declaration of any kind (internal, external, parameter,
  unparsed) ends the read, so that no entity is ever expanded (no "billion
  laughs") and none is ever fetched;
- external entity references and external DTD subsets are never resolved
  (expat is told not to parse parameter entities, and the external-entity
  handler refuses);
- a DOCTYPE without declarations is harmless and is allowed.

Names are reduced to their local part: ``{any namespace}Name``, ``xtce:Name``
under any prefix, and an un-namespaced ``Name`` all read as ``Name``.
"""

from __future__ import annotations

import xml.parsers.expat
from typing import Any

__all__ = ["Element", "XMLRefused", "parse"]


class XMLRefused(ValueError):
    """The document is not well-formed XML, or uses a refused feature."""


class Element:
    """One element: local name, attributes (local names), children, text, line."""

    __slots__ = ("tag", "attrib", "children", "text", "line")

    def __init__(self, tag: str, attrib: dict[str, str], line: int) -> None:
        self.tag = tag
        self.attrib = attrib
        self.children: list[Element] = []
        self.text = ""
        self.line = line

    def get(self, key: str, default: Any = None) -> Any:
        return self.attrib.get(key, default)

    def find(self, tag: str) -> Element | None:
        for child in self.children:
            if child.tag == tag:
                return child
        return None

    def findall(self, tag: str) -> list[Element]:
        return [child for child in self.children if child.tag == tag]

    def iter(self, tag: str) -> list[Element]:
        """Every element of this name at any depth below (and including) this one, in document order."""
        found = []
        stack = [self]
        while stack:
            element = stack.pop()
            if element.tag == tag:
                found.append(element)
            stack.extend(reversed(element.children))
        return found

    def __repr__(self) -> str:
        return f"<{self.tag} line {self.line}>"


def _local(name: str) -> str:
    # expat with a namespace separator gives "uri local"; an undeclared
    # prefix never reaches here (expat refuses it as unbound).
    return name.rpartition(" ")[2].rpartition(":")[2]


def parse(data: bytes | str) -> Element:
    """The root element of a document, read safely (see the module's docstring)."""
    parser = xml.parsers.expat.ParserCreate(namespace_separator=" ")
    parser.SetParamEntityParsing(xml.parsers.expat.XML_PARAM_ENTITY_PARSING_NEVER)
    stack: list[Element] = []
    root: list[Element] = []

    def refuse(what: str) -> None:
        raise XMLRefused(f"line {parser.CurrentLineNumber}: {what} are refused: "
                         f"a definition may not declare or reference entities")

    locals_: dict[str, str] = {}  # full name -> local name, computed once per name

    def local(name: str) -> str:
        found = locals_.get(name)
        if found is None:
            found = locals_[name] = _local(name)
        return found

    def start(name: str, attributes: dict[str, str]) -> None:
        if attributes:
            attributes = {local(k): v for k, v in attributes.items()}
        element = Element(local(name), attributes, parser.CurrentLineNumber)
        if stack:
            stack[-1].children.append(element)
        else:
            root.append(element)
        stack.append(element)

    def end(name: str) -> None:
        stack.pop()

    def characters(data: str) -> None:
        # buffer_text hands over each run of text whole, so this adds once or twice an element
        if stack:
            stack[-1].text += data

    def entity_declaration(*args: Any) -> None:
        refuse("entity declarations")

    def external_reference(*args: Any) -> int:
        refuse("external entities")
        return 0

    def skipped(name: str, is_parameter: int) -> None:
        refuse("entity references")

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = characters
    parser.EntityDeclHandler = entity_declaration
    parser.UnparsedEntityDeclHandler = entity_declaration
    parser.ExternalEntityRefHandler = external_reference
    parser.SkippedEntityHandler = skipped
    parser.buffer_text = True
    try:
        # A str is read as UTF-8 whatever its declaration says (expat is
        # told so by Parse itself).
        parser.Parse(data, True)
    except xml.parsers.expat.ExpatError as error:
        raise XMLRefused(f"not well-formed XML: {xml.parsers.expat.errors.messages[error.code]} "
                         f"at line {error.lineno}, column {error.offset}") from None
    except RecursionError:  # pragma: no cover - expat itself does not recurse
        raise XMLRefused("the document nests too deeply") from None
    if not root:  # pragma: no cover - expat reports an empty document
        raise XMLRefused("the document has no root element")
    return root[0]
