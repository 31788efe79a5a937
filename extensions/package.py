#!/usr/bin/env python3
"""Writes an extension package reproducibly: package.py OUT.zip NAME=PATH...

Members are written in the order given, deflated, with a fixed time (1980-01-01) and mode 0644,
so the same inputs always give the same bytes.
"""
import sys
import zipfile


def main():
    out = sys.argv[1]
    with zipfile.ZipFile(out + ".tmp", "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for arg in sys.argv[2:]:
            name, path = arg.split("=", 1)
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = 0o100644 << 16
            with open(path, "rb") as f:
                z.writestr(info, f.read(), compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
    import os
    os.replace(out + ".tmp", out)


main()
