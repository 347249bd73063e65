#!/bin/bash
# The Wayland form of recorder_screen_capture.sh (see there): nrv-recorder at
# 1280x720, 30 fps, through the desktop portal on a private headless mutter
# beside the X11 path on an Xvfb of the same size, taking turns in one run.
#   bash bench/recorder_screen_capture_wayland.sh [build folder] [seconds] [runs]
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-8}
runs=${3:-3}
width=1280
height=720
work=$(mktemp -d /tmp/nrv-bench-XXXXXX)
chmod 700 "$work"
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  exec 4>&- 2>/dev/null || true
  # Ours, newest first; before the bus, the services it started on demand,
  # found by the private bus address in their environment (the bus hands them
  # to init).
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    if [ "${pids[i]}" = "$busPid" ]; then
      for file in $(grep -lzx "DBUS_SESSION_BUS_ADDRESS=$bus" /proc/[0-9]*/environ 2>/dev/null); do
        pid=${file#/proc/}
        pid=${pid%/environ}
        [ "$pid" != "$busPid" ] && kill "$pid" 2>/dev/null || true
      done
      sleep 1
    fi
    kill "${pids[i]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
busPid=""
bus=""
trap cleanup EXIT
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# The private desktop, as the tests start it.
mkdir -p "$work/config" "$work/data" "$work/state"
bus="unix:path=$work/bus"
desktop_env=(HOME="$work" XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
  XDG_STATE_HOME="$work/state" XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland DBUS_SESSION_BUS_ADDRESS="$bus")
env -u DISPLAY -u WAYLAND_DISPLAY "${desktop_env[@]}" dbus-daemon --session --nofork --nopidfile --address="$bus" \
  >/dev/null 2>&1 &
busPid=$!
pids+=("$busPid")
for _ in $(seq 200); do [ -S "$work/bus" ] && break; sleep 0.05; done
env -u DISPLAY -u WAYLAND_DISPLAY "${desktop_env[@]}" pipewire >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -S "$work/pipewire-0" ] && break; sleep 0.05; done
env -u DISPLAY -u WAYLAND_DISPLAY "${desktop_env[@]}" wireplumber >/dev/null 2>&1 &
pids+=($!)
env -u DISPLAY -u WAYLAND_DISPLAY "${desktop_env[@]}" mutter --headless --wayland --no-x11 \
  --wayland-display=wayland-bench --virtual-monitor "${width}x${height}" >/dev/null 2>&1 &
mutter=$!
pids+=("$mutter")
for _ in $(seq 600); do
  [ -S "$work/wayland-bench" ] &&
    gdbus call --address "$bus" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.gnome.Mutter.ScreenCast 2>/dev/null | grep -q true && break
  sleep 0.05
done
env "${desktop_env[@]}" WAYLAND_DISPLAY=wayland-bench dbus-update-activation-environment WAYLAND_DISPLAY \
  XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_RUNTIME_DIR HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME
# A remembered grant of the virtual monitor, so no dialog shows.
grant=$(cat /proc/sys/kernel/random/uuid)  # the portal takes UUIDs only
store=(--address "$bus" --dest org.freedesktop.impl.portal.PermissionStore
  --object-path /org/freedesktop/impl/portal/PermissionStore --method)
gdbus call "${store[@]}" org.freedesktop.impl.portal.PermissionStore.SetPermission screencast true "$grant" "" \
  "['yes']" >/dev/null
gdbus call "${store[@]}" org.freedesktop.impl.portal.PermissionStore.SetValue screencast true "$grant" \
  "<('GNOME', uint32 1, <(int64 0, int64 0, [(uint32 0, uint32 1, <'MetaVendor:MetaVirtualMonitor:0x00'>)])>)>" \
  >/dev/null
mkdir -p "$work/state/nrv-recorder"
echo "$grant" >"$work/state/nrv-recorder/screencast-token"
chmod 600 "$work/state/nrv-recorder/screencast-token"
# The animated window, for as long as this script holds the fifo open.
mkfifo "$work/hold-wayland"
exec 3<>"$work/hold-wayland"
env "${desktop_env[@]}" WAYLAND_DISPLAY=wayland-bench "$build/tests/wayland_test_window" <"$work/hold-wayland" \
  >"$work/window-wayland" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/window-wayland" ] && break; sleep 0.1; done

