"""The recorder's part of the main job: records 5 s of a private X display with
a private sound server's sine microphone and the clear-voice take.

Starts its own X server (Xvfb) and sound server (pulseaudio) and stops both by
process id when it ends, also on failure; it never touches the desktop's own.
Drives nrv-recorder through JSON lines as the desktop application does and
prints what it answers (thumbnails shortened). Exits 1 when the recording did
not finish with a saved folder.

usage: record_demo.py RECORDER FOLDER
"""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def start_x_server(work):
    """Xvfb on the first free display number; returns (process, ":N")."""
    read_end, write_end = os.pipe()
    x = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
                          "-screen", "0", "1920x1080x24"],
                         pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 1)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if not number.strip():
        raise RuntimeError("the X server did not start")
    return x, ":" + number.decode().strip()


def start_sound_server(work):
    """pulseaudio on a socket in `work` with a null sink "speakers" and a
    microphone "microphone" that hears a 440 Hz sine; returns (processes to
    stop, last first; PULSE_SERVER value).

    The microphone is the monitor of a null sink "room" that a sine plays
    into, kept at 10 ms blocks by a recording of it (parec): the server's own
    sine source and an idle null sink hand out two seconds at a time, where a
    real microphone delivers every 10 ms."""
    socket = os.path.join(work, "pulse.socket")
    env = dict(os.environ, HOME=work, XDG_RUNTIME_DIR=work, XDG_CONFIG_HOME=work)
    env.pop("DISPLAY", None)
    pulse = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
         "--realtime=no", "--high-priority=no", "--log-target=stderr",
         "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % socket,
         "-L", "module-null-sink sink_name=speakers",
         "-L", "module-null-sink sink_name=room",
         "-L", "module-sine sink=room frequency=440",
         "-L", "module-remap-source master=room.monitor source_name=microphone "
               "source_properties=device.description=Microphone"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    processes = [pulse]
    try:
        deadline = time.monotonic() + 20
        while not os.path.exists(socket):
            if pulse.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the sound server did not start")
            time.sleep(0.1)
        address = "unix:" + socket
        heard = os.path.join(work, "room.raw")
        with open(heard, "wb") as out:
            processes.append(subprocess.Popen(
                ["parec", "--latency-msec=10", "--format=s16le", "--rate=8000", "--channels=1", "-d", "room.monitor"],
                env=dict(env, PULSE_SERVER=address), stdout=out, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 10
        while os.path.getsize(heard) == 0:
            if time.monotonic() > deadline:
                raise RuntimeError("the sound server's microphone did not start")
            time.sleep(0.05)
    except BaseException:
        for process in reversed(processes):
            stop(process)
        raise
    return list(reversed(processes)), address


def stop(process):
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def shortened(value):
    """The reply without the thumbnails' Base64 bytes."""
    if isinstance(value, dict):
        return {k: ("<%d bytes of PNG>" % (len(v) * 3 // 4) if k == "thumbnail" and isinstance(v, str)
                    else shortened(v)) for k, v in value.items()}
    if isinstance(value, list):
        return [shortened(v) for v in value]
    return value


class Recorder:
    def __init__(self, argv, env):
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        bufsize=1)
        self.next_id = 1
        self.events = []

    def line(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise RuntimeError("nrv-recorder did not answer in %g s" % timeout)
        text = self.process.stdout.readline()
        if not text:
            raise RuntimeError("nrv-recorder ended (exit status %s)" % self.process.wait())
        return json.loads(text)

    def call(self, command, timeout=30, show_result=True):
        command = dict(command, id=self.next_id)
        self.next_id += 1
        print("> " + json.dumps({k: v for k, v in command.items() if k != "id"}), flush=True)
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            reply = self.line(max(0.1, deadline - time.monotonic()))
            if "event" in reply:
                self.events.append(reply)
                continue
            if reply.get("id") == command["id"]:
                shown = reply if show_result or "error" in reply else {k: v for k, v in reply.items() if k != "result"}
                print("< " + json.dumps(shortened(shown)), flush=True)
                return reply

    def wait_for(self, name, timeout):
        for event in self.events:
            if event["event"] == name:
                return event
        deadline = time.monotonic() + timeout
        while True:
            event = self.line(max(0.1, deadline - time.monotonic()))
            if "event" in event:
                self.events.append(event)
                if event["event"] == name:
                    return event

    def drain(self, seconds):
        """Reads what comes for `seconds`, keeping the events."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], max(0, deadline - time.monotonic()))
            if ready:
                text = self.process.stdout.readline()
                if not text:
                    return
                line = json.loads(text)
                if "event" in line:
                    self.events.append(line)


def main():
    # The recorder takes absolute folders only.
    recorder_path, folder = sys.argv[1], os.path.abspath(sys.argv[2])
    shutil.rmtree(folder, ignore_errors=True)
    work = tempfile.mkdtemp(prefix="nrv-record-demo-")
    x = recorder = None
    sound = []
    try:
        x, display = start_x_server(work)
        sound, pulse_server = start_sound_server(work)
        env = dict(os.environ, DISPLAY=display, PULSE_SERVER=pulse_server, HOME=work, XDG_RUNTIME_DIR=work)
        print("private X server %s (pid %d), sound server %s (pid %d)" % (display, x.pid, pulse_server, sound[-1].pid))
        recorder = Recorder([recorder_path], env)
        recorder.call({"cmd": "permissions"})
        sources = recorder.call({"cmd": "sources"})["result"]
        display_id = sources["displays"][0]["id"]
        start = recorder.call({"cmd": "start", "folder": folder,
                               "source": {"kind": "display", "displayId": display_id},
                               "microphoneId": "microphone", "voicePcm": True})
        if "error" in start:
            return 1
        recorder.wait_for("started", 10)
        print("recording 5 s ...", flush=True)
        recorder.drain(5)
        levels = [e["mic"] for e in recorder.events if e["event"] == "level" and "mic" in e]
        if levels:
            print("%d level events, microphone level %.3f to %.3f" % (len(levels), min(levels), max(levels)))
        stopped = recorder.call({"cmd": "stop"}, timeout=60, show_result=False)
        recorder.process.stdin.close()
        recorder.process.wait(30)
        for event in recorder.events:
            if event["event"] not in ("level", "started"):
                print("event: " + json.dumps(event))
        if "error" in stopped:
            return 1
        print("files: " + ", ".join(sorted(os.listdir(folder))))
        return 0
    finally:
        stop(recorder.process if recorder else None)
        for process in sound:
            stop(process)
        stop(x)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
