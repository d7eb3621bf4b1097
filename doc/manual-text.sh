#!/bin/sh
# Renders the manual page as plain ASCII text with CR LF line ends, the form
# of the manual in the Windows package (any Windows editor opens it):
#
#   doc/manual-text.sh doc/monovert.1 monovert.txt
set -e
GROFF_NO_SGR=1 nroff -man -Tascii -rLL=78n -rHY=0 "$1" | col -bx | sed 's/$/\r/' >"$2"
