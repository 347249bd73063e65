/*
 * Builds a folder of test clips from clean voices that are known exactly. One voice for clip B and
 * one for clip A are synthesised from seeded noise or looped from a given recording, and clip B's
 * may get a pause. The rest derives from these two: the noisy clips by adding a room, the
 * classifier rows by measuring the clean level, the rival take by altering noisy clip B. The
 * random steps use generators seeded from the recipe, so the same recipe yields the same samples.
 */
#include "nrv_voice/lab/lab_folder.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/json_writer.h"
#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/audio/take.h"
#include "nrv_voice/chain/filters.h"
#include "nrv_voice/dsp/normal_noise.h"

namespace nrv::voice {

namespace {

namespace fs = std::filesystem;

// Uniform in [lo, hi): a normal draw mapped through its distribution function.
double between(NormalNoise& random, double lo, double hi) {
  // Each call uses up one draw, so adding or reordering calls changes the later values of the same
  // seed. A draw of 0 gives the midpoint; a draw of 1 gives u = 0.841, which between 100 and 170
  // is about 158.9.
  const double u = 0.5 + 0.5 * std::erf(random.next() / std::sqrt(2.0));
  return lo + (hi - lo) * u;
}

void addSyllable(std::vector<float>& x, int64_t at, int64_t length, NormalNoise& random) {
  const double f0 = between(random, 100, 170), glide = between(random, -0.2, 0.2);
  const double f1 = between(random, 400, 800), f2 = between(random, 1000, 2200);
  const double amplitude = between(random, 0.12, 0.25);
  double phase = 0;
  for (int64_t i = 0; i < length && at + i < static_cast<int64_t>(x.size()); ++i) {
    const double u = static_cast<double>(i) / static_cast<double>(length);
    const double pitch = f0 * (1 + glide * u);
    // The phase is summed sample by sample because the pitch glides; taking pitch times time
    // instead would bend the frequency away from the intended glide.
    phase += 2 * M_PI * pitch / kSampleRate;
    double v = 0;
    for (int k = 1; k * pitch < 5000; ++k) {
      const double f = k * pitch;
      // The 1/k slope is raised by two resonances, at f1 and f2, whose extra weight halves 120 and
      // 180 Hz off centre.
      const double weight = 1.0 / k + 1.0 / (1 + std::pow((f - f1) / 120, 2)) + 0.6 / (1 + std::pow((f - f2) / 180, 2));
      v += weight * std::sin(k * phase);
    }
    const double envelope = std::sin(M_PI * u);
    x[static_cast<size_t>(at + i)] += static_cast<float>(amplitude * envelope * envelope * v / 4);
  }
}

// A hissed consonant: white noise differenced twice, which leaves mostly the
// band above 5 kHz.
void addHiss(std::vector<float>& x, int64_t at, int64_t length, NormalNoise& random) {
  double previous = 0, previousDifference = 0;
  for (int64_t i = 0; i < length && at + i < static_cast<int64_t>(x.size()); ++i) {
    const double z = random.next(), difference = z - previous;
    const double envelope = std::sin(M_PI * static_cast<double>(i) / static_cast<double>(length));
    x[static_cast<size_t>(at + i)] += static_cast<float>(0.03 * envelope * (difference - previousDifference));
    previous = z;
    previousDifference = difference;
  }
}

int64_t samplesOf(double seconds) {
  // Written as a negation so that NaN is refused too, since NaN >= 0 is false.
  if (!(seconds >= 0) || seconds > 86400) throw std::invalid_argument("clip lengths must lie between 0 and a day");
  return static_cast<int64_t>(std::llround(seconds * kSampleRate));
}

std::vector<float> looped(const std::vector<float>& voice, size_t from, int64_t samples) {
  std::vector<float> x(static_cast<size_t>(samples), 0.0f);
  if (voice.empty()) return x;
  for (size_t i = 0; i < x.size(); ++i) x[i] = voice[(from + i) % voice.size()];
  return x;
}

// The voice under a room: low rumbling noise and a little mains hum.
std::vector<float> inRoom(std::vector<float> x, uint64_t seed) {
  NormalNoise noise(seed);
  double rumble = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    // A one-pole low-pass with its corner near 150 Hz. It shrinks unit noise to a deviation of
    // about 0.1, so after the factor 0.02 the rumble is about as strong as the white noise added
    // below.
    rumble = 0.98 * rumble + 0.02 * noise.next();
    const double hum = 0.002 * std::sin(2 * M_PI * 50 * static_cast<double>(i) / kSampleRate);
    x[i] += static_cast<float>(0.02 * rumble + 0.002 * noise.next() + hum);
  }
  return x;
}

// `voice` with `pause` zeros inserted at its first silent sample from the
// middle on (between two syllables, so none is cut), or at its end.
std::vector<float> withPause(std::vector<float> voice, int64_t pause) {
  const auto at = std::find(voice.begin() + static_cast<std::ptrdiff_t>(voice.size() / 2), voice.end(), 0.0f);
  voice.insert(at, static_cast<size_t>(pause), 0.0f);
  return voice;
}

}  // namespace

