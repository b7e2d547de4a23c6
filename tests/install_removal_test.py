#!/usr/bin/python3
"""Installs the build into a fresh prefix laid out as Debian's /usr/local, runs the README's
removal commands there and checks that they leave the prefix as it was.

usage: install_removal_test.py README BUILD
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

readme = ""
build = ""


def removal_commands():
    """The README's code block that begins with the xargs rm of the install manifest."""
    with open(readme) as file:
        text = file.read()
    block = re.search(r"\n\n((?:    .*\n)*    xargs rm < build/release/install_manifest.txt\n"
                      r"(?:    .*\n)*)", text)
    return "".join(line[4:] + "\n" for line in block.group(1).splitlines())


def tree(prefix):
    return sorted(os.path.relpath(os.path.join(folder, name), prefix)
                  for folder, folders, files in os.walk(prefix) for name in folders + files)


class install_removal(unittest.TestCase):
    def test_removal_leaves_the_prefix_as_it_was(self):
        for kept in [None, "share/man/man1/other.1"]:
            with self.subTest(kept=kept), tempfile.TemporaryDirectory() as prefix:
                for folder in ("bin", "share/man"):  # as Debian's base-files makes them
                    os.makedirs(os.path.join(prefix, folder))
                before = tree(prefix)
                subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                               stdout=subprocess.DEVNULL, check=True)
                if kept:
                    open(os.path.join(prefix, kept), "w").close()
                commands = removal_commands().replace("/usr/local", prefix)
                commands = commands.replace("build/release", build)
                subprocess.run(["bash", "-e", "-c", commands], check=True)
                expected = before + ["share/man/man1", kept] if kept else before
                self.assertEqual(tree(prefix), sorted(expected))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: install_removal_test.py README BUILD")
    readme, build = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
