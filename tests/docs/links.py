#!/usr/bin/python3
"""Checks that every relative link and anchor in the Markdown files of a tree resolves.

Usage: links.py ROOT          check every *.md below ROOT (build folders and hidden ones skipped)
       links.py --self-test   check the checker: anchor rules and a small tree with known faults

Each broken link is printed as FILE:LINE: the link and why; the exit status is 1 when any is
broken. Anchors follow the rules of GitHub's renderer: the heading's text, lower case, every
character that is not a letter, digit, space, '-' or '_' dropped (CJK characters are letters),
spaces turned into '-', and a repeated anchor suffixed -1, -2, ... in page order.
"""

import os
import re
import sys
import tempfile
import unicodedata

FENCE = re.compile(r'^\s{0,3}(```|~~~)')
ATX = re.compile(r'^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$')
SETEXT = re.compile(r'^\s{0,3}(=+|-+)\s*$')
INLINE_LINK = re.compile(r'!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)')
REF_DEF = re.compile(r'^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$')
HTML_ANCHOR = re.compile(r'<a\s+(?:name|id)="([^"]+)"', re.IGNORECASE)
CODE_SPAN = re.compile(r'(`+)(?:(?!\1).)+?\1')
SCHEME = re.compile(r'^[a-zA-Z][a-zA-Z0-9+.-]*:')


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r'!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\([^)]*\)', r'\1', heading)  # a link: its text
    text = re.sub(r'<[^>]+>', '', text)  # inline HTML tags
    kept = []
    for c in text.lower():
        category = unicodedata.category(c)
        if c in ' -_' or category[0] in 'LMN' or category == 'Pc':
            kept.append(c)
    return ''.join(kept).replace(' ', '-')


def lines_outside_code(text):
    """(line number, line) of every line outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.split('\n'), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def anchors(text):
    """Every anchor a page defines: its headings' slugs (duplicates numbered) and HTML anchors."""
    found = set()
    seen = {}
    previous = ''
    for _, line in lines_outside_code(text):
        heading = None
        match = ATX.match(line)
        if match:
            heading = match.group(2)
        elif SETEXT.match(line) and previous.strip() and not previous.lstrip().startswith(('|', '-', '*', '>')):
            heading = previous.strip()
        if heading is not None:
            base = slug(heading)
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f'{base}-{count}')
        found.update(HTML_ANCHOR.findall(line))
        previous = line
    return found


def links(text):
    """(line number, target) of every link outside code."""
    for number, line in lines_outside_code(text):
        line = CODE_SPAN.sub('', line)
        for match in INLINE_LINK.finditer(line):
            yield number, match.group(1)
        match = REF_DEF.match(line)
        if match:
            yield number, match.group(1)


def markdown_files(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if not d.startswith(('.', 'build')))
        for name in sorted(files):
            if name.endswith('.md'):
                yield os.path.join(folder, name)


def broken_links(root):
    """Messages naming each broken relative link under root."""
    cache = {}

    def anchors_of(path):
        if path not in cache:
            with open(path, encoding='utf-8') as f:
                cache[path] = anchors(f.read())
        return cache[path]

    problems = []
    for path in markdown_files(root):
        with open(path, encoding='utf-8') as f:
            text = f.read()
        shown = os.path.relpath(path, root)
        for number, target in links(text):
            if not target or SCHEME.match(target) or target.startswith('//'):
                continue
            file_part, _, anchor = target.partition('#')
            file_part = re.sub(r'%20', ' ', file_part.split('?')[0])
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if not os.path.exists(resolved):
                problems.append(f'{shown}:{number}: broken link "{target}": no file {os.path.relpath(resolved, root)}')
                continue
            if anchor and resolved.endswith('.md') and anchor not in anchors_of(resolved):
                problems.append(f'{shown}:{number}: broken link "{target}": no heading "#{anchor}" in '
                                f'{os.path.relpath(resolved, root)}')
    return problems


def self_test():
    failures = []
    cases = [
        ("The poll's cost", 'the-polls-cost'),
        ('probe: one request from the command line', 'probe-one-request-from-the-command-line'),
        ('Secure links (TLS and proxies)', 'secure-links-tls-and-proxies'),
        ('`/metrics` and `GET /status.json`', 'metrics-and-get-statusjson'),
        ('缓存 状态', '缓存-状态'),
        ('snake_case - name', 'snake_case---name'),
        ('[Lines](lines.md) and RS-485', 'lines-and-rs-485'),
        ('Store-and-forward', 'store-and-forward'),
    ]
    for heading, expected in cases:
        if slug(heading) != expected:
            failures.append(f'slug({heading!r}) = {slug(heading)!r}, expected {expected!r}')

    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, 'docs'))
        os.makedirs(os.path.join(root, 'build', 'x'))
        files = {
            'README.md': '# Title\n\n## Intro\n\n## Intro\n\n[ok](docs/page.md#other-heading)\n'
                         '[dup](#intro-1)\n[gone](docs/missing.md)\n[bad anchor](docs/page.md#nothing)\n'
                         '[web](https://example.com/x.md) `[code](nowhere.md)`\n',
            'docs/page.md': '# Page\n\nOther heading\n---\n\n```\n[fenced](nowhere.md)\n## Fenced\n```\n'
                            '[back](../README.md#title) [self](#page) [fenced heading](#fenced)\n',
            'build/x/ignored.md': '[skipped](nowhere.md)\n',
        }
        for name, text in files.items():
            with open(os.path.join(root, name), 'w', encoding='utf-8') as f:
                f.write(text)
        got = broken_links(root)
        expected = [
            'README.md:9: broken link "docs/missing.md": no file docs/missing.md',
            'README.md:10: broken link "docs/page.md#nothing": no heading "#nothing" in docs/page.md',
            'docs/page.md:10: broken link "#fenced": no heading "#fenced" in docs/page.md',
        ]
        if got != expected:
            failures.append('fixture tree: got\n  ' + '\n  '.join(got) + '\nexpected\n  ' + '\n  '.join(expected))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


def main(argv):
    if len(argv) == 2 and argv[1] == '--self-test':
        return self_test()
    if len(argv) != 2:
        print(__doc__.strip().split('\n\n')[1], file=sys.stderr)
        return 2
    problems = broken_links(argv[1])
    for problem in problems:
        print(problem)
    print(f'{len(problems)} broken link(s)')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
