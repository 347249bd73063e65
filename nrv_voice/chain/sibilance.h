// Sibilance the restored take lost: where the original carries a strong
// 5-10 kHz burst near voiced speech that the processed signal lacks, a
// synthetic replacement is put back: Gaussian noise in twelve 1 kHz bands from
// 4 to 16 kHz, each shaped by the envelope of the original's own band and
// weighted by a smooth curve over the 1024-point transform frames (hop 256).
//
// Detection runs once, after the second pass; Filler adds the fill to the
// blocks of every later pass. Each pass makes its own Filler, seeded the same,
// so every pass gets the same fill.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "nrv_voice/audio/take.h"
#include "nrv_voice/chain/source_blocks.h"
#include "nrv_voice/chain/spectrogram.h"
#include "nrv_voice/dsp/normal_noise.h"
#include "nrv_voice/dsp/speech_gate.h"

namespace nrv::voice::clear_chain {

inline constexpr int kSibilanceHop = 256;
inline constexpr double kSibilanceFramesPerSecond = 48000.0 / kSibilanceHop;
inline constexpr uint64_t kFillerSeed = 0;
// Noise bands of a fill: each draws one noise value per segment sample.
inline constexpr int kFillBands = 12;
// What the fills kept between passes may hold: 32 MiB of samples.
inline constexpr size_t kFillCacheSamples = size_t{8} << 20;

// 10 log10(sum over bins of re^2 + im^2 + 1e-14), 32-bit terms summed in
// 64-bit; -140 for an empty range.
double bandLevel(std::span<const float> re, std::span<const float> im, BinRange bins);
// The same from a frame's power spectrum (Spectrogram::forEachPower).
double bandLevel(std::span<const float> power, BinRange bins);

// Band levels at the chain's gain from band energies of the first pass:
// float(10 log10(1e-14 + gain^2 E)).
std::vector<float> bandLevels(std::span<const double> energies, float gain);

struct SibilanceDetection {
  std::vector<double> curve;  // per transform frame, 0 ... 1; empty when nothing was found
  int64_t frames = 0;         // flagged transform frames
};

// high, mid: the original's 5-10 kHz and 300-3000 Hz levels; processedHigh:
// the processed signal's 5-10 kHz levels; one per transform frame (mid and
// processedHigh at least as long as high).
SibilanceDetection sibilance(std::span<const float> high, std::span<const float> mid,
                             std::span<const float> processedHigh, double framesPerSecond);

// The curve interpolated per sample, hop samples per value: the maximal runs
// of samples [0, count) where it is above 0 (as a float).
std::vector<Run> sibilanceRuns(std::span<const double> curve, int64_t count, int hop = kSibilanceHop);

// The fill of the run [start, end) from `segment`, the original at the chain's
// gain from segmentStart on (covering the run); draws 12 segment.size()
// values from `noise`.
std::vector<float> sibilanceFill(std::span<const float> segment, int64_t segmentStart, int64_t start,
                                 int64_t end, NormalNoise& noise, std::span<const double> curve, int hop);
// The same, each band added straight into `into` (end - start samples), as
// the whole-array chain does; differs from adding the summed fill only by
// float rounding.
void addSibilanceFill(std::span<const float> segment, int64_t segmentStart, int64_t start, int64_t end,
                      NormalNoise& noise, std::span<const double> curve, int hop, std::span<float> into);

// The fills of one chain call's runs by run number, kept by the first pass
// that makes them for the later ones (every pass makes the same fills), up
// to a budget of samples; a run past the budget is made again by each pass.
// The samples sit in a few large chunks, so keeping them does not scatter
// the heap between the passes' short-lived buffers.
class FillCache {
 public:
  explicit FillCache(size_t budget = kFillCacheSamples) : budget_(budget) {}

  // The kept fill of a run; empty when it was not kept.
  std::optional<std::span<const float>> find(size_t run) const;
  void keep(size_t run, std::span<const float> fill);

 private:
  static constexpr size_t kChunk = size_t{1} << 20;
  size_t budget_;
  size_t kept_ = 0;
  std::vector<std::unique_ptr<float[]>> chunks_;
  size_t used_ = kChunk;  // of the last chunk
  std::map<size_t, std::span<const float>> fills_;
};

// Adds the fill of every run to the blocks of one pass. The fill of a run is
// made from the original 4800 samples either side of it (cut at 0 and at
// `length`) when the first block reaching it comes, and carried over when it
// runs past that block. Runs and curve must outlive the filler.
class Filler {
 public:
  Filler(const TakeSource& take, float gain, std::span<const Run> runs, std::span<const double> gains,
         int64_t length, int hop = kSibilanceHop);

  // Sees every block once its fill is added: how tests check that the
  // passes carry the same samples.
  using Observer = std::function<void(int64_t start, std::span<const float> block)>;

  // Blocks come in increasing order without gaps, starting at 0.
  std::vector<float> overlay(std::vector<float> block, int64_t start);

  void observe(Observer observer) { observer_ = std::move(observer); }
  // Takes the fills it finds in `cache` and leaves those it makes there;
  // the cache must outlive the filler.
  void share(FillCache* cache) { cache_ = cache; }

 private:
  void addFills(std::vector<float>& block, int64_t start);

  struct Current {
    int64_t start;
    std::vector<float> made;      // a fill made by this filler, or
    std::span<const float> kept;  // one taken from the cache
    std::span<const float> fill() const { return made.empty() ? kept : std::span<const float>(made); }
  };
  // Adds what of `current_` lies in the block; false when it runs on past it.
  bool add(std::span<float> block, int64_t start);

  const TakeSource& take_;
  float gain_;
  std::span<const Run> runs_;
  std::span<const double> gains_;
  int hop_;
  int64_t length_;
  size_t next_ = 0;
  std::optional<Current> current_;
  NormalNoise noise_{kFillerSeed};
  Observer observer_;
  FillCache* cache_ = nullptr;
};

// What a pass needs to make its filler; fixed once sibilance is detected.
struct FillInputs {
  const TakeSource* original = nullptr;
  float gain = 1.0f;
  std::vector<Run> runs;
  std::vector<double> curve;
  int64_t length = 0;
  Filler::Observer observer{};
  FillCache* cache = nullptr;

  Filler make() const {
    Filler filler(*original, gain, runs, curve, length);
    filler.observe(observer);
    filler.share(cache);
    return filler;
  }
};

// The second pass: the source blocks' 5-10 kHz levels per transform frame,
// progress 0.2 ... 0.35.
std::vector<float> measureProcessedHigh(const SourceInputs& sources, int64_t count,
                                        const Progress& progress);

}  // namespace nrv::voice::clear_chain
