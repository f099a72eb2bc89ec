"""Checks the manual page against the real binary: every option that `kuv-miner --help`
lists has an entry of its own under OPTIONS, every environment variable the code reads is
documented, and groff renders the page without a warning.

Usage: python3 test_manual_page.py --miner PATH
"""
import os
import re
import shutil
import subprocess
import unittest

from minerproc import miner_path

MINER = miner_path()
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAGE = os.path.join(ROOT, "packaging", "kuv-miner.1")
NOT_PROGRAM = {"tests", "fuzz", "bench", "packaging", "scripts"}  # folders of no miner code

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def help_options(text):
    """Option names of the OPTIONS section of the help text: on each entry line (indented
    less than the description column), the words before the description."""
    section = text.split("\nOPTIONS\n", 1)[1].split("\n\n", 1)[0]
    names = []
    for line in section.splitlines():
        indent = len(line) - len(line.lstrip(" "))
        if not line.lstrip().startswith("-") or indent >= 20:
            continue
        column = re.split(r" {2,}", line.strip(), maxsplit=1)[0]
        names += OPTION.findall(column)
    return names


def roff_plain(text):
    """A roff line without macro name, font changes and quotes; \\- becomes -."""
    text = re.sub(r"^\.\w+\s*", "", text)
    text = re.sub(r"\\f[BIRP]|\\f\[\w*\]", "", text)
    return text.replace("\\-", "-").replace('"', "")


def page_sections(source):
    """Section name -> its lines of roff source."""
    sections, name = {}, None
    for line in source.splitlines():
        if line.startswith(".SH "):
            name = line[4:].strip().strip('"')
            sections[name] = []
        elif name is not None:
            sections[name].append(line)
    return sections


def tag_options(lines):
    """Option names in the tags of the .TP/.TQ entries of a section."""
    names = set()
    for previous, line in zip(lines, lines[1:]):
        if previous.strip() in (".TP", ".TQ"):
            names.update(OPTION.findall(roff_plain(line)))
    return names


def tag_words(lines):
    return {roff_plain(line).split()[0] for previous, line in zip(lines, lines[1:])
            if previous.strip() in (".TP", ".TQ") and roff_plain(line).split()}


class ManualPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        done = subprocess.run([MINER, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30)
        assert done.returncode == 0, done
        cls.help_names = help_options(done.stdout.decode())
        with open(PAGE, encoding="utf-8") as f:
            cls.source = f.read()
        cls.sections = page_sections(cls.source)

    def test_help_parser_finds_the_options(self):
        # Guards the comparison below against a parser that finds nothing.
        for name in ("-o", "--url", "--light", "--benchmark", "--rpcpassword", "--version",
                     "-h", "--help"):
            self.assertIn(name, self.help_names)

    def test_every_option_of_help_has_an_entry_under_options(self):
        documented = tag_options(self.sections["OPTIONS"])
        missing = [name for name in self.help_names if name not in documented]
        self.assertEqual(missing, [], "options that --help lists but the manual page lacks")

    def test_every_environment_variable_the_code_reads_is_documented(self):
        read = set()
        folders = [name for name in os.listdir(ROOT)
                   if os.path.isdir(os.path.join(ROOT, name)) and name not in NOT_PROGRAM
                   and not name.startswith((".", "build"))]
        for folder in folders:
            for dirpath, _, files in os.walk(os.path.join(ROOT, folder)):
                for name in files:
                    if name.endswith((".cpp", ".h")):
                        with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                            read.update(re.findall(r'getenv\(\s*"([A-Z_][A-Z0-9_]*)"', f.read()))
        self.assertIn("KUV_MINER_SILENCE_SECONDS", read)  # the scan works
        documented = set()
        for word in tag_words(self.sections["ENVIRONMENT"]):
            documented.add(word.rstrip(","))
        for line in self.sections["ENVIRONMENT"]:
            documented.update(re.findall(r"\b[A-Z][A-Z0-9_]+\b", roff_plain(line)))
        self.assertEqual(sorted(read - documented), [])

    def test_exit_statuses_and_written_files_are_listed(self):
        self.assertEqual(tag_words(self.sections["EXIT STATUS"]), {"0", "1", "2"})
        files = " ".join(roff_plain(line) for line in self.sections["FILES"])
        for name in ("kuv-miner-rejected-", "kuv-miner-lost-", ".cookie", "/etc/default/kuv-miner"):
            self.assertIn(name, files)

    @unittest.skipIf(shutil.which("groff") is None, "groff is not installed")
    def test_renders_without_warnings_and_shows_every_option(self):
        done = subprocess.run(["groff", "-man", "-ww", "-Tutf8", "-P-cbou", PAGE],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                              env=dict(os.environ, GROFF_NO_SGR="1"))
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr.decode(), "")
        text = done.stdout.decode().replace("\u2010", "-").replace("\u2212", "-")
        for name in self.help_names:
            self.assertRegex(text, r"(?<![\w-])%s(?![\w-])" % re.escape(name))


if __name__ == "__main__":
    unittest.main()
