#!/usr/bin/python3
"""Packs release files into a zip that is the same, byte for byte, for two builds of one commit.

usage: pack-release-zip.py ZIP FOLDER FILE...

Each FILE goes into the zip as FOLDER/NAME, in the order given, followed by FOLDER/SHA256SUMS for
the files whose names end in .exe (in the format that `sha256sum -c` reads, with the CR LF line
ends that Notepad needs before Windows 10 1809 to show the lines apart). Every member gets
the time SOURCE_DATE_EPOCH (seconds since 1970, UTC; 1980-01-01, the earliest time a zip holds,
when unset) and a fixed mode: 755 for programs, 644 for the rest.
"""
import hashlib
import os
import sys
import time
import zipfile

EARLIEST_ZIP_TIME = 315532800  # 1980-01-01 00:00:00 UTC


def member(folder, name, mode, date_time):
    info = zipfile.ZipInfo(f"{folder}/{name}", date_time)
    info.create_system = 3  # Unix, so that the mode below is read
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def main(arguments):
    if len(arguments) < 3:
        sys.exit("usage: pack-release-zip.py ZIP FOLDER FILE...")
    zip_path, folder, files = arguments[0], arguments[1], arguments[2:]
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", EARLIEST_ZIP_TIME)), EARLIEST_ZIP_TIME)
    date_time = time.gmtime(epoch)[:6]
    sums = ""
    partial = zip_path + ".partial"
    with zipfile.ZipFile(partial, "w", compresslevel=9) as archive:
        for path in files:
            name = os.path.basename(path)
            with open(path, "rb") as file:
                content = file.read()
            program = name.endswith(".exe")
            if program:
                sums += f"{hashlib.sha256(content).hexdigest()}  {name}\r\n"
            archive.writestr(member(folder, name, 0o755 if program else 0o644, date_time), content)
        archive.writestr(member(folder, "SHA256SUMS", 0o644, date_time), sums)
    os.replace(partial, zip_path)


if __name__ == "__main__":
    main(sys.argv[1:])
