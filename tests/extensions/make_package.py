#!/usr/bin/env python3
"""Writes extension packages for the tests: make_package.py LAYOUT.json

LAYOUT maps each output path to a JSON list of entries: {"name": ..., "data": text} for a file, with "zeros": n for n zero
bytes instead of data, "file": path for the bytes of that file, "link": target for a symbolic link entry, and a name
ending in "/" for a folder.
"""
import json
import sys
import zipfile


def write(path, entries):
  with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as z:
    for e in entries:
        if "link" in e:
            info = zipfile.ZipInfo(e["name"])
            info.create_system = 3
            info.external_attr = 0o120777 << 16
            z.writestr(info, e["link"])
        elif e["name"].endswith("/"):
            z.writestr(zipfile.ZipInfo(e["name"]), "")
        elif "file" in e:
            z.write(e["file"], e["name"], compress_type=zipfile.ZIP_DEFLATED)
        elif "zeros" in e:
            info = zipfile.ZipInfo(e["name"])
            info.compress_type = zipfile.ZIP_DEFLATED
            with z.open(info, "w", force_zip64=True) as out:
                chunk = bytes(1 << 20)
                left = e["zeros"]
                while left > 0:
                    out.write(chunk[: min(left, len(chunk))])
                    left -= len(chunk)
        else:
            info = zipfile.ZipInfo(e["name"])
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, open(e["file"], "rb").read() if "file" in e else e["data"])


for path, entries in json.load(open(sys.argv[1])).items():
    write(path, entries)
