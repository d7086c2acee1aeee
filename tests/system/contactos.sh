#!/bin/sh
# Runs the SQL on standard input on /opt/orvalen/data.fdb through this machine's Firebird
# server, as the viewer does: as ORV_VISOR, who may only read CONTACTOS, with the password the
# service wrote into VisorEventos.cred. The password goes to isql-fb in its environment only,
# never on a command line or in the output. Run as root inside the machine (the container).
set -eu
cred=/opt/orvalen/VisorEventos.cred
[ -r "$cred" ] || { echo "$cred cannot be read" >&2; exit 1; }
# [bbdd] clave as the programs read it: names in any case, the first of duplicates, blanks
# around trimmed.
ISC_PASSWORD=$(awk '
  function trim(x) { sub(/^[ \t\r]+/, "", x); sub(/[ \t\r]+$/, "", x); return x }
  /^[ \t]*\[/ { name = $0; sub(/^[ \t]*\[/, "", name); sub(/\].*/, "", name)
                inside = (tolower(trim(name)) == "bbdd"); next }
  inside && index($0, "=") { key = trim(substr($0, 1, index($0, "=") - 1))
                if (tolower(key) == "clave") { print trim(substr($0, index($0, "=") + 1)); exit } }
' "$cred")
[ -n "$ISC_PASSWORD" ] || { echo "$cred holds no [bbdd] clave" >&2; exit 1; }
ISC_USER=ORV_VISOR
export ISC_USER ISC_PASSWORD
exec isql-fb -q -b localhost:/opt/orvalen/data.fdb
