#!/bin/bash
# "sources" with thumbnails for 50 windows of 800x600 on a private Xvfb with
# openbox: seconds from the command sent to the reply read, in one recorder,
# 7 runs and their median (and the same without thumbnails).
#   bash bench/recorder_sources_thumbnails.sh [build folder]
# Needs the targets nrv-recorder and x11_test_window built.
set -euo pipefail
build=$(realpath "${1:-build}")
display=":$((300 + $$ % 4000))"
work=$(mktemp -d)
Xvfb "$display" -nolisten tcp -screen 0 1920x1080x24 -noreset 2>/dev/null &
xvfb=$!
openbox_pid=""
cleanup() {
  exec 3>&- || true
  [ -n "$openbox_pid" ] && kill "$openbox_pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
sleep 1
export DISPLAY="$display" PULSE_SERVER="unix:$work/no-sound-server"
openbox --sm-disable 2>/dev/null &
openbox_pid=$!
sleep 1
# The windows live while this script holds the fifo open.
mkfifo "$work/hold"
exec 3<>"$work/hold"
for i in $(seq 1 50); do
  "$build/tests/x11_test_window" --title "Window $i" --class "App$i" --size 800x600 --at $((i * 20)),$((i * 8)) \
    --color "$(printf '%02X8040' $((i * 5)))" <"$work/hold" >/dev/null &
done
sleep 3
python3 - "$build/recorder/nrv-recorder" <<'PY'
import json, statistics, subprocess, sys, time
recorder = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
recorder.stdout.readline()
for thumbnails in (False, True):
    times = []
    for i in range(7):
        start = time.monotonic()
        recorder.stdin.write(json.dumps({"cmd": "sources", "id": i, "thumbnails": thumbnails}) + "\n")
        recorder.stdin.flush()
        line = recorder.stdout.readline()
        times.append(time.monotonic() - start)
    windows = json.loads(line)["result"]["windows"]
    print("thumbnails=%s: %d windows, %d thumbnails, reply %d bytes; seconds %s; median %.3f" % (
        thumbnails, len(windows), sum("thumbnail" in w for w in windows), len(line),
        " ".join("%.3f" % t for t in times), statistics.median(times)))
recorder.stdin.close()
recorder.wait()
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
