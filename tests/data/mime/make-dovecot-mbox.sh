#!/bin/sh
# Writes dovecot.mbox: three messages delivered by dovecot-lda into an mbox
# INBOX, then given flags and keywords through doveadm, so that Dovecot
# writes its Status, X-Status and X-Keywords fields (and X-IMAPbase, X-UID)
# into the file. Needs root (Dovecot's master) and the dovecot-core package.
# The output is committed; run from this folder: sh make-dovecot-mbox.sh
set -eu
root=$(mktemp -d)
trap 'doveadm -c "$root/dovecot.conf" stop 2>/dev/null || true; sleep 2; rm -rf "$root"' EXIT
mkdir -p "$root/home/mail" "$root/run" "$root/state" "$root/inbox"
touch "$root/log"
chown 65534:65534 "$root/home" "$root/home/mail" "$root/inbox"
chmod 0755 "$root"
chmod 0666 "$root/log"
cat > "$root/dovecot.conf" <<CONF
base_dir = $root/run
state_dir = $root/state
protocols =
ssl = no
log_path = $root/log
passdb {
  driver = static
  args = nopassword=y
}
userdb {
  driver = static
  args = uid=65534 gid=65534 home=$root/home
}
mail_uid = 65534
mail_gid = 65534
first_valid_uid = 1
mail_location = mbox:$root/home/mail:INBOX=$root/inbox/INBOX
CONF
dovecot -c "$root/dovecot.conf"
for i in 1 2 3 4 5 6 7 8 9 10; do
    [ -S "$root/run/auth-userdb" ] && break
    sleep 0.5
done
for n in 1 2 3; do
    printf 'From: Olivia <olivia@example.org>\nTo: peggy@example.org\nSubject: Dovecot message %s\nDate: Tue, 09 Jul 2024 1%s:00:00 +0000\nMessage-ID: <dovecot-%s@example.org>\n\nBody %s.\n' \
        "$n" "$n" "$n" "$n" |
        /usr/lib/dovecot/dovecot-lda -c "$root/dovecot.conf" -d peggy -f olivia@example.org
done
adm() { doveadm -c "$root/dovecot.conf" "$@"; }
adm flags add -u peggy '\Seen \Answered' mailbox INBOX uid 1
adm flags add -u peggy '\Flagged \Draft $Work Later' mailbox INBOX uid 2
adm flags add -u peggy '\Seen \Deleted' mailbox INBOX uid 3
# A fetch makes Dovecot sync the flags into the file.
adm fetch -u peggy 'uid flags' mailbox INBOX all
cp "$root/inbox/INBOX" dovecot.mbox
