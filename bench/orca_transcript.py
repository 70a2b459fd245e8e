#!/usr/bin/python3
"""What Orca says while the desktop program is driven by keys alone. Orca runs on the program's
private session (bench/atspi_session.sh DIR ...), with its debug output on a terminal of ours so
that it comes a line at a time; the lines it speaks ("SPEECH OUTPUT: ...") are kept per step.

  . DIR/env; bench/orca_transcript.py DIR STEPS OUT.md

STEPS, one command a line (blank lines and lines starting "//" are skipped); the lines before the
first heading prepare the session and run before Orca starts:
  # TITLE          a new step, headed TITLE in OUT.md
  key KEY...       presses, as xdotool names them (Tab, shift+Tab, Return, space, Down)
  tabto NAME       Tab pressed until the focused node's name starts with NAME (at most 40 times;
                   bench/atspi_tree.py focused tells where the focus is, it presses nothing);
                   tabto ROLE "NAME" wants that role and exactly that name (page tab "SIGN IN")
  type TEXT        TEXT typed as keys
  code             the newest e-mail code (eight digits) in DIR/server/outbox, typed
  wait SECS        the program and Orca run on
  run COMMAND      a shell command, with SESSION set to DIR: "run $SESSION/program &" starts the
                   program, "run bench/atspi_tree.py wait Overview 30" waits for a screen
Each step ends after 2 s without speech (at most 20 s); what Orca said in it goes to OUT.md
verbatim, one utterance a line. Orca's own preferences go to DIR/orca (defaults); its speech
server plays to ALSA's null device (no sound card or sound server is needed)."""

import glob
import os
import pty
import re
import signal
import subprocess
import sys
import threading
import time

# The text, then the voice's name when it is not the default, then the voice's settings.
SPOKEN = re.compile(r"SPEECH OUTPUT: '(.*?)'(?: voice=[a-z]+)? ?\{", re.S)
spoken = []
last_heard = [time.monotonic()]
lock = threading.Lock()


def listen(fd):
    """Reads Orca's debug lines off the terminal and keeps what it speaks."""
    rest = b""
    pending = []
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:
            return
        if not data:
            return
        rest += data
        *lines, rest = rest.split(b"\n")
        for raw in lines:
            line = raw.decode("utf-8", "replace").rstrip("\r")
            # An utterance with a line break in it (a text of two lines) spans debug lines.
            if pending:
                line = pending.pop() + "\n" + line.lstrip()  # the debug log indents it
            m = SPOKEN.search(line)
            if m:
                with lock:
                    spoken.append(m.group(1))
                    last_heard[0] = time.monotonic()
            elif "SPEECH OUTPUT: '" in line and line.count("\n") < 20:
                pending.append(line)


def settle(quiet=2.0, most=20.0):
    end = time.monotonic() + most
    while time.monotonic() < end:
        with lock:
            if time.monotonic() - last_heard[0] >= quiet:
                return
        time.sleep(0.1)


def take():
    with lock:
        out = spoken[:]
        spoken.clear()
    return out


def focused():
    """The focused node's role and name."""
    tree = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_tree.py")
    out = subprocess.run([tree, "focused"], capture_output=True, text=True).stdout
    m = re.search(r'^(.*?) "(.*)" \[', out, re.M)
    return (m.group(1).strip(), m.group(2)) if m else ("", "")


def reached(arg):
    """Whether the focus is on NAME (its name starts so), or on ROLE "NAME" (that role, that name)."""
    role, name = focused()
    m = re.fullmatch(r'(.+?) "(.*)"', arg)
    if m:
        return role == m.group(1) and name == m.group(2)
    return name.startswith(arg)


def newest_code(session):
    mails = sorted(glob.glob(os.path.join(session, "server", "outbox", "*")), key=os.path.getmtime)
    for mail in reversed(mails):
        m = re.search(r"\b(\d{8})\b", open(mail, errors="replace").read())
        if m:
            return m.group(1)
    sys.exit("no code in the outbox")


def quiet_speech():
    """The speech server Orca starts plays to ALSA's null device: on a machine without a sound
    server it would fail to open its audio and stop answering after the first words."""
    config = os.path.join(os.environ.get("XDG_CONFIG_HOME", os.path.expanduser("~/.config")),
                          "speech-dispatcher", "speechd.conf")
    if os.path.exists(config):
        return
    os.makedirs(os.path.dirname(config), exist_ok=True)
    with open(config, "w") as f:
        f.write('AudioOutputMethod "alsa"\nAudioALSADevice "null"\n')


def stop(orca):
    """Ends Orca, and the speech server it started for itself on the session."""
    orca.terminate()
    try:
        orca.wait(10)
    except subprocess.TimeoutExpired:
        orca.kill()
        orca.wait()
    # The speech server Orca started for itself on the session.
    pid_file = os.path.join(os.environ.get("XDG_RUNTIME_DIR", ""), "speech-dispatcher", "pid",
                            "speech-dispatcher.pid")
    if os.path.exists(pid_file):
        try:
            pid = int(open(pid_file).read().strip())
            os.kill(pid, signal.SIGTERM)
            time.sleep(3)
            if os.path.exists(f"/proc/{pid}"):
                os.kill(pid, signal.SIGKILL)  # it can hang on a missing sound device
        except (ValueError, OSError):
            pass


def main(session, steps, out):
    os.environ["SESSION"] = session
    orca = None
    sections = []
    title = None

    def start_orca():
        quiet_speech()
        master, slave = pty.openpty()
        threading.Thread(target=listen, args=(master,), daemon=True).start()
        started = subprocess.Popen(["/usr/bin/orca", "-u", os.path.join(session, "orca"),
                                    "--debug-file", os.ttyname(slave)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(3)
        settle()
        take()  # Orca's own greeting
        return started

    def close_step():
        settle()
        if title is not None:
            sections.append((title, take()))

    try:
        for line in open(steps):
            line = line.strip()
            if not line or line.startswith("//"):
                continue
            cmd, _, arg = line.partition(" ")
            if cmd == "#":
                if orca is None:
                    orca = start_orca()  # what comes before the first step is set-up
                close_step()
                take()
                title = arg
            elif cmd == "key":
                for k in arg.split():
                    subprocess.run(["xdotool", "key", "--clearmodifiers", k], check=True)
                    time.sleep(0.6)
            elif cmd == "tabto":
                for _ in range(40):
                    if reached(arg):
                        break
                    subprocess.run(["xdotool", "key", "--clearmodifiers", "Tab"], check=True)
                    time.sleep(0.6)
                else:
                    with lock:
                        spoken.append(f"[transcript: Tab never reached {arg}]")
            elif cmd == "type":
                subprocess.run(["xdotool", "type", "--delay", "60", arg], check=True)
            elif cmd == "code":
                subprocess.run(["xdotool", "type", "--delay", "60", newest_code(session)], check=True)
            elif cmd == "wait":
                time.sleep(float(arg))
            elif cmd == "run":
                subprocess.run(arg, shell=True, check=False)
            else:
                sys.exit(f"unknown step line: {line}")
        close_step()
    finally:
        if orca is not None:
            stop(orca)
    with open(out, "w") as f:
        for head, said in sections:
            f.write(f"### {head}\n\n")
            # A line break inside an utterance stays, indented like the rest.
            f.writelines("    " + s.replace("\n", "\n    ") + "\n" for s in said) if said else f.write("    (silence)\n")
            f.write("\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
