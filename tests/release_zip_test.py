#!/usr/bin/python3
"""Reads the Windows release zips back: their members, the README's line ends, the checksums.

usage: release_zip_test.py README ZIP...

README is the repository's windows/README.txt, whose lines end in LF alone.
"""
import hashlib
import os
import re
import sys
import unittest
import zipfile

readme_source = ""
zips = []

PROGRAMS = ("control_sender.exe", "control_listen.exe")
LINUX_TERMS = ("/dev/shm", "SIGTERM", "SIGINT", "</dev/null", "sha256sum", "Debian")


def members(path):
    with zipfile.ZipFile(path) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


class release_zip(unittest.TestCase):
    def test_zip_holds_its_folder_with_the_programs_readme_and_checksums(self):
        for path in zips:
            with self.subTest(zip=path):
                folder = os.path.basename(path)[: -len(".zip")]
                self.assertEqual(sorted(members(path)),
                                 sorted(f"{folder}/{name}"
                                        for name in PROGRAMS + ("README.txt", "SHA256SUMS")))

    def test_readme_is_the_repository_s_with_cr_lf_line_ends(self):
        with open(readme_source, "rb") as file:
            source = file.read()
        self.assertNotIn(b"\r", source, "the repository keeps LF line ends")
        for path in zips:
            with self.subTest(zip=path):
                folder = os.path.basename(path)[: -len(".zip")]
                readme = members(path)[f"{folder}/README.txt"]
                self.assertTrue(readme.endswith(b"\r\n"))
                self.assertIsNone(re.search(rb"(?<!\r)\n|\r(?!\n)", readme), "a lone LF or CR")
                self.assertEqual(readme, source.replace(b"\n", b"\r\n"))
                text = readme.decode("ascii")
                for term in LINUX_TERMS:
                    self.assertNotIn(term, text)

    def test_checksums_are_those_of_the_programs(self):
        for path in zips:
            with self.subTest(zip=path):
                folder = os.path.basename(path)[: -len(".zip")]
                files = members(path)
                expected = "".join(
                    f"{hashlib.sha256(files[f'{folder}/{name}']).hexdigest()}  {name}\n"
                    for name in PROGRAMS)
                self.assertEqual(files[f"{folder}/SHA256SUMS"].decode(), expected)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: release_zip_test.py README ZIP...")
    readme_source, zips = sys.argv[1], sys.argv[2:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
