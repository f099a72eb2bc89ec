"""The miner's own limits, read from its headers, so that a test's bound is the one the code
promises and follows it when it changes: constant("solo/block_submit.h", "kRetryMs") is 2000.

Only the plain forms the headers use are understood (a number, `size_t(64) << 20`, `1 << 20`);
anything else fails loudly rather than guess.
"""
import functools
import os
import re

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_NUMBER = r"(?:[a-z_0-9]+\()?(\d[\d']*)\)?"  # 64, size_t(64), 1'000


@functools.lru_cache(maxsize=None)
def constant(header, name):
    """The integer value of `name = ...;` in the header at `header` (relative to the tree)."""
    with open(os.path.join(SOURCE_ROOT, header)) as source:
        text = source.read()
    match = re.search(r"\b%s\s*=\s*%s(?:\s*<<\s*(\d+))?\s*;" % (re.escape(name), _NUMBER), text)
    if match is None:
        raise LookupError("no plain integer constant %s in %s" % (name, header))
    value = int(match.group(1).replace("'", ""))
    return value << int(match.group(2)) if match.group(2) else value
