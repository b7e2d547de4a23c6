#!/usr/bin/python3
"""Reads the Windows release zips back: their members, the README's line ends and what it names,
the checksums and the programs' time stamps; and checks dist/SHA256SUMS's format.

usage: release_zip_test.py SOURCE ZIP...

SOURCE is the project's folder, with windows/README.txt, whose lines end in LF alone, and
scripts/release-files.sh, which writes dist/SHA256SUMS.
"""
import calendar
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

source_folder = ""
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
        with open(os.path.join(source_folder, "windows", "README.txt"), "rb") as file:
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
                self.assertIn(folder + "\\", text, "the README names the zip's folder")
                self.assertIn("control_listen.exe --replace --step <NUL", text)
                self.assertIsNone(re.search(r"[A-Z]:\\\S*/", text), "a path with mixed slashes")

    def test_checksums_are_those_of_the_programs(self):
        for path in zips:
            with self.subTest(zip=path):
                folder = os.path.basename(path)[: -len(".zip")]
                files = members(path)
                expected = "".join(
                    f"{hashlib.sha256(files[f'{folder}/{name}']).hexdigest()}  {name}\r\n"
                    for name in PROGRAMS)
                self.assertEqual(files[f"{folder}/SHA256SUMS"].decode(), expected)

    def test_sha256sum_checks_the_unpacked_programs(self):
        for path in zips:
            with self.subTest(zip=path), tempfile.TemporaryDirectory() as unpacked:
                with zipfile.ZipFile(path) as archive:
                    archive.extractall(unpacked)
                folder = os.path.join(unpacked, os.path.basename(path)[: -len(".zip")])
                result = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=folder,
                                        capture_output=True, text=True)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, "".join(f"{name}: OK\n" for name in PROGRAMS), ""))

    # strip, which makes the zip's programs, writes SOURCE_DATE_EPOCH as their time stamp, and the
    # zip gives its members the same time, to the 2 seconds that a zip tells.
    def test_programs_carry_the_time_of_the_zip_s_members(self):
        for path in zips:
            with self.subTest(zip=path), zipfile.ZipFile(path) as archive:
                for info in archive.infolist():
                    if not info.filename.endswith(".exe"):
                        continue
                    program = archive.read(info)
                    (header,) = struct.unpack_from("<I", program, 0x3C)
                    self.assertEqual(program[header:header + 4], b"PE\0\0")
                    (stamp,) = struct.unpack_from("<I", program, header + 8)
                    self.assertEqual(stamp - stamp % 2, calendar.timegm(info.date_time),
                                     info.filename)


class release_checksums(unittest.TestCase):
    def test_dist_sums_are_as_sha256sum_writes_them(self):
        with tempfile.TemporaryDirectory() as root:
            dist = os.path.join(root, "dist")
            os.mkdir(dist)
            for path in zips:
                shutil.copy(path, dist)
            older = "0" * 64 + "  control-sender_1.0.0_amd64.deb\n"
            with open(os.path.join(dist, "SHA256SUMS"), "w") as file:
                file.write(older)
            names = sorted(os.path.basename(path) for path in zips)
            subprocess.run(["bash", "-c", 'source "$0/scripts/release-files.sh"; '
                            'root=$1; shift; record_checksums "$@"', source_folder, root, *names],
                           env=dict(os.environ, SOURCE_DATE_EPOCH="0"), check=True)
            written = subprocess.run(["sha256sum", *names], cwd=dist, capture_output=True,
                                     check=True).stdout
            with open(os.path.join(dist, "SHA256SUMS"), "rb") as file:
                self.assertEqual(file.read(), older.encode() + written)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: release_zip_test.py SOURCE ZIP...")
    source_folder, zips = sys.argv[1], sys.argv[2:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
