#!/usr/bin/env python3
"""Prints what Python's email package finds in each message file named.

One JSON object per file, one line each: {"file": NAME, "parts": [...]},
the parts in the order Message.walk() gives them (depth first, the message
itself first, an embedded message/rfc822 followed by its own tree). Each
part: "type" (get_content_type()), "container" (true for a multipart or an
embedded message, whose payload is not bytes), "payload" (base64 of
get_payload(decode=True), null for a container), "filename" (get_filename(),
decoded) and "charset" (get_content_charset()).
"""

import base64
import email
import email.policy
import json
import sys


def describe(part):
    container = part.is_multipart()
    payload = None if container else part.get_payload(decode=True)
    return {
        "type": part.get_content_type(),
        "container": container,
        "payload": None if payload is None else base64.b64encode(payload).decode("ascii"),
        "filename": part.get_filename(),
        "charset": part.get_content_charset(),
    }


def main() -> int:
    for name in sys.argv[1:]:
        with open(name, "rb") as handle:
            message = email.message_from_binary_file(handle, policy=email.policy.default)
        print(json.dumps({"file": name, "parts": [describe(p) for p in message.walk()]}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
