#!/usr/bin/python3
"""Reads the version data and the manifest back from the Windows programs.

usage: windows_resources_test.py VERSION PROGRAM...
"""
import os
import sys
import unittest
import xml.etree.ElementTree as element_tree

import pefile

RT_MANIFEST = 24
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1  # the manifest Windows reads as it starts a program
SUPPORTED_OS_IDS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}

version = ""
programs = []


def version_strings(pe):
    strings = {}
    for info in pe.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def manifests(pe):
    """The manifest resources as (id, bytes)."""
    found = []
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != RT_MANIFEST:
            continue
        for resource in kind.directory.entries:
            for language in resource.directory.entries:
                data = language.data.struct
                found.append((resource.id, pe.get_data(data.OffsetToData, data.Size)))
    return found


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


class program_resources(unittest.TestCase):
    def test_version_data_names_the_program_and_the_project_version(self):
        numbers = tuple(int(part) for part in version.split(".")) + (0,)
        for path in programs:
            with self.subTest(program=path):
                pe = pefile.PE(path)
                fixed = pe.VS_FIXEDFILEINFO[0]
                for most, least in ((fixed.FileVersionMS, fixed.FileVersionLS),
                                    (fixed.ProductVersionMS, fixed.ProductVersionLS)):
                    self.assertEqual((most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF),
                                     numbers)
                strings = version_strings(pe)
                name = os.path.basename(path)
                self.assertEqual(strings.get("FileVersion"), version)
                self.assertEqual(strings.get("ProductVersion"), version)
                self.assertEqual(strings.get("ProductName"), "control_sender")
                self.assertEqual(strings.get("OriginalFilename"), name)
                self.assertEqual(strings.get("InternalName"), os.path.splitext(name)[0])
                self.assertTrue(strings.get("FileDescription"))

    def test_manifest_runs_as_invoker_on_windows_7_to_11_in_the_ansi_code_page(self):
        for path in programs:
            with self.subTest(program=path):
                found = manifests(pefile.PE(path))
                self.assertEqual([resource_id for resource_id, _ in found], [CREATEPROCESS_MANIFEST_RESOURCE_ID])
                elements = list(element_tree.fromstring(found[0][1]).iter())
                levels = [e.get("level") for e in elements
                          if local_name(e.tag) == "requestedExecutionLevel"]
                self.assertEqual(levels, ["asInvoker"])
                os_ids = {e.get("Id") for e in elements if local_name(e.tag) == "supportedOS"}
                self.assertEqual(os_ids, SUPPORTED_OS_IDS)
                # Another code page would change which bytes of the command line are lead bytes.
                self.assertNotIn("activeCodePage", {local_name(e.tag) for e in elements})


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: windows_resources_test.py VERSION PROGRAM...")
    version, programs = sys.argv[1], sys.argv[2:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
