#!/usr/bin/env python3
"""Writes python-email.eml: a message as Python's email package composes it.

Run from this folder; the output is committed, so that the tests see the
bytes of the Python version that made them: python3 make-python-message.py
"""

import email.message
import email.policy
import email.utils

inner = email.message.EmailMessage()
inner["From"] = "Ivan <ivan@example.net>"
inner["To"] = "judy@example.org"
inner["Subject"] = "Inner message"
inner["Date"] = "Mon, 08 Jul 2024 08:00:00 +0000"
inner["Message-ID"] = "<inner-py@example.net>"
inner.set_content("The inner text.\n")

msg = email.message.EmailMessage()
msg["From"] = email.utils.formataddr(("Jürgen Groß", "jg@example.org"))
msg["To"] = "Ken <ken@example.org>, lisa@example.org"
msg["Reply-To"] = "list@example.org"
msg["Subject"] = "Grüße aus Köln – résumé attached"
msg["Date"] = "Mon, 08 Jul 2024 09:30:00 +0200"
msg["Message-ID"] = "<py-1@example.org>"
msg.set_content("Hallo Ken,\nanbei das Résumé. Übermorgen mehr.\n" + "Zeile " * 20 + "\n")
msg.add_alternative("<p>Hallo Ken,<br>anbei das <b>Résumé</b>.</p>\n", subtype="html")
msg.add_attachment(bytes(range(256)), maintype="application", subtype="octet-stream",
                   filename="naïve résumé.bin")
msg.add_attachment(inner)

with open("python-email.eml", "wb") as out:
    out.write(msg.as_bytes(policy=email.policy.default.clone(linesep="\n")))
