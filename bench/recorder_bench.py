"""What a recording costs: CPU per recorded second by track and in total, screen
frames dropped, peak and growing memory, runs of zeros in the clear-voice take,
beside ffmpeg recording the same display and microphone with the same x264 and
AAC settings.

  python3 bench/recorder_bench.py [--seconds 60] [--program build/recorder/nrv-recorder]
                                  [--camera ID] [--matte] [--no-ffmpeg]

Runs on a private X server (Xvfb, 1920x1080) with a moving picture on it (ffplay
showing a test pattern full screen) and a private sound server (a null sink
"speakers", a sine microphone "microphone"); both are stopped by process id at
the end. The recorder records the display at 30 fps with system audio, the
microphone (echo-cancelled, as the null sink counts as speakers) and the
clear-voice take, and the camera `--camera` (with its matte with --matte) when
given. CPU is read per thread from /proc while the recording runs, so the
encoder threads ("enc.screen", "enc.camera", ...) show apart; the total is the
process's own. Memory is the process's resident size, read every second, and
its high-water mark at the end of the recording (VmHWM: it also holds what the
samples a second miss, the start included). The frames of camera.mp4 and
camera-matte.mp4 are counted when they were recorded.

Without a camera on the machine, the test helper build/tests/desktop_recorder
is the recorder with a fake 1280 x 720 camera, "usb-fake-1/Fake Camera":
  python3 bench/recorder_bench.py --seconds 30 --program build/tests/desktop_recorder \
      --camera "usb-fake-1/Fake Camera" --matte
"""
import argparse
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import record_demo  # noqa: E402  (the private servers and the JSON-lines driver)

TICKS = os.sysconf("SC_CLK_TCK")


def thread_times(pid):
    """{thread name: CPU seconds} of the process's live threads."""
    times = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return times
    for task in tasks:
        try:
            text = open("/proc/%d/task/%s/stat" % (pid, task)).read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        times[name] = times.get(name, 0) + (int(fields[11]) + int(fields[12])) / TICKS
    return times


def status_mb(pid, key):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
    return 0


def resident_mb(pid):
    return status_mb(pid, "VmRSS")


