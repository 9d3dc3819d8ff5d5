#!/bin/sh
# Writes mutt.mbox: three messages whose flags mutt changed and wrote back
# when it synced the mailbox: message 1 read and replied to, message 2 read
# and flagged, message 3 seen in the index but not read (mutt writes no
# deleted flag: it purges or keeps). mutt runs on a pseudo-terminal made by
# script(1), its keys pushed by a command. The output is committed; run
# from this folder: sh make-mutt-mbox.sh
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/Mail"
for n in 1 2 3; do
    printf 'From rupert@example.org  Wed Jul 10 0%s:00:00 2024\nFrom: Rupert <rupert@example.org>\nTo: sybil@example.org\nSubject: mutt message %s\nDate: Wed, 10 Jul 2024 0%s:00:00 +0000\nMessage-ID: <mutt-%s@example.org>\n\nBody %s.\n\n' \
        "$n" "$n" "$n" "$n" "$n"
done > "$work/mutt.mbox"
cat > "$work/muttrc" <<'RC'
set mbox_type=mbox move=no delete=no mark_old=yes quit=yes resolve=no
set sort=mailbox-order check_new=no
RC
keys='1<enter><clear-flag>N<set-flag>r2<enter><set-flag>!<clear-flag>N3<enter><set-flag>d<sync-mailbox><quit>'
HOME=$work TERM=xterm timeout 30 script -qec \
    "mutt -n -F $work/muttrc -f $work/mutt.mbox -e 'push \"$keys\"'" /dev/null > /dev/null
cp "$work/mutt.mbox" mutt.mbox
