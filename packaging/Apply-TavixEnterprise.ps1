#!/bin/sh
# Tavix set-up for the whole machine, run as root (the app starts it through pkexec).
#   Apply-TavixEnterprise.ps1          installs and starts the guard service (tavix_guard install)
#   Apply-TavixEnterprise.ps1 -Clear   changes nothing: there is no program allow-list to clear here;
#                                      the guard service stays (remove it with "tavix_guard uninstall")
# The name is the one the app looks for; the content is a POSIX shell script.
set -eu

usage() {
  echo "usage: $0 [-Clear]" >&2
  exit 2
}

here=$(dirname "$(readlink -f "$0")")

if [ $# -eq 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Apply-TavixEnterprise: run as root (for example through pkexec)." >&2
    exit 1
  fi
  exec "$here/../tavix_guard" install
fi

[ $# -eq 1 ] || usage
case "$1" in
  -[Cc][Ll][Ee][Aa][Rr])
    echo "Apply-TavixEnterprise: nothing to clear."
    exit 0
    ;;
  *) usage ;;
esac
