/*
 * Measures the restoration network, the product path and the clean-up chains over lab recordings
 * and collects the numbers into one "check" event. runCheck() depends on its order, as later steps
 * reuse earlier results: the core run is the yardstick for the band comparison, the classifier's
 * rows shape the product masks, and the unspoiled rescue run supplies the samples that are then
 * poisoned. restoreClip() is the loop around Restorer that the runs share, and runChain() writes
 * files that are mostly read back for measuring. The event comes last, so an error midway leaves
 * files but no measurements.
 */
#include "nrv_voice/lab/check_command.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/audio/take.h"
#include "nrv_voice/chain/clear_chain.h"
#include "nrv_voice/chain/reference_chain.h"
#include "nrv_voice/compute/array.h"
#include "nrv_voice/dsp/pause_skip.h"
#include "nrv_voice/dsp/speech_classifier.h"
#include "nrv_voice/events.h"
#include "nrv_voice/lab/signal_compare.h"
#include "nrv_voice/restore/tf_restormer.h"
#include "nrv_voice/session.h"
#include "nrv_voice/voice_error.h"

namespace nrv::voice {

namespace {

namespace fs = std::filesystem;

constexpr size_t kCacheLimit = size_t{512} << 20;
// The not-finite runs look at the first 12 s of clip B.
constexpr size_t kNotFiniteSamples = 576000;
// The speech classifier's rows that count as speech.
constexpr double kSpeechRow = 0.25;
// Frames the speech gate is widened by before pause skipping.
constexpr int64_t kSkipPad = 30;

// Kept in one place so that the core, product and rescue runs and the reported scheme text cannot
// drift apart.
PieceScheme coreScheme() { return PieceScheme::core(175, 12); }

// Uses the steady clock, so a change of the system time cannot distort a measurement. It runs from
// construction; restart() moves the zero point and seconds() reads without stopping.
class Timer {
 public:
  void restart() { start_ = std::chrono::steady_clock::now(); }
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Feeds the whole clip and, unless the classifier failed, waits for its last
// row; a failure is not reported, the rows until then count.
std::vector<GateRow> classifyClip(SpeechClassifier& classifier, const std::vector<float>& x) {
  classifier.feed(x);
  if (!classifier.failure()) classifier.complete();
  return classifier.rows();
}

int64_t speechRows(const std::vector<GateRow>& rows) {
  return std::count_if(rows.begin(), rows.end(), [](const GateRow& row) { return row.speech >= kSpeechRow; });
}

// The count is passed separately because the two clips may differ in length: the chain comparison
// gives the shorter length, the product runs the original's.
clear_chain::Report runChain(const std::vector<float>& original, const std::vector<float>& restored, int64_t count,
                             const std::vector<GateRow>& rows, const Mask& skips, clear_chain::RoomTone roomTone,
                             const fs::path& output) {
  return clear_chain::process(MemoryTake(original), MemoryTake(restored), count, rows, skips, roomTone, output);
}

// The product path's gate and pause mask for a clip and its classifier rows.
struct ProductMasks {
  Mask gate;
  Mask skips;
};
ProductMasks productMasks(const std::vector<float>& x, const std::vector<GateRow>& rows) {
  ProductMasks masks;
  // Counts whole frames only: 100 000 samples give 208 frames, and the last 160 samples have no
  // frame of their own.
  masks.gate = speechGate(rows, static_cast<int64_t>(x.size()) / 480);
  PauseSkip pause;
  pause.analyze(MemoryTake(x), static_cast<int64_t>(x.size()));
  const int64_t frames = static_cast<int64_t>(masks.gate.size());
  // The pad is 300 ms on each side, so a row from 1.0 s to 2.0 s protects frames 70 ..< 230 from
  // being skipped. The mask gets the gate's frame count, so both masks index the same frames.
  masks.skips = pause.skipMask(frames, TakeStatus::complete, padGate(rows, frames, kSkipPad));
  return masks;
}

json::Array roundedList(const std::vector<double>& values, int decimals) {
  json::Array list;
  for (double v : values) list.emplace_back(roundTo(v, decimals));
  return list;
}

double peakResidentMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // 204 800 KiB come out as 200. The figure is the high-water mark of the whole process, not the
  // use at this moment, and stays 0 if getrusage() fails.
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1048576.0;  // Linux reports KiB
}

bool allFinite(const std::vector<float>& x) {
  return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

// The extra frame covers a partial last one: 1 000 samples reach into frame 2, and 1 000 / 480 + 1
// gives the 3 frames needed. A length that divides evenly gets one frame to spare.
Mask allSpeech(size_t n) { return Mask(n / 480 + 1, true); }

InMemoryRestore restoreClip(const std::vector<float>& x, PieceNetwork& model, const ModelSTFT& stft,
                            const PieceScheme& scheme, BandMode bandMode, const Mask& gate, const Mask& skips,
                            std::function<std::shared_ptr<PieceNetwork>()> fallback,
                            std::function<bool(int64_t, bool)> spoil) {
  Restorer restorer(model, stft, scheme, bandMode);
  restorer.fallback = std::move(fallback);
  restorer.spoil = std::move(spoil);
  const MemoryTake take(x);
  const int64_t end = take.available();
  InMemoryRestore result;
  // The loop ends when no chunk is returned, not when a chunk is empty.
  while (auto chunk = restorer.nextChunk(take, gate, skips, end)) {
    result.samples.insert(result.samples.end(), chunk->begin(), chunk->end());
  }
  // Cuts only what runs past the clip; a shorter result is not filled up, so callers cannot count
  // on equal lengths.
  if (result.samples.size() > x.size()) result.samples.resize(x.size());
  // Read after the loop, because the band may become known only while chunks are being made.
  result.band = restorer.band();
  result.skippedSeconds = restorer.skippedSeconds();
  return result;
}

std::vector<float> restoreInMemory(const std::vector<float>& x, PieceNetwork& model, const ModelSTFT& stft,
                                   const Options& options, std::function<bool(int64_t, bool)> spoil) {
  // Nothing is loaded until the restorer calls this. Borrowing the options is sound because
  // restoreClip() finishes, and its restorer is gone, before this function returns.
  auto fallback = [&options]() -> std::shared_ptr<PieceNetwork> {
    try {
      return loadFloat32Network(requiredPath("model", options));
    } catch (const std::exception&) {
      // Null tells the restorer that there is no fallback, so the load error itself does not
      // surface.
      return nullptr;
    }
  };
  return restoreClip(x, model, stft, coreScheme(), BandMode::once, allSpeech(x.size()), {}, fallback, std::move(spoil))
      .samples;
}

void runCheck(const Options& options, const Flags&) {
  const fs::path lab = requiredPath("lab", options);
  const fs::path out = optionalPath("out", options).value_or(fs::temp_directory_path() / "nrv-voice-check");
  // Must come before the first writeAudio(); a folder that already exists is no error.
  fs::create_directories(out);

  // The shared network runs in half precision; only the rescue runs bring in a float32 one,
  // through restoreInMemory().
  TFRestormer model(requiredPath("model", options), compute::Dtype::float16);
  compute::setCacheLimit(kCacheLimit);
  TFRestormerNetwork network(model);
  const ModelSTFT stft;

  json::Object result{{"event", "check"}};
  Timer timer;

  const std::vector<float> clipB = readAudio(lab / "clipB-original.wav");
  const std::vector<float> reference = readAudio(lab / "16c-tf-restormer-mlx48.wav");
  // Loaded ahead of the network runs, so an unreadable classes file raises before any long work
  // starts.
  const std::vector<GateRow> rowsB = readClassRows(lab / "clipB-classes.jsonl");

  // The network alone, with both piece schemes.
  timer.restart();
  // Band mode and gate are the same as in the core run below, so the two differ in the piece
  // scheme alone.
  const std::vector<float> crossfade = restoreClip(clipB, network, stft, PieceScheme::crossfade(192000, 24000),
                                                   BandMode::perPiece, allSpeech(clipB.size()))
                                           .samples;
  // Read before the correlation and the file write, so the time covers the restoration only.
  result["modelSeconds"] = timer.seconds();
  result["modelCorrelation"] = correlation(crossfade, reference);
  writeAudio(crossfade, out / "model-lab-scheme.wav");

  timer.restart();
  const std::vector<float> core =
      restoreClip(clipB, network, stft, coreScheme(), BandMode::perPiece, allSpeech(clipB.size())).samples;
  result["coreModelSeconds"] = timer.seconds();
  result["coreScheme"] = coreScheme().text();
  writeAudio(core, out / "model-core-scheme.wav");
  if (const auto coreReference = optionalPath("core-reference", options)) {
    result["coreModelCorrelation"] = correlation(core, readAudio(*coreReference));
  }

  // Differs from the core run in the band mode alone, so the correlation shows what that mode
  // changes.
  const InMemoryRestore bandOnce =
      restoreClip(clipB, network, stft, coreScheme(), BandMode::once, allSpeech(clipB.size()));
  result["coreBandOnceVsBandPerPiece"] = correlation(bandOnce.samples, core);
  // 0 stands for a band that never became known.
  result["band"] = static_cast<long long>(bandOnce.band.value_or(0));
  // Read here so that the product and rescue runs cannot raise it. The integer division drops
  // fractions of a MiB.
  result["coreGpuPeakMB"] = static_cast<long long>(compute::peakMemory() / 1048576);

  // The streamed chain against the offline reference chain over the same takes.
  const std::vector<float> referenceChainOutput = clear_chain::referenceChain(clipB, reference, rowsB).samples;
  timer.restart();
  const clear_chain::Report streamed =
      runChain(clipB, reference, static_cast<int64_t>(std::min(reference.size(), clipB.size())), rowsB, {},
               clear_chain::RoomTone::off, out / "chain-streamed.wav");
  result["chainSeconds"] = timer.seconds();
  // Compares the file as read back, so the effects of writing and decoding are included.
  const SignalComparison chains = compareSignals(referenceChainOutput, readAudio(out / "chain-streamed.wav"));
  result["chainStreamedVsReference"] = comparisonJSON(chains);
  double chainsMax = 0;
  // The sign is dropped, so deviations of -0.4, 0.1 and 0.3 dB report 0.4.
  for (double d : chains.bandsDb) chainsMax = std::max(chainsMax, std::abs(d));
  result["chainStreamedVsReferenceMaxAbsDb"] = chainsMax;
  result["chainEqTiltDb"] = roundedList(streamed.eqTiltDb, 1);
  writeAudio(referenceChainOutput, out / "chain-reference.wav");

  // The product path over clip B: the classifier's rows instead of the lab's.
  SpeechClassifier classifierB;
  const std::vector<GateRow> rowsC = classifyClip(classifierB, clipB);
  // In this pair and the next, the count from the classifier run comes first and the lab's second.
  result["gateRows"] = json::Array{static_cast<long long>(rowsC.size()), static_cast<long long>(rowsB.size())};
  result["gateSpeechRows"] = json::Array{static_cast<long long>(speechRows(rowsC)),
                                         static_cast<long long>(speechRows(rowsB))};

  // Restarted after the classification, so the time covers building the masks and restoring, not
  // classifying.
  timer.restart();
  const ProductMasks masksB = productMasks(clipB, rowsC);
  const InMemoryRestore product =
      restoreClip(clipB, network, stft, coreScheme(), BandMode::once, masksB.gate, masksB.skips);
  result["productModelSeconds"] = timer.seconds();
  result["productSkippedSeconds"] = product.skippedSeconds;
  // What the pause mask asks for, at 100 frames per second: 250 set flags give 2.5 s. The value
  // above it is what the restorer really emitted as silence.
  result["productPauseSkippedSeconds"] =
      static_cast<double>(std::count(masksB.skips.begin(), masksB.skips.end(), true)) / 100;

  // The chain gets the same rows and skip mask that shaped the restoration, so both agree on where
  // the pauses are.
  const clear_chain::Report productReport =
      runChain(clipB, product.samples, static_cast<int64_t>(clipB.size()), rowsC, masksB.skips,
               clear_chain::RoomTone::on, out / "clear-product.wav");
  // -999 marks a report without a room tone level and keeps the value a finite number.
  result["productRoomToneDb"] = productReport.roomToneDb.value_or(-999.0);
  const std::vector<float> clearProduct = readAudio(out / "clear-product.wav");
  writeAudio(product.samples, out / "model-product.wav");

  // The recording is optional; without it the key is simply absent from the event.
  const fs::path rival = lab / "18-rivalcap-podcast.wav";
  if (fs::exists(rival)) {
    result["productBandsVsRivalcapDb"] = comparisonJSON(compareSignals(readAudio(rival), clearProduct));
  }

  // The product path over clip A, timed from the gate to the written file.
  const std::vector<float> clipA = readAudio(lab / "original.wav");
  SpeechClassifier classifierA;
  const std::vector<GateRow> rowsA = classifyClip(classifierA, clipA);
  timer.restart();
  const ProductMasks masksA = productMasks(clipA, rowsA);
  const InMemoryRestore productA =
      restoreClip(clipA, network, stft, coreScheme(), BandMode::once, masksA.gate, masksA.skips);
  runChain(clipA, productA.samples, static_cast<int64_t>(clipA.size()), rowsA, masksA.skips, clear_chain::RoomTone::on,
           out / "clipA-clear.m4a");
  result["clipASeconds"] = timer.seconds();
  // Skipped seconds first, then the clip's full length in seconds.
  result["clipASkippedSeconds"] =
      json::Array{productA.skippedSeconds, static_cast<double>(clipA.size()) / kSampleRate};
  const std::vector<float> clipAClear = readAudio(out / "clipA-clear.m4a");
  // The comparison with zero is exact, so even the faintest decoded sample counts.
  result["clipANonZeroAfterAAC"] =
      static_cast<long long>(std::count_if(clipAClear.begin(), clipAClear.end(), [](float v) { return v != 0; }));

  // Pieces that are not finite: rescued by the float32 rerun, failing when
  // the rerun is spoiled too, and refused by the chain when they reach it.
  const std::vector<float> piece(clipB.begin(), clipB.begin() + std::min(clipB.size(), kNotFiniteSamples));
  // The hook spoils a piece when the count is 1, but not its rerun, so a finite result shows that
  // the rerun replaced it.
  const std::vector<float> rescued =
      restoreInMemory(piece, network, stft, options, [](int64_t pieces, bool rerun) { return pieces == 1 && !rerun; });
  // Takes the same path with a hook that never spoils, so the correlation below reflects the
  // rescue alone.
  const std::vector<float> plain = restoreInMemory(piece, network, stft, options, [](int64_t, bool) { return false; });
  result["notFiniteRescued"] = allFinite(rescued);
  result["notFiniteRescuedCorrelation"] = correlation(rescued, plain);

  bool fails = false;
  try {
    // Ignoring the second argument spoils the rerun as well, which leaves the restorer no finite
    // version of that piece.
    restoreInMemory(piece, network, stft, options, [](int64_t pieces, bool) { return pieces == 1; });
  } catch (const VoiceError& error) {
    // A VoiceError with another code leaves the result false, as does a run that raises nothing.
    fails = error.code() == VoiceErrorCode::notFinite;
  }
  result["notFiniteFails"] = fails;

  std::vector<float> poisoned = plain;
  // One infinite sample in the middle lets the chain handle good input first: in a 576 000 sample
  // piece it sits at 288 000, 6 s in. The test for empty guards the index.
  if (!poisoned.empty()) poisoned[poisoned.size() / 2] = std::numeric_limits<float>::infinity();
  bool refused = false;
  try {
    runChain(piece, poisoned, static_cast<int64_t>(piece.size()), rowsB, {}, clear_chain::RoomTone::on,
             out / "poisoned.wav");
  } catch (const VoiceError& error) {
    refused = error.code() == VoiceErrorCode::notFinite;
    // A refused restoration leaves no clear voice: only the blocks before it.
    std::error_code ignored;
    // The error_code overload does not raise, so a file that cannot be removed does not end the
    // check.
    fs::remove(out / "poisoned.wav", ignored);
  }
  result["notFiniteOutputRefused"] = refused;

  result["peakResidentMB"] = peakResidentMB();
  // A measurement that is not a number (a lab recording holding one) would
  // make the line vanish silently; say so instead.
  if (!json::serialize(result)) throw std::runtime_error("A check measurement is not a finite number.");
  emitEvent(result);
}

}  // namespace nrv::voice
