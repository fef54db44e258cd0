"""Checks that every relative link of the given Markdown files resolves: the path exists
in the checkout, and an anchor (#heading) names a heading of the file it points at, as
GitHub makes its anchors. Links to other sites (scheme:...) are left alone, and so is
what code blocks and code spans hold.

Usage: markdown_links.py ROOT MARKDOWN...

ROOT is the checkout: a link that leaves it is broken too. Exit code 1 when a link is
broken, with the file, the line and the link.
"""

import os
import re
import sys

FENCE = re.compile(r"^\s*(`{3,}|~{3,})")
CODE_SPAN = re.compile(r"(`+).*?\1")
LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def prose_lines(text, keep_code_spans=False):
    """(line number from 1, line) outside fenced blocks, with code spans blanked unless
    they are kept."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        opening = FENCE.match(line)
        if fence is None and opening:
            fence = opening.group(1)
            continue
        if fence is not None:
            if re.match(r"^\s*" + re.escape(fence[0]) + "{%d,}\\s*$" % len(fence), line):
                fence = None
            continue
        yield number, line if keep_code_spans else CODE_SPAN.sub("", line)


def anchor_of(heading):
    """GitHub's anchor: lower case, punctuation but - and _ dropped, spaces as -."""
    heading = CODE_SPAN.sub(lambda m: m.group(0).strip("`"), heading)
    heading = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        seen, found = {}, set()
        with open(path) as text:
            for _, line in prose_lines(text.read(), keep_code_spans=True):
                heading = HEADING.match(line)
                if not heading:
                    continue
                anchor = anchor_of(heading.group(1))
                count = seen.get(anchor, 0)
                seen[anchor] = count + 1
                found.add(anchor if count == 0 else "%s-%d" % (anchor, count))
        cache[path] = found
    return cache[path]


def broken_links(root, markdown):
    """(how many relative links it has, what is wrong with each broken one)."""
    checked, broken = 0, []
    with open(markdown) as text:
        lines = list(prose_lines(text.read()))
    here = os.path.dirname(os.path.abspath(markdown))
    where = os.path.relpath(markdown, root)
    for number, line in lines:
        for target in LINK.findall(line):
            if SCHEME.match(target):
                continue
            checked += 1
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(here, path)) if path else os.path.abspath(markdown)
            if os.path.relpath(resolved, root).startswith(".."):
                broken.append("%s:%d: %s leaves the checkout" % (where, number, target))
            elif not os.path.exists(resolved):
                broken.append("%s:%d: %s: no such file" % (where, number, target))
            elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
                broken.append("%s:%d: %s: %s has no heading #%s" % (
                    where, number, target, os.path.relpath(resolved, root), anchor))
    return checked, broken


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    root = os.path.abspath(argv[1])
    failures = []
    count = 0
    for markdown in argv[2:]:
        checked, broken = broken_links(root, markdown)
        count += checked
        failures += broken
    for failure in failures:
        print(failure)
    print("%d of %d relative links in %d files resolve" % (count - len(failures), count, len(argv) - 2))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
