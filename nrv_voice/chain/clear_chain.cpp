/*
 * Turns two sample-aligned takes into the finished voice file, and converts the run's report to
 * and from JSON. The chain first measures both takes and plans what to keep, then walks the
 * restored take again for each later pass, measuring in turn the lost sibilance, the spectral tilt
 * and the level. The last walk forms the same source blocks once more, filters them and hands them
 * to the output stage, which limits, checks and writes them. Streaming stages may hold samples
 * back, so they are flushed in signal order before the file is completed.
 */
#include "nrv_voice/chain/clear_chain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "nrv_voice/chain/level_plan.h"
#include "nrv_voice/chain/power_of_ten.h"
#include "nrv_voice/chain/room_tone_plan.h"
#include "nrv_voice/chain/sibilance.h"
#include "nrv_voice/chain/spectrogram.h"
#include "nrv_voice/chain/speech_plan.h"
#include "nrv_voice/chain/streaming_fir.h"
#include "nrv_voice/chain/streaming_stft.h"
#include "nrv_voice/chain/tilt_eq.h"
#include "nrv_voice/voice_error.h"

namespace nrv::voice::clear_chain {

// An absent room tone leaves its key out instead of writing null; reportFromJSON reads either form
// as no value.
json::Object reportJSON(const Report& report) {
  json::Object object{{"kept", report.kept},
                      {"sibilanceFrames", static_cast<long long>(report.sibilanceFrames)},
                      {"eqTiltDb", json::Value(report.eqTiltDb)},
                      {"seconds", report.seconds}};
  if (report.roomToneDb) object["roomToneDb"] = *report.roomToneDb;
  return object;
}

// Checks the types by hand so that a wrong one is reported with its key. Text that is not JSON at
// all fails earlier, with the library's own parse exception. Unknown keys are ignored.
Report reportFromJSON(std::string_view text) {
  const nlohmann::json object = nlohmann::json::parse(text);
  if (!object.is_object()) throw std::invalid_argument("report: not an object");
  const auto field = [&](const char* key) -> const nlohmann::json* {
    const auto at = object.find(key);
    // A null counts as missing: it is refused for a required key and means no room tone for the
    // optional one. The pointer looks into `object` and is valid only while that lives.
    return at == object.end() || at->is_null() ? nullptr : &*at;
  };
  const auto number = [&](const char* key) {
    const nlohmann::json* value = field(key);
    if (!value || !value->is_number()) throw std::invalid_argument(std::string("report: no number at ") + key);
    return value->get<double>();
  };
  Report report;
  report.kept = number("kept");
  const nlohmann::json* frames = field("sibilanceFrames");
  // A value written as 3.0 is refused too, because the library holds it as floating point.
  if (!frames || !frames->is_number_integer()) throw std::invalid_argument("report: no integer at sibilanceFrames");
  report.sibilanceFrames = frames->get<int64_t>();
  const nlohmann::json* tilt = field("eqTiltDb");
  if (!tilt || !tilt->is_array()) throw std::invalid_argument("report: no list at eqTiltDb");
  for (const auto& value : *tilt) {
    if (!value.is_number()) throw std::invalid_argument("report: eqTiltDb holds a non-number");
    report.eqTiltDb.push_back(value.get<double>());
  }
  report.seconds = number("seconds");
  if (field("roomToneDb")) report.roomToneDb = number("roomToneDb");
  return report;
}

// The streaming stages are told the total length up front. The writer and the level smoother are
// only referred to, so both must outlive the stage.
FinalStage::FinalStage(AudioWriter& writer, int64_t count, const FrameSmoother* level, bool deEss)
    : writer_(writer),
      level_(level),
      highPass_(Biquad::highPass70()),
      dip_(Biquad::peaking(4000, 0.3, -3)),
      limiter_(count) {
  if (deEss) deEsser_.emplace(DynamicEq::deEsser(), count);
}

// The de-esser and the limiter may return fewer samples than they were given, so the block's size
// can change from stage to stage. Each tail is appended before the next stage runs, so the
// de-esser's tail still gets the filters and the limiter.
void FinalStage::writeFinal(std::vector<float> block, bool finish) {
  if (level_) {
    // The gain holds through pauses and steady speech: one power per change.
    // The product is formed in 64-bit and rounded once, as the whole-array
    // reference chain forms it.
    double db = 0.0;
    // Starts at 0 dB, a factor of 1, and is rebuilt in every call, so no gain is carried between
    // blocks. A mean of -6 gives 10^(-6 / 20), about 0.501.
    PowerOfTen gain(0.0);
    means_.resize(block.size());
    // Looked up by output position, which is why the gain comes before the de-esser: behind it,
    // the block could lag position_.
    level_->means(position_, means_);
    for (size_t i = 0; i < block.size(); ++i) {
      float& x = block[i];
      const double mean = means_[i];
      if (mean != db) {
        db = mean;
        gain = PowerOfTen(mean / 20.0);
      }
      x = gain.scale(x);
      ++position_;
    }
  }
  if (deEsser_) {
    block = deEsser_->push(block);
    if (finish) {
      const std::vector<float> rest = deEsser_->finish();
      block.insert(block.end(), rest.begin(), rest.end());
    }
  }
  Biquad::processInSeries(highPass_, dip_, block);
  block = limiter_.push(block);
  if (finish) {
    const std::vector<float> rest = limiter_.finish();
    block.insert(block.end(), rest.begin(), rest.end());
  }
  for (float& x : block) {
    // Must come before the clamp, which would turn an infinity into an ordinary 1 or -1 and hide
    // it.
    if (!std::isfinite(x)) throw VoiceError::notFinite();
    x = std::clamp(x, -1.0f, 1.0f);
  }
  if (!block.empty()) writer_.append(block);
}

namespace {

using Clock = std::chrono::steady_clock;

// What every pass shares: the takes, the length and the progress reporter.
struct Chain {
  // The block [b, b + n) of every pass.
  template <typename Body>
  void forEachBlock(Body&& body) const {
    // The last block takes the remainder: 100 000 samples give blocks of 65 536 and 34 464.
    for (int64_t b = 0; b < count; b += kChainBlock) body(b, std::min(kChainBlock, count - b));
  }