# The X11 side: an Xvfb of the same size with a window moved across it.
display=":$((300 + $$ % 4000))"
Xvfb "$display" -nolisten tcp -screen 0 "${width}x${height}x24" -noreset 2>/dev/null &
xvfb=$!
pids+=("$xvfb")
for _ in $(seq 100); do DISPLAY="$display" xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
mkfifo "$work/hold-x11"
exec 4<>"$work/hold-x11"
DISPLAY="$display" "$build/tests/x11_test_window" --size 320x240 --color E08020 --undecorated <"$work/hold-x11" \
  >"$work/window-x11" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/window-x11" ] && break; sleep 0.1; done
window=$(head -n 1 "$work/window-x11")
(
  x=0
  while :; do
    x=$(((x + 37) % (width - 320)))
    DISPLAY="$display" xdotool windowmove "$window" "$x" $(((x * 3) % (height - 240))) 2>/dev/null || exit 0
    sleep 0.03
  done
) &
pids+=($!)

python3 - "$build/recorder/nrv-recorder" "$work" "$display" "$seconds" "$runs" "$mutter" "$xvfb" "$bus" <<'PY'
import json, os, statistics, subprocess, sys, time

recorder, work, display, seconds, runs, mutter, xvfb, bus = sys.argv[1:]
seconds, runs = float(seconds), int(runs)
fps = 30
ticks = os.sysconf("SC_CLK_TCK")

def frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                          "stream=nb_read_frames", "-of", "json", path], capture_output=True, text=True).stdout
    return int(json.loads(out)["streams"][0]["nb_read_frames"])

def server_cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks

def record(kind, n):
    folder = os.path.join(work, f"take-{kind}-{n}")
    env = dict(os.environ)
    if kind == "wayland":
        env.update(DBUS_SESSION_BUS_ADDRESS=bus, WAYLAND_DISPLAY="wayland-bench", XDG_SESSION_TYPE="wayland",
                   XDG_RUNTIME_DIR=work, XDG_STATE_HOME=os.path.join(work, "state"), HOME=work)
        env.pop("DISPLAY", None)
        server = int(mutter)
    else:
        env.update(DISPLAY=display, NRV_RECORDER_SCREEN="x11")
        env.pop("WAYLAND_DISPLAY", None)
        server = int(xvfb)
    env["PULSE_SERVER"] = "unix:" + os.path.join(work, "no-sound-server")
    child = subprocess.Popen([recorder], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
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
    asked = time.monotonic()
    answer = call(start)
    assert answer["ok"], answer
    answered = time.monotonic()
    while json.loads(child.stdout.readline()).get("event") != "started":
        pass
    first = time.monotonic()
    before = server_cpu(server)
    time.sleep(seconds)
    server_used = server_cpu(server) - before
    manifest = call({"id": 3, "cmd": "stop"})["result"]
    child.stdin.close()
    _, status, usage = os.wait4(child.pid, 0)
    recorded = manifest["durationMs"] / 1000
    return ((usage.ru_utime + usage.ru_stime) / recorded, server_used / seconds,
            frames(os.path.join(folder, "screen.mp4")), recorded * fps, answered - asked, first - answered)

results = {"wayland": [], "x11": []}
for n in range(runs):
    for kind in ("wayland", "x11"):
        own, server, present, expected, starting, first = record(kind, n)
        results[kind].append((own, server, present / expected, starting, first))
        print(f"1280x720 {kind:8s} run {n + 1}: recorder {own:.3f} CPU s per recorded s, display server "
              f"{server:.3f}, frames {present} of {expected:.0f} ({100 * present / expected:.1f} %), start "
              f"{starting:.2f} s, first frame {first:.2f} s after it", flush=True)
for kind, values in results.items():
    print(f"1280x720 {kind:8s} median: recorder {statistics.median(v[0] for v in values):.3f} CPU s per s, "
          f"display server {statistics.median(v[1] for v in values):.3f}, "
          f"frames present {100 * statistics.median(v[2] for v in values):.1f} %, "
          f"start {statistics.median(v[3] for v in values):.2f} s, "
          f"first frame {statistics.median(v[4] for v in values):.2f} s after it")
PY
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
