#!/bin/bash
# Every screen and overlay of the desktop program, walked over AT-SPI on a fresh session, with one
# count line each (bench/atspi_tree.py count: shown / unnamed buttons / unnamed inputs / focusable
# unnamed fillers / other unnamed stops / zero-sized stops), and the faults under it when there are.
#
#   bench/atspi_session.sh build/release/bin DIR 41 --guard &    (a new account: DIR is wiped)
#   . DIR/env; bench/atspi_walk.sh DIR [--sign-up-only]
#
# It signs up (the code from DIR/server/outbox), passes the onboarding, then visits the tabs, their
# pages, sheets and dialogs, and runs a focus session into its break (about twelve minutes in
# all). Run by hand, not by the test suite.
set -uo pipefail
DIR=$1
T=$(dirname "$0")/atspi_tree.py

screen() { # label: the count, then what it found
  sleep 1.2
  $T count "$1"
  $T faults | sed 's/^/    /'
}
press() { $T press "$1" || echo "  (walk: no \"$1\" to press)"; sleep 0.8; }
back() { xdotool key Escape; sleep 0.8; }
tab() { press "$1"; } # a destination of the side rail

$T wait "CREATE ACCOUNT" 30
screen "Sign up"
press "SIGN IN"; screen "Sign in"
press "SIGN UP"
$T type Email ada@example.com; $T type Password "correct horse 42"
press "CREATE ACCOUNT"; $T wait "Verification code" 20
screen "Verify e-mail"
$T type "Verification code" "$(grep -ohE '\b[0-9]{8}\b' "$DIR"/server/outbox/* | tail -n 1)"
$T wait "Your name" 20
screen "Complete profile"
$T type "Your name" Ada; press "ENTER TAVIX"; $T wait "GET STARTED" 20

# The onboarding: each page's choice, then its way on.
screen "Onboarding: welcome"; press "GET STARTED"
screen "Onboarding: the reality"; press "THAT ENDS NOW"
screen "Onboarding: name"; $T type "Enter your name" Ada; press CONTINUE
screen "Onboarding: age and work"; press "25-34"; press Technology; press CONTINUE
screen "Onboarding: focus and progress"; press "5-15 min"; press "Just starting"; press CONTINUE
screen "Onboarding: goals"; press Work; press CONTINUE
screen "Onboarding: screen time"; press "3 – 4 hours"
screen "Onboarding: the cost"; press "CHANGE THIS"
screen "Onboarding: mode"; press BALANCED
screen "Onboarding: plan"; press "THIS IS MY PLAN"
screen "Onboarding: setup"; press "START SETUP"
screen "Onboarding: permissions"; press CONTINUE
screen "Onboarding: starter apps"; press DASHBOARD
$T wait Overview 20
[ "${2:-}" = --sign-up-only ] && exit 0

screen "Overview"
press "Streak history"; screen "Streak history"; back
press Stats; screen "Stats (analytics)"; back
press Pools; screen "Focus Pools"
press "JOIN WITH CODE"; screen "Focus Pools: join with code"; back
press "CREATE POOL"; screen "Focus Pools: create pool"; back; back
press Recap; screen "Focus Wrap"; back
press "Protection ready"; screen "Device protection"; back

tab Rules; screen "Rules"
press "Create a custom rule"; screen "New rule: type picker"
press Schedule; screen "New rule: schedule"; back
press "Create a custom rule"; press "Time limit"; screen "New rule: time limit"; back
press "Create a custom rule"; press "Open limit"; screen "New rule: open limit"; back

tab Profile; screen "Profile"
press "Edit profile"; screen "Edit profile"; press Save
press "Change password"; screen "Change password"; back
press "Sign out"; screen "Sign out dialog"; press CANCEL
press "DELETE ACCOUNT"; screen "Delete account dialog"; press CANCEL
press "Terms of Service"; screen "Terms"; back

tab Managed; screen "Managed"
tab Shield; screen "Shield"
press "Emergency pass"; screen "Emergency pass"; back
press Vacation; screen "Vacation"; back
press "Manage apps"; screen "Manage apps"
press "Add app to block"; screen "Program picker"; press Vim; press "Add 1 app"
press "Add website to block"; screen "Add website"; back; back

# A focus session: its setup, its first block, and the break after it.
tab "Focus timer"; screen "Focus timer"
press Rhythm; screen "Rhythm sheet"
for _ in 1 2 3 4; do $T press "Shorter focus block"; sleep 0.2; done
press Done
# Ten minutes: two blocks of five with a break between.
for _ in 1 2 3; do $T press "Shorter session"; sleep 0.2; done
press "Focus mode"; screen "Focus mode sheet"; back
press "START SESSION"
# The session's own block list, then its confirmation.
screen "Manage apps (before the session)"; press "BACK TO THE SESSION"
screen "Blocked apps ready"; press CONTINUE
$T wait "REQUEST BREAK" 20
screen "Focus session running"
press "END SESSION"; screen "End session dialog"; back
press "REQUEST BREAK"; screen "Request break"; back
$T wait "Break" 330
screen "Break"
