#!/bin/sh
# Writes mutt.eml: a message as mutt composes it in batch mode (an 8-bit
# UTF-8 text, an attachment with a non-ASCII name), captured by a sendmail
# stand-in. The output is committed; run from this folder: sh make-mutt-message.sh
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\ncat > "%s/sent"\n' "$work" > "$work/sendmail"
chmod +x "$work/sendmail"
printf 'Grüße,\nthe minutes are attached.\n' > "$work/body"
printf 'Minutes of the meeting.\nÄnderungen folgen.\n' > "$work/Protokoll-März.txt"
HOME=$work LC_ALL=C.UTF-8 mutt -n -F /dev/null \
    -e "set sendmail=\"$work/sendmail\"" \
    -e 'set from="Mallory Müller <mallory@example.org>"' \
    -e 'set charset=utf-8 send_charset="us-ascii:utf-8" use_domain=no hostname=example.org' \
    -e 'set user_agent=yes copy=no' \
    -s 'Protokoll vom März' \
    -a "$work/Protokoll-März.txt" -- niaj@example.org < "$work/body"
# The Date and Message-ID mutt made are kept: they are what mutt writes.
cp "$work/sent" mutt.eml