// Places sounds from left to right, with `at` as the write position. Sounds are cut only by the
// end of x, so a shorter voice is the beginning of a longer one with the same seed.
std::vector<float> syntheticVoice(int64_t samples, uint64_t seed) {
  std::vector<float> x(static_cast<size_t>(std::max<int64_t>(samples, 0)), 0.0f);
  NormalNoise random(seed);
  int64_t at = static_cast<int64_t>(between(random, 0.1, 0.3) * kSampleRate);
  for (int word = 1; at < samples; ++word) {
    const int syllables = 2 + static_cast<int>(between(random, 0, 3));
    for (int s = 0; s < syllables; ++s) {
      if (between(random, 0, 1) < 0.3) {
        const int64_t hiss = static_cast<int64_t>(between(random, 0.06, 0.12) * kSampleRate);
        addHiss(x, at, hiss, random);
        at += hiss;
      }
      const int64_t length = static_cast<int64_t>(between(random, 0.12, 0.3) * kSampleRate);
      addSyllable(x, at, length, random);
      at += length + static_cast<int64_t>(between(random, 0.0, 0.05) * kSampleRate);
    }
    at += static_cast<int64_t>((word % 4 == 0 ? 2.5 : between(random, 0.15, 0.6)) * kSampleRate);
  }
  return x;
}

std::vector<GateRow> voiceRows(const std::vector<float>& voice) {
  constexpr int64_t window = 46800, hop = 11700;
  const int64_t n = static_cast<int64_t>(voice.size());
  std::vector<double> levels;
  for (int64_t start = 0; start < n; start += hop) {
    double energy = 0;
    const int64_t end = std::min(n, start + window);
    for (int64_t i = start; i < end; ++i) energy += static_cast<double>(voice[static_cast<size_t>(i)]) * voice[static_cast<size_t>(i)];
    // Divides by the full window even where the voice ends inside it, so the last rows read lower:
    // 1200 remaining samples at a steady level come out 15.9 dB down. The small constant gives
    // silence -140 dB instead of minus infinity.
    levels.push_back(10 * std::log10(energy / window + 1e-14));
  }
  const double loudest = levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
  std::vector<GateRow> rows;
  for (size_t w = 0; w < levels.size(); ++w) {
    const double start = static_cast<double>(static_cast<int64_t>(w) * hop) / kSampleRate;
    rows.push_back({start, static_cast<double>(window) / kSampleRate, levels[w] > loudest - 20 ? 0.9 : 0.01, 0.0});
  }
  return rows;
}

void writeLabFolder(const fs::path& dir, const LabFolderRecipe& recipe) {
  const int64_t lengthB = samplesOf(recipe.clipBSeconds), lengthA = samplesOf(recipe.clipASeconds);
  // The pause is part of clip B's length, not added to it: 8 s with a 3.5 s pause hold 4.5 s of
  // voice. The cap keeps lengthB - pause from going negative.
  const int64_t pause = std::min(samplesOf(recipe.pauseSeconds), lengthB);
  std::vector<float> voiceB, voiceA;
  if (recipe.voice.empty()) {
    voiceB = syntheticVoice(lengthB - pause, recipe.seed);
    voiceA = syntheticVoice(lengthA, recipe.seed + 1);
  } else {
    voiceB = looped(recipe.voice, 0, lengthB - pause);
    voiceA = looped(recipe.voice, recipe.voice.size() / 2, lengthA);
  }
  voiceB = withPause(std::move(voiceB), pause);
  fs::create_directories(dir);
  writeAudio(inRoom(voiceB, recipe.seed + 100), dir / "clipB-original.wav");
  writeAudio(voiceB, dir / "16c-tf-restormer-mlx48.wav");
  writeAudio(inRoom(voiceA, recipe.seed + 200), dir / "original.wav");

  std::ofstream classes(dir / "clipB-classes.jsonl", std::ios::binary | std::ios::trunc);
  for (const GateRow& row : voiceRows(voiceB)) {
    classes << *json::serialize(json::Object{{"dur", row.dur}, {"near", row.near}, {"speech", row.speech},
                                             {"start", row.start}})
            << '\n';
  }
  // Closed before the test because closing flushes the buffer; a full disk may show only then.
  classes.close();
  if (!classes) throw std::runtime_error("cannot write " + (dir / "clipB-classes.jsonl").string());

  if (recipe.rival) {
    // Another product's take on clip B: the voice a little quieter, without
    // its rumble below 70 Hz.
    std::vector<float> rival = inRoom(voiceB, recipe.seed + 100);
    for (float& v : rival) v *= 0.8f;
    clear_chain::Biquad::highPass70().filter(rival);
    writeAudio(rival, dir / "18-rivalcap-podcast.wav");
  }
}

}  // namespace nrv::voice
