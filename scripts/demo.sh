#!/usr/bin/env bash
# The main job on a demo take: sets everything up, builds nrv-voice, makes a
# short take of speech in noise and runs the voice tool on it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build

demo=build/demo
mkdir -p "$demo"
espeak-ng -w "$demo/speech.wav" "This is the demo take of the clear voice. It has speech, a pause, and some noise."
# 48 kHz mono float with faint noise under the voice: the raw take format.
sox "$demo/speech.wav" -r 48000 -c 1 "$demo/speech48.wav"
sox "$demo/speech48.wav" "$demo/noise.wav" synth whitenoise vol 0.02
sox -m "$demo/speech48.wav" "$demo/noise.wav" -e float -b 32 -t raw "$demo/take.f32"
echo "demo take: $demo/take.f32 ($(($(stat -c %s "$demo/take.f32") / 4)) samples)"

echo "$ nrv-voice"
build/nrv_voice/nrv-voice || echo "(exit status $?)"