  void report(double fraction) const {
    if (progress) progress(fraction);
  }

  // Two time grids meet here: framePeaks and energies hold one value per plan frame, high and mid
  // one per frame of the 1024-point transform, so an index into one pair does not fit the other.
  struct Analysis {
    float peak = 0.0f;
    std::vector<float> framePeaks;
    std::vector<double> energies;
    std::vector<double> high;  // the original's 5-10 kHz energy per transform frame
    std::vector<double> mid;   // and its 300-3000 Hz energy
  };

  // Pass 1: the original's peaks and band energies, the restored take's
  // energies per frame.
  Analysis analyse() const {
    Analysis a;
    a.framePeaks.assign(static_cast<size_t>(frames), 0.0f);
    a.energies.assign(static_cast<size_t>(frames), 0.0);
    StreamingSTFT stft(1024, count, false);
    const BinRange high = stft.spectrogram().bins(5000, 10000);
    const BinRange mid = stft.spectrogram().bins(300, 3000);
    const size_t transformFrames = static_cast<size_t>(stft.spectrogram().frameCount(count));
    a.high.reserve(transformFrames);
    a.mid.reserve(transformFrames);
    forEachBlock([&](int64_t b, int64_t n) {
      const std::vector<float> x = original.read(b, n);
      const std::vector<float> r = restored.read(b, n);
      for (int64_t i = 0; i < n; ++i) {
        const float magnitude = std::fabs(x[i]);
        a.peak = std::max(a.peak, magnitude);
        const int64_t f = (b + i) / kFrameSamples;
        // Samples behind the last whole frame have no entry here, but still count towards the
        // overall peak and reach the transform.
        if (f < frames) a.framePeaks[f] = std::max(a.framePeaks[f], magnitude);
      }
      for (int64_t i = 0; i < n; ++i) {
        const int64_t f = (b + i) / kFrameSamples;
        if (f >= frames) break;
        const double v = r[i];
        a.energies[f] += v * v;
      }
      stft.pushBands(x, high, mid, a.high, a.mid);
      report(0.2 * static_cast<double>(b + n) / static_cast<double>(count));
    });
    stft.finishBands(high, mid, a.high, a.mid);
    return a;
  }

