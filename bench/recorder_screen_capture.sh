#!/bin/bash
# Display recording on a private Xvfb: CPU seconds per recorded second of the
# recorder (capture + encoding into screen.mp4) beside `ffmpeg -f x11grab` with
# the same size, rate and x264 settings (veryfast, High, no B-frames, a key
# frame every 2 s, the writer's bit rate), on the same display, taking turns
# in one run; and frames present in each file against the count expected.
# A window moves over the screen all the while, so the encoder has work.
#   bash bench/recorder_screen_capture.sh [build folder] [seconds] [runs] [sizes...]
# Defaults: build, 8 s, 3 runs each, 1920x1080 and 3840x2160. Prints one line
# per run and the medians (CPU, frames, peak resident memory). Needs
# nrv-recorder, x11_test_window, ffmpeg, xdotool. Run it under taskset to keep
# it off cores others use; both programs then see the same cores.
#
# The Wayland form records 1280x720 at 30 fps through the desktop portal and
# PipeWire on a private headless mutter, beside the X11 path on an Xvfb of the
# same size, taking turns; a window of ours animates on each all the while:
#   bash bench/recorder_screen_capture.sh --wayland [build folder] [seconds] [runs]
# It prints the recorder's CPU seconds per recorded second, the display
# server's (mutter copies every changed picture into the stream; Xvfb serves
# the grabs), the frames present, how long "start" took and how long after it
# the first frame came.
set -euo pipefail
if [ "${1:-}" = "--wayland" ]; then
  shift
  exec bash "$(dirname "$0")/recorder_screen_capture_wayland.sh" "$@"
fi
build=$(realpath "${1:-build}")
seconds=${2:-8}
runs=${3:-3}
shift $(($# < 3 ? $# : 3))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1920x1080 3840x2160)
work=$(mktemp -d)
xvfb=""
mover=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$mover" ] && kill "$mover" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
echo "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-), CPUs allowed: $(nproc)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for size in "${sizes[@]}"; do
  width=${size%x*}
  height=${size#*x}
  display=":$((300 + ($$ + width) % 4000))"
  Xvfb "$display" -nolisten tcp -screen 0 "${size}x24" -noreset 2>/dev/null &
  xvfb=$!
  sleep 1
  export DISPLAY="$display" PULSE_SERVER="unix:$work/no-sound-server"
  # A window that lives while this script holds the fifo open, moved in
  # steps across the screen.
  rm -f "$work/hold"
  mkfifo "$work/hold"
  exec 3<>"$work/hold"
  "$build/tests/x11_test_window" --size 640x480 --color E08020 --undecorated <"$work/hold" >"$work/window" &
  for _ in $(seq 100); do [ -s "$work/window" ] && break; sleep 0.1; done
  window=$(head -n 1 "$work/window")
  (
    x=0
    while :; do
      x=$(((x + 37) % (width - 640)))
      xdotool windowmove "$window" "$x" $(((x * 3) % (height - 480))) 2>/dev/null || exit 0
      sleep 0.03
    done
  ) &
  mover=$!
  python3 - "$build/recorder/nrv-recorder" "$work" "$display" "$width" "$height" "$seconds" "$runs" <<'PY'
import json, os, statistics, subprocess, sys, time

recorder, work, display, width, height, seconds, runs = sys.argv[1:]
width, height, seconds, runs = int(width), int(height), float(seconds), int(runs)
fps = 30
bitrate = width * height * fps // 6 if width * height * fps >= 12_000_000 else 2_000_000

def frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                          "stream=nb_read_frames", "-of", "json", path], capture_output=True, text=True).stdout
    return int(json.loads(out)["streams"][0]["nb_read_frames"])

def cpu(usage):
    return usage.ru_utime + usage.ru_stime

def run_recorder(n):
    folder = os.path.join(work, f"take-{width}-{n}")
    child = subprocess.Popen([recorder], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    def call(command):
        child.stdin.write(json.dumps(command) + "\n")
        child.stdin.flush()
        while True:
            line = json.loads(child.stdout.readline())
            if "id" in line and line["id"] == command["id"]:
                return line
    child.stdout.readline()  # ready
    display_id = call({"id": 1, "cmd": "sources", "thumbnails": False})["result"]["displays"][0]["id"]
    start = {"id": 2, "cmd": "start", "folder": folder, "fps": fps,
             "source": {"kind": "display", "displayId": display_id}}
    assert call(start)["ok"], "start failed"
    time.sleep(seconds)
    manifest = call({"id": 3, "cmd": "stop"})["result"]
    child.stdin.close()
    _, status, usage = os.wait4(child.pid, 0)
    recorded = manifest["durationMs"] / 1000
    return cpu(usage) / recorded, frames(os.path.join(folder, "screen.mp4")), recorded * fps, usage.ru_maxrss / 1024

def run_ffmpeg(n):
    out = os.path.join(work, f"ffmpeg-{width}-{n}.mp4")
    child = subprocess.Popen(
        ["ffmpeg", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", str(fps), "-video_size",
         f"{width}x{height}", "-i", f"{display}+0,0", "-t", str(seconds), "-c:v", "libx264", "-preset", "veryfast",
         "-profile:v", "high", "-bf", "0", "-b:v", str(bitrate), "-g", str(2 * fps), "-forced-idr", "1",
         "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
         "-y", out], stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    return cpu(usage) / seconds, frames(out), seconds * fps, usage.ru_maxrss / 1024

results = {"nrv-recorder": [], "ffmpeg x11grab": []}
for n in range(runs):
    for name, run in (("nrv-recorder", run_recorder), ("ffmpeg x11grab", run_ffmpeg)):
        per_second, present, expected, peak = run(n)
        results[name].append((per_second, present / expected, peak))
        print(f"{width}x{height} {name:15s} run {n + 1}: {per_second:.3f} CPU s per recorded s, "
              f"frames {present} of {expected:.0f} ({100 * present / expected:.1f} %), peak {peak:.0f} MB", flush=True)
for name, values in results.items():
    print(f"{width}x{height} {name:15s} median: {statistics.median(v[0] for v in values):.3f} CPU s per s, "
          f"frames present {100 * statistics.median(v[1] for v in values):.1f} %, "
          f"peak {statistics.median(v[2] for v in values):.0f} MB")
PY
  exec 3>&-
  kill "$mover" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  mover=""
  xvfb=""
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
