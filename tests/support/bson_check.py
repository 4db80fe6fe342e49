"""Independent check of BSON bytes written by the library.

Reads one BSON document from the file named on the command line, decodes it
with the bson package that Debian ships (python3-bson), re-encodes it and
requires the same bytes back, then prints one line per element:
    <path> <bson type> <value>
so that tests can compare exact element types, order and values.
"""
import sys

import bson
from bson.int64 import Int64
from bson.codec_options import CodecOptions


def describe(path, value, out):
    if value is None:
        out.append(f"{path} null")
    elif isinstance(value, bool):
        out.append(f"{path} bool {str(value).lower()}")
    elif isinstance(value, Int64):
        out.append(f"{path} int64 {int(value)}")
    elif isinstance(value, int):
        out.append(f"{path} int32 {value}")
    elif isinstance(value, float):
        out.append(f"{path} double {value!r}")
    elif isinstance(value, str):
        out.append(f"{path} string {value}")
    elif isinstance(value, dict):
        out.append(f"{path} document")
        for k, v in value.items():
            describe(f"{path}.{k}" if path else k, v, out)
    elif isinstance(value, list):
        out.append(f"{path} array")
        for i, v in enumerate(value):
            describe(f"{path}.{i}", v, out)
    else:
        out.append(f"{path} {type(value).__name__} {value!r}")


def main():
    data = open(sys.argv[1], "rb").read()
    opts = CodecOptions(document_class=dict)
    doc = bson.decode(data, codec_options=opts)
    again = bson.encode(doc, codec_options=opts)
    if again != data:
        print("REENCODE-MISMATCH")
        sys.exit(2)
    out = []
    for k, v in doc.items():
        describe(k, v, out)
    print("\n".join(out))


if __name__ == "__main__":
    main()