  // References, so the arguments of `process` must outlive the chain. The braced initialiser there
  // relies on this order of members.
  const TakeSource& original;
  const TakeSource& restored;
  const int64_t count;
  const int64_t frames;
  const Progress& progress;
};

// Turns the yes/no mask into 1 and 0, the numeric form a FrameSmoother takes.
std::vector<double> asValues(const Mask& mask) {
  std::vector<double> values(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) values[i] = mask[i] ? 1.0 : 0.0;
  return values;
}

}  // namespace

// `sources` and `fill` hold pointers to the smoothers and the fill cache, which are locals here
// and must stay in place until the last pass has ended.
Report process(const TakeSource& original, const TakeSource& restored, int64_t count, const std::vector<GateRow>& rows,
               const Mask& pauseSkip, RoomTone roomTone, const std::filesystem::path& output, const Progress& progress,
               const DiskGuard::CapacitySource& capacity) {
  const Clock::time_point start = Clock::now();
  // Opened before the length check, so even an empty input replaces an earlier file at that path.
  AudioWriter writer(output, DiskGuard(2.0, capacity));
  Report report;
  if (count < kShortestChain) {
    // The test also keeps a negative count out of the cast to size_t, where it would become a huge
    // length. The report stays at its defaults.
    if (count >= 1) writer.append(std::vector<float>(static_cast<size_t>(count), 0.0f));
    writer.finish();
    return report;
  }
  // The division drops a partial last frame, so the plan covers whole frames only.
  const Chain chain{original, restored, count, count / kFrameSamples, progress};

  Chain::Analysis analysis = chain.analyse();
  SpeechPlan plan = planSpeech(analysis.peak, analysis.framePeaks, std::move(analysis.energies),
                               speechGate(rows, chain.frames), pauseSkip);
  analysis.framePeaks = {};
  report.kept = plan.kept;
  const FrameSmoother planSmoother(asValues(plan.mask), count);
  RoomTonePlan tone = planRoomTone(restored, plan, pauseSkip, roomTone == RoomTone::on);
  report.roomToneDb = tone.roomToneDb;
  const FrameSmoother dipSmoother(std::move(tone.dip), count);
  const SourceInputs sources{&restored, plan.gain, &planSmoother, &dipSmoother, std::move(tone.filter)};

  // With no speech kept, the sibilance, tilt and level passes are skipped.
  if (std::find(plan.mask.begin(), plan.mask.end(), true) == plan.mask.end()) {
    // Nothing kept: only room tone, if any, through the fixed filters and the limiter.
    FinalStage stage(writer, count, nullptr, false);
    SourceBlocks blocks(sources);
    chain.forEachBlock([&](int64_t b, int64_t n) { stage.writeFinal(blocks.next(b, n), false); });
    // An empty last block makes the limiter release what it holds; without it the file would end
    // short of `count`.
    stage.writeFinal({}, true);
    writer.finish();
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return report;
  }
  plan.energies = {};

  // Pass 2: what of the original's sibilance the source blocks lost.
  const std::vector<float> processedHigh = measureProcessedHigh(sources, count, progress);
  // The original's bands are taken at the plan's gain, the same one the source blocks get, so the
  // comparison shows real losses and not a difference in gain.
  const std::vector<float> high = bandLevels(analysis.high, plan.gain);
  const std::vector<float> mid = bandLevels(analysis.mid, plan.gain);
  analysis.high = {};
  analysis.mid = {};
  SibilanceDetection detection = sibilance(high, mid, processedHigh, kSibilanceFramesPerSecond);
  report.sibilanceFrames = detection.frames;
  FillInputs fill;
  fill.original = &original;
  fill.gain = plan.gain;
  // The runs must be derived before the next statement moves the curve away. An empty curve means
  // no runs, so nothing is filled.
  fill.runs = detection.curve.empty() ? std::vector<Run>{} : sibilanceRuns(detection.curve, count);
  fill.curve = std::move(detection.curve);
  fill.length = count;
  fill.observer = blockObserverForTesting();
  FillCache fills;
  fill.cache = &fills;

  // Pass 3: the long-term spectrum and the tilt equaliser.
  BandMeasurements bands = measureBands(sources, fill, count, progress);
  const Tilt tilt = tiltEqualiser(bands.levels, bands.energies, kBandCount, 30, 0.7);
  bands = {};
  report.eqTiltDb = tilt.tiltDb;

  // Pass 4: the level of the signal up to the mud equaliser, and the gain that rides it.
  const FrameSmoother level(levelGains(frameLevels(measureLevels(sources, fill, tilt.taps, count, progress))),
                            count);

  // Pass 5: the final signal path.
  FinalStage stage(writer, count, &level, true);
  SourceBlocks blocks(sources);
  Filler filler = fill.make();
  // Stays empty when the tilt has no taps; the signal then goes straight to the mud equaliser.
  std::optional<StreamingFIR> tiltFilter;
  if (tilt.taps) tiltFilter.emplace(*tilt.taps, count);
  StreamingDynamicEq mud(DynamicEq::mud(), count);
  chain.forEachBlock([&](int64_t b, int64_t n) {
    // Forming and filling come first because they work by input position: up to the tilt filter, x
    // still lines up with b.
    std::vector<float> x = restored.read(b, n);
    blocks.form(b, x);
    x = filler.overlay(std::move(x), b);
    if (tiltFilter) x = tiltFilter->push(x);
    // The mud equaliser may release fewer samples than it was given, so the stage counts output
    // positions itself instead of taking b.
    stage.writeFinal(mud.push(x), false);
    // With 131 072 samples, the first of two blocks reports 0.7 + 0.3 * 0.5 = 0.85. The last one
    // reports 1.0 while the held tails are still to be written.
    chain.report(0.7 + 0.3 * static_cast<double>(b + n) / static_cast<double>(count));
  });
  // The tilt filter's tail still has to pass through the mud equaliser, so it is pushed before
  // that equaliser is finished in turn.
  std::vector<float> rest = mud.push(tiltFilter ? tiltFilter->finish() : std::vector<float>{});
  const std::vector<float> mudRest = mud.finish();
  rest.insert(rest.end(), mudRest.begin(), mudRest.end());
  stage.writeFinal(std::move(rest), false);
  stage.writeFinal({}, true);
  report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The writer's destructor would finish the file too, but it swallows errors; only this call lets
  // a failed last write reach the caller. The destructor's later call then returns at once.
  writer.finish();
  return report;
}

}  // namespace nrv::voice::clear_chain
