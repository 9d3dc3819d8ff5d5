#!/usr/bin/python3
# SPDX-FileCopyrightText: The Morvane mbox authors
# SPDX-License-Identifier: LGPL-2.1-or-later

"""Python's standard mailbox module as a peer of the interop tests.

  pymbox.py write MBOX MSGFILE...   appends each file's bytes with mbox.add, then flush
  pymbox.py read MBOX               prints "count N", then per message
                                    "ID<TAB>HEADDIGEST<TAB>BODYDIGEST"

The digests cover the message bytes exactly as the module returns them, split
at the first empty line: the header block with the LF of its last line, and
the body behind the empty line.
"""

import hashlib
import mailbox
import sys


def write(path, files):
    box = mailbox.mbox(path, create=True)
    box.lock()
    try:
        for name in files:
            with open(name, "rb") as f:
                box.add(f.read())
        box.flush()
    finally:
        box.unlock()
        box.close()


def read(path):
    box = mailbox.mbox(path, create=False)
    lines = []
    for key in box.iterkeys():
        data = box.get_bytes(key)
        split = data.find(b"\n\n")
        head, body = (data, b"") if split < 0 else (data[: split + 1], data[split + 2 :])
        ident = box.get_message(key).get("Message-ID", "-")
        lines.append("%s\t%s\t%s" % (ident, hashlib.sha256(head).hexdigest(),
                                     hashlib.sha256(body).hexdigest()))
    box.close()
    print("count %d" % len(lines))
    for line in lines:
        print(line)


def main(argv):
    if len(argv) >= 3 and argv[1] == "write":
        write(argv[2], argv[3:])
    elif len(argv) == 3 and argv[1] == "read":
        read(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
