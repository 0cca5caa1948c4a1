#!/bin/sh
# Writes a program's manual page from its --help text, gzipped as Debian wants it.
# Usage: manpage.sh PROGRAM NAME SECTION SUMMARY VERSION OUTPUT
set -e
prog=$1 name=$2 section=$3 summary=$4 version=$5 out=$6
text=$("$prog" --help)
{
  printf '.TH %s %s "" "pxbroker %s"\n' "$(echo "$name" | tr 'a-z-' 'A-Z-')" "$section" "$version"
  printf '.SH NAME\n%s \\- %s\n' "$name" "$summary"
  printf '.SH DESCRIPTION\n.nf\n'
  # Backslashes and leading dots or quotes would be read as markup.
  printf '%s\n' "$text" | sed -e 's/\\/\\e/g' -e "s/^[.']/\\\\\\&&/"
  printf '.fi\n.SH SEE ALSO\nThe README of the pxbroker sources.\n'
} | gzip -9n >"$out"
