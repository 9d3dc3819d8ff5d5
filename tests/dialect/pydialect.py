#!/usr/bin/python3
# SPDX-FileCopyrightText: The Morvane mbox authors
# SPDX-License-Identifier: LGPL-2.1-or-later

"""Python's mailbox module as the peer of the dialect tests.

  pydialect.py write MBOX MSGFILE...  adds each file's bytes with mbox.add
                                      (which quotes "From " lines as mboxo
                                      does), then flushes
  pydialect.py dump MBOX DIR          writes the bytes get_bytes() returns
                                      for each message to DIR/1, DIR/2, ...
"""

import mailbox
import os
import sys


def write(path, files):
    box = mailbox.mbox(path, create=True)
    try:
        for name in files:
            with open(name, "rb") as f:
                box.add(f.read())
        box.flush()
    finally:
        box.close()


def dump(path, directory):
    box = mailbox.mbox(path, create=False)
    try:
        for number, key in enumerate(box.iterkeys(), start=1):
            with open(os.path.join(directory, str(number)), "wb") as f:
                f.write(box.get_bytes(key))
    finally:
        box.close()


def main(argv):
    if len(argv) >= 3 and argv[1] == "write":
        write(argv[2], argv[3:])
    elif len(argv) == 4 and argv[1] == "dump":
        dump(argv[2], argv[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
