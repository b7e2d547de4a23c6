# Sourced by scripts/test.sh and the tests of its launches: the locale that its tools need,
# whatever the caller's. Wine turns a Windows path into a Linux one in the locale's character set,
# so without UTF-8 it cannot start a program from a folder named with characters beyond ASCII.
# C.UTF-8 comes with every Debian system's libc.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset LANGUAGE
