#!/bin/sh
# Renders the manual page as the plain text of the Windows package: UTF-8
# with a byte order mark, so that Notepad and every other Windows editor
# show its Japanese lines as they are (and its bullets and signs, which code
# page 932 lacks), with CR LF line ends:
#
#   doc/manual-text.sh doc/monovert.1 monovert.txt
#
# The page is read as UTF-8 whatever the locale (-K); under a UTF-8 locale
# troff gives each Japanese character its two columns when it fills the
# lines; grotty writes plain characters, without the overstrikes of bold and
# italics (-P-cbu).
set -e
LC_ALL=C.UTF-8 GROFF_NO_SGR=1 groff -k -Kutf8 -man -Tutf8 -rLL=78n -rHY=0 -P-cbu "$1" >"$2.utf8"
{ printf '\357\273\277'; sed 's/$/\r/' "$2.utf8"; } >"$2"
rm -f "$2.utf8"