def process_cpu(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def frames_of(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", path], capture_output=True, text=True)
    return int(out.stdout.strip() or 0)


def zero_runs(path, shortest=96):
    """Runs of at least `shortest` zero samples in a raw float take, as
    (start, length) in seconds: a run there is sound lost."""
    data = open(path, "rb").read()
    runs = []
    for match in re.finditer(rb"\x00{%d,}" % (4 * shortest), data):
        start, end = (match.start() + 3) // 4, match.end() // 4
        if end - start >= shortest:
            runs.append((start / 48000, (end - start) / 48000))
    return len(data) // 4 / 48000, runs


def run_recorder(args, env, folder):
    recorder = record_demo.Recorder([args.program], env)
    sources = recorder.call({"cmd": "sources"})["result"]
    start = {"cmd": "start", "folder": folder, "systemAudio": True,
             "source": {"kind": "display", "displayId": sources["displays"][0]["id"]},
             "microphoneId": "microphone", "voicePcm": True}
    if args.camera:
        start["cameraId"] = args.camera
        start["liveMatte"] = args.matte
    if "error" in recorder.call(start):
        raise RuntimeError("the recording did not start")
    recorder.wait_for("started", 10)
    pid = recorder.process.pid
    began, cpu0, threads0 = time.monotonic(), process_cpu(pid), thread_times(pid)
    memory = []
    while time.monotonic() - began < args.seconds:
        recorder.drain(1)
        memory.append(resident_mb(pid))
    threads1, cpu1, seconds = thread_times(pid), process_cpu(pid), time.monotonic() - began
    peak = max(memory)
    # The kernel's high-water mark also sees what a sample a second misses.
    high_water = status_mb(pid, "VmHWM")
    stopped = recorder.call({"cmd": "stop"}, timeout=120)
    recorder.process.stdin.close()
    recorder.process.wait(60)
    if "error" in stopped:
        raise RuntimeError("the recording was not saved")
    fatal = [e for e in recorder.events if e["event"] == "error"]
    per_thread = {name: (threads1.get(name, 0) - threads0.get(name, 0)) / seconds for name in threads1}
    tenth = max(1, len(memory) // 10)
    return {
        "seconds": seconds,
        "cores": (cpu1 - cpu0) / seconds,
        "threads": per_thread,
        "peakMB": peak,
        "highWaterMB": high_water,
        "firstMB": sum(memory[:tenth]) / tenth,
        "lastMB": sum(memory[-tenth:]) / tenth,
        "memory": memory,
        "frames": frames_of(os.path.join(folder, "screen.mp4")),
        "cameraFrames": {name: frames_of(os.path.join(folder, name)) for name in ("camera.mp4", "camera-matte.mp4")
                         if os.path.exists(os.path.join(folder, name))},
        "take": zero_runs(os.path.join(folder, "mic-voice.f32")),
        "fatal": fatal,
        "log": [e for e in recorder.events if e["event"] not in ("level", "started", "stopped")],
    }


def run_ffmpeg(args, env, display, folder):
    """ffmpeg with the recorder's x264 and AAC settings on the same display and microphone."""
    bit_rate = 1920 * 1080 * 30 // 6
    argv = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
            "-f", "x11grab", "-framerate", "30", "-video_size", "1920x1080", "-draw_mouse", "0", "-i", display,
            "-f", "pulse", "-i", "microphone",
            "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-bf", "0", "-g", "60",
            "-b:v", str(bit_rate), "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-ar", "48000", "-b:a", "128k", "-t", str(args.seconds),
            os.path.join(folder, "ffmpeg.mp4")]
    began = time.monotonic()
    process = subprocess.Popen(argv, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - began
    if process.returncode != 0:
        raise RuntimeError("ffmpeg failed")
    return {"cores": (usage.ru_utime + usage.ru_stime) / args.seconds, "wall": seconds,
            "peakMB": usage.ru_maxrss / 1024, "frames": frames_of(os.path.join(folder, "ffmpeg.mp4"))}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--program", default="build/recorder/nrv-recorder")
    parser.add_argument("--camera")
    parser.add_argument("--matte", action="store_true")
    parser.add_argument("--no-ffmpeg", action="store_true")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="nrv-recorder-bench-")
    x = player = None
    sound = []
    try:
        x, display = record_demo.start_x_server(work)
        sound, pulse_server = record_demo.start_sound_server(work)
        env = dict(os.environ, DISPLAY=display, PULSE_SERVER=pulse_server, HOME=work, XDG_RUNTIME_DIR=work)
        player = subprocess.Popen(["ffplay", "-loglevel", "error", "-fs", "-an", "-f", "lavfi",
                                   "testsrc2=size=1920x1080:rate=30"],
                                  env=dict(env, SDL_VIDEODRIVER="x11", SDL_AUDIODRIVER="dummy"),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2)
        print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
        ours = run_recorder(args, env, os.path.join(work, "recording"))
        print("nrv-recorder, %.1f s: %.2f cores in total" % (ours["seconds"], ours["cores"]))
        for name, cores in sorted(ours["threads"].items(), key=lambda item: -item[1]):
            if cores >= 0.005:
                print("  %-16s %.3f cores" % (name, cores))
        expected = round(ours["seconds"] * 30)
        print("  screen frames: %d of about %d expected" % (ours["frames"], expected))
        for name, frames in sorted(ours["cameraFrames"].items()):
            print("  %s frames: %d" % (name, frames))
        take_seconds, runs = ours["take"]
        longest = max(runs, key=lambda run: run[1], default=(0, 0))
        print("  clear-voice take: %.3f s; %d runs of zeros of 2 ms or more, the longest %.1f ms at %.2f s"
              % (take_seconds, len(runs), longest[1] * 1000, longest[0]))
        print("  memory: peak %.0f MB (high-water mark %.0f MB); first tenth %.0f MB, last tenth %.0f MB"
              % (ours["peakMB"], ours["highWaterMB"], ours["firstMB"], ours["lastMB"]))
        step = max(1, len(ours["memory"]) // 10)
        print("  memory over the recording (MB): " + " ".join("%.0f" % m for m in ours["memory"][::step]))
        for event in ours["log"]:
            print("  event: " + json.dumps(event))
        if not args.no_ffmpeg:
            theirs = run_ffmpeg(args, env, display, work)
            print("ffmpeg x11grab + pulse, %.0f s: %.2f cores; %d frames; peak %.0f MB"
                  % (args.seconds, theirs["cores"], theirs["frames"], theirs["peakMB"]))
        print("load average after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
        return 1 if ours["fatal"] else 0
    finally:
        record_demo.stop(player)
        for process in sound:
            record_demo.stop(process)
        record_demo.stop(x)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
