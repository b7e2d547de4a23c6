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
                # As one component, so that the install lists its files apart and leaves the
                # build's install_manifest.txt, which may list a real install, alone.
                subprocess.run(["cmake", "--install", build, "--prefix", prefix,
                                "--component", "Unspecified"],
                               stdout=subprocess.DEVNULL, check=True)
                manifest = os.path.join(prefix, "manifest.txt")
                os.replace(os.path.join(build, "install_manifest_Unspecified.txt"), manifest)
                if kept:
                    open(os.path.join(prefix, kept), "w").close()
                commands = removal_commands().replace("/usr/local", prefix)
                commands = commands.replace("build/release/install_manifest.txt", manifest)
                subprocess.run(["bash", "-e", "-c", commands], check=True)
                os.remove(manifest)
                expected = before + ["share/man/man1", kept] if kept else before
                self.assertEqual(tree(prefix), sorted(expected))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: install_removal_test.py README BUILD")
    readme, build = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
