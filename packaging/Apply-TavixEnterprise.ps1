#!/bin/sh
# Tavix set-up for the whole machine, run as root (the app starts it through pkexec).
#   Apply-TavixEnterprise.ps1          installs and starts the guard service for every user
#                                      (tavix_guard install)
#   Apply-TavixEnterprise.ps1 -Clear   stops and removes the guard service and restores the hosts
#                                      file's blocked-sites section (tavix_guard uninstall)
# The name is the one the app looks for; the content is a POSIX shell script.
set -eu

usage() {
  echo "usage: $0 [-Clear]" >&2
  exit 2
}

here=$(dirname "$(readlink -f "$0")")

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "Apply-TavixEnterprise: run as root (for example through pkexec)." >&2
    exit 1
  fi
}

if [ $# -eq 0 ]; then
  need_root
  exec "$here/../tavix_guard" install
fi

[ $# -eq 1 ] || usage
case "$1" in
  -[Cc][Ll][Ee][Aa][Rr])
    need_root
    exec "$here/../tavix_guard" uninstall
    ;;
  *) usage ;;
esac
