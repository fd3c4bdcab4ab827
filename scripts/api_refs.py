#!/usr/bin/env python3
"""Fails when the API reference pdoc built holds a cross-reference that names nothing documented.

pdoc links a code span of a docstring (`HipoFile.skim`, `brevla.recreate`) to what it names and
leaves it as plain code when it names nothing, without a warning. A dotted span that starts with
a documented module or class and is left unlinked is such a reference; any other (`ak.Array`,
`events.REC_Particle`) is code that names something outside the reference.
"""
import html
import pathlib
import re
import sys

# An unlinked code span: a dotted name, called or not.
SPAN = re.compile(r"<code>([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)+)(?:\(\))?</code>")
# What a page documents: its members, and theirs ("HipoFile.skim").
ANCHOR = re.compile(r'id="([A-Za-z_][\w.]*)"')
# The native types named brevla.Chain and brevla.Writer rather than under their own module:
# pdoc takes them for brevla's and leaves them out of _brevla's page.
UNDOCUMENTED = ("_brevla.Chain", "_brevla.Writer")


def broken(pages):
    """(page, reference) of every reference in `pages` (module -> HTML) that names nothing."""
    anchors = {module: set(ANCHOR.findall(text)) for module, text in pages.items()}
    out = []
    for module, text in pages.items():
        # A class is a documented name whose members are documented too.
        classes = {name.partition(".")[0] for name in anchors[module] if "." in name}
        for reference in map(html.unescape, SPAN.findall(text)):
            head, _, rest = reference.partition(".")
            if reference.startswith(UNDOCUMENTED):
                continue
            if head in pages:
                found = rest in anchors[head]
            elif head in classes:
                found = reference in anchors[module]
            else:
                continue
            if not found:
                out.append((module, reference))
    return out


def main():
    root = pathlib.Path(sys.argv[1])
    pages = {path.stem: path.read_text() for path in root.glob("*.html") if path.stem != "index"}
    faults = broken(pages)
    for module, reference in faults:
        print(f"{root}/{module}.html: `{reference}` names nothing documented", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
