#!/usr/bin/env python3
"""Checks the relative links of the Markdown pages: README.md and docs/*.md.

Every [text](target) and ![alt](target) whose target is not a URL must name
a file or folder that exists, relative to the page; a #fragment must match a
heading of the target page (GitHub's rule: lower case, punctuation dropped,
spaces to hyphens). Links inside code blocks and code spans are skipped.

  python3 scripts/check_links.py [PAGE.md ...]

Prints one line per broken link; exit status 1 if there is one, else 0.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def strip_code(text):
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def slug(heading):
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def anchors(path):
    found = set()
    counts = {}
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"^```.*?^```", "", f.read(), flags=re.S | re.M)
    for m in re.finditer(r"^#{1,6}\s+(.*?)\s*#*\s*$", text, flags=re.M):
        base = slug(m.group(1))
        n = counts.get(base, 0)
        counts[base] = n + 1
        found.add(base if n == 0 else "%s-%d" % (base, n))
    return found


def check(page):
    bad = []
    with open(page, encoding="utf-8") as f:
        text = strip_code(f.read())
    for m in LINK.finditer(text):
        target = m.group(1)
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):
            continue  # a URL (http:, mailto:, ...)
        path, _, frag = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not os.path.exists(dest):
            bad.append("%s: %s: no such file" % (os.path.relpath(page, ROOT), target))
        elif frag and dest.endswith(".md") and frag not in anchors(dest):
            bad.append("%s: %s: no such heading" % (os.path.relpath(page, ROOT), target))
    return bad


def main(argv):
    pages = argv or [os.path.join(ROOT, "README.md")] + sorted(
        os.path.join(ROOT, "docs", p) for p in os.listdir(os.path.join(ROOT, "docs")) if p.endswith(".md"))
    bad = [line for p in pages for line in check(os.path.abspath(p))]
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
