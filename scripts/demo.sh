#!/usr/bin/env bash
# The main job on a demo take: sets everything up, builds nrv-voice, makes a
# short take of speech with a pause in noise and runs the voice tool on it;
# then runs the mask filter on two frames of a photograph.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build

demo=build/demo
mkdir -p "$demo"
espeak-ng -w "$demo/first.wav" "This is the demo take of the clear voice. It has speech, a pause,"
espeak-ng -w "$demo/second.wav" "and some noise. The pause in the middle lasts four seconds."
# Both sentences with four seconds of silence between them, then 48 kHz mono
# float with faint noise under the voice: the raw take format.
sox -n -r 22050 -c 1 "$demo/pause.wav" trim 0 4
sox "$demo/first.wav" "$demo/pause.wav" "$demo/second.wav" "$demo/speech.wav"
sox "$demo/speech.wav" -r 48000 -c 1 "$demo/speech48.wav"
sox "$demo/speech48.wav" "$demo/noise.wav" synth whitenoise vol 0.02
sox -m "$demo/speech48.wav" "$demo/noise.wav" -e float -b 32 -t raw "$demo/take.f32"
echo "demo take: $demo/take.f32 ($(($(stat -c %s "$demo/take.f32") / 4)) samples)"

echo "$ nrv-voice"
build/nrv_voice/nrv-voice || echo "(exit status $?)"

# Where the speech classifier hears speech (one row per 0.975 s window, every
# 0.24375 s; the rows make a classes file), then the pauses that pause
# skipping would cut.
echo "$ nrv-voice classes --input $demo/take.f32 >$demo/classes.jsonl"
if build/nrv_voice/nrv-voice classes --input "$demo/take.f32" >"$demo/classes.jsonl"; then
  head -n 3 "$demo/classes.jsonl"
  /usr/bin/python3 -c 'import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
heard = []
for r in rows:
    if r["speech"] < 0.25: continue
    if heard and r["start"] <= heard[-1][1]: heard[-1][1] = r["start"] + r["dur"]
    else: heard.append([r["start"], r["start"] + r["dur"]])
print("... %d rows; windows with speech >= 0.25 cover %s" % (len(rows), ", ".join("%.2f-%.2f s" % tuple(h) for h in heard)))' "$demo/classes.jsonl"
else
  echo "(exit status $?)"
fi
echo "$ nrv-voice pauses --input $demo/take.f32"
build/nrv_voice/nrv-voice pauses --input "$demo/take.f32" || echo "(exit status $?)"

# The restoration network timed on 4 s of the take from its fourth second. The
# network's weights are the user's file; the demo uses random weights of the
# right shapes from our own generator, so the timing is real and the sound is not.
build/tools/make_test_weights --out "$demo/weights.safetensors" >/dev/null
echo "$ nrv-voice bench --model $demo/weights.safetensors --input $demo/take.f32"
build/nrv_voice/nrv-voice bench --model "$demo/weights.safetensors" --input "$demo/take.f32" || echo "(exit status $?)"

# The main job: the clear voice of the demo take, from the restored take
# through the clean-up chain into an AAC file; progress events, then "done".
echo "$ nrv-voice file --input $demo/take.f32 --output $demo/clear.m4a --model $demo/weights.safetensors"
rm -f "$demo/clear.m4a"
build/nrv_voice/nrv-voice file --input "$demo/take.f32" --output "$demo/clear.m4a" \
  --model "$demo/weights.safetensors" || echo "(exit status $?)"

# The same take as the recorder writes it: `nrv-voice stream` follows a raw
# take that grows at real speed. Like the desktop application, the script
# starts the recording (an empty take) with the stream, waits for "ready",
# appends the demo take in 0.1 s chunks, then writes "finish" on the stream's
# standard input; the progress events show the take growing, then "done".
live="$demo/live.f32"
rm -f "$live" "$demo/live.restored.f32" "$demo/live.restored.f32.json" "$demo/live.m4a"
echo "$ nrv-voice stream --input $live --model $demo/weights.safetensors --restored $demo/live.restored.f32 --output $demo/live.m4a"
/usr/bin/python3 -c 'import subprocess, sys, threading, time
take, live = sys.argv[1], sys.argv[2]
open(live, "wb").close()
stream = subprocess.Popen(sys.argv[3:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
def record():
    samples = open(take, "rb").read()
    chunk = 4800 * 4  # 0.1 s of 48 kHz float32 samples
    start = time.monotonic()
    with open(live, "ab", buffering=0) as out:
        for k, at in enumerate(range(0, len(samples), chunk)):
            out.write(samples[at:at + chunk])
            time.sleep(max(0.0, start + (k + 1) * 0.1 - time.monotonic()))
    print("(recording ended: finish)", flush=True)
    stream.stdin.write("finish\n")
    stream.stdin.flush()
for line in stream.stdout:
    print(line, end="", flush=True)
    if line.startswith("{\"event\":\"ready\"}"):
        threading.Thread(target=record, daemon=True).start()
sys.exit(stream.wait())' "$demo/take.f32" "$live" build/nrv_voice/nrv-voice stream --input "$live" \
  --model "$demo/weights.safetensors" --restored "$demo/live.restored.f32" --output "$demo/live.m4a" \
  || echo "(exit status $?)"

# The recorder: 5 s of a private X display with a private sound server's sine
# microphone and the clear-voice take, driven through JSON lines as the desktop
# application drives it (the script starts both servers and stops them by
# process id); then the clear voice of the recording's take with `nrv-voice file`.
recording="$demo/recording"
echo "$ nrv-recorder (permissions, sources, start, 5 s, stop)"
if /usr/bin/python3 scripts/record_demo.py build/recorder/nrv-recorder "$recording"; then
  echo "$ nrv-voice file --input $recording/mic-voice.f32 --output $recording/clear.m4a --model $demo/weights.safetensors"
  build/nrv_voice/nrv-voice file --input "$recording/mic-voice.f32" --output "$recording/clear.m4a" \
    --model "$demo/weights.safetensors" || echo "(exit status $?)"
else
  echo "(exit status $?)"
fi

# The mask filter on two camera frames: a photograph with a person (public
# domain, from Debian's python3-skimage data) as raw RGBA.
/usr/bin/python3 -c 'import sys, numpy as np
from skimage import data
a = data.astronaut()
sys.stdout.buffer.write(np.dstack([a, np.full(a.shape[:2], 255, np.uint8)]).tobytes() * 2)' >"$demo/frames.rgba"
echo "$ mask-filter 512 512 <$demo/frames.rgba >$demo/masks.gray"
if build/mask_filter/mask-filter 512 512 <"$demo/frames.rgba" >"$demo/masks.gray"; then
  /usr/bin/python3 -c 'import sys, numpy as np
masks = np.fromfile(sys.argv[1], np.uint8).reshape(-1, 512, 512)
for i, m in enumerate(masks):
    print("mask %d: mean %.1f of 255, %.0f %% of the frame above 128" % (i, m.mean(), 100 * (m > 128).mean()))' "$demo/masks.gray"
else
  echo "(exit status $?)"
fi
