/*
 * Exercises the path from 48 kHz samples to rows of speech and near confidence, with the real
 * model and with a scripted analyzer. Fed samples are cut into buffers for the analyzer, which
 * reports results or a failure back through an observer; a result becomes a row. Complete must
 * follow the last feed, because windows that run past the end get their rows only then. A failure
 * is stored, not thrown, and stops later feeding. Other tests cover the model's step function, the
 * label rule, and reading and sorting of stored rows.
 */
#include "nrv_voice/dsp/speech_classifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "nrv_voice/dsp/silero_vad.h"
#include "tests/test_support.h"

namespace nrv::voice {
namespace {

using test::clip;
using test::floatsOf;

using ::testing::HasSubstr;

// Output arguments for sox: 32-bit float, mono, headerless, to standard output. Effects such as
// trim or synth must come after them, since sox takes the output file first.
const char* kRaw = " -e floating-point -b 32 -c 1 -t raw -";

std::vector<float> spokenClip() {
  return clip(std::string("espeak-ng --stdout 'The quick brown fox jumps over the lazy dog, and then it runs far "
                          "away into the green forest.' | sox -t wav - -r 48000") +
              kRaw);
}

std::vector<GateRow> classify(const std::vector<float>& samples, size_t piece) {
  SpeechClassifier classifier;
  // The dereference in the message is evaluated only when the expectation fails, which is when a
  // failure text exists.
  EXPECT_FALSE(classifier.failure()) << *classifier.failure();
  // piece must be above zero or the loop does not advance; the last piece is cut to what remains.
  for (size_t at = 0; at < samples.size(); at += piece) {
    classifier.feed(std::span(samples).subspan(at, std::min(piece, samples.size() - at)));
  }
  // Without this call the tail is lost: a 4 s take has 13 windows that are fully fed and 4 more
  // that start before its end but run past it.
  classifier.complete();
  EXPECT_FALSE(classifier.failure());
  return classifier.rows();
}

TEST(SileroVad, AgreesWithTheConversionScriptsForwardPass) {
  const std::string dir = std::string(NRV_SOURCE_DIR) + "/tests/nrv_voice/dsp/fixtures/";
  const std::vector<float> samples = floatsOf(test::readFile(dir + "silero_steps.f32"));
  const auto expected = nlohmann::json::parse(test::readFile(dir + "silero_steps.json"))["probabilities"];
  const size_t steps = samples.size() / SileroVad::kStep;
  ASSERT_EQ(expected.size(), steps);

  SileroVad whole(speechModelPath());
  std::vector<float> p(steps);
  whole.process(samples.data(), steps, p.data());
  for (size_t i = 0; i < steps; ++i) EXPECT_NEAR(p[i], expected[i].get<double>(), 1e-4) << "step " << i;

  // Split into uneven calls, the state carries over and every number is the same.
  SileroVad split(speechModelPath());
  std::vector<float> q(steps);
  // Call sizes grow as 1, 3, 7, 15, with the last cut to what is left: 10 steps would go as 1, 3,
  // 6. at moves by the cut n before n grows, so no step is skipped or repeated.
  for (size_t at = 0, n = 1; at < steps; at += n, n = n * 2 + 1) {
    n = std::min(n, steps - at);
    split.process(samples.data() + at * SileroVad::kStep, n, q.data() + at);
  }
  EXPECT_EQ(p, q);
}

TEST(SpeechClassifier, SpeechIsHeardAndOtherSoundsAreNot) {
  const std::vector<float> speech = spokenClip();
  ASSERT_GT(speech.size(), 48000u * 3);
  const std::vector<GateRow> rows = classify(speech, 48000);
  // Windows wholly inside the spoken stretch (espeak leaves a little silence at both ends).
  int inside = 0;
  double sum = 0;
  for (const GateRow& row : rows) {
    // Windows start every 0.24375 s, so the first one taken is the third, at 0.4875 s; those
    // reaching into the last 0.5 s or past the end are left out.
    if (row.start >= 0.25 && row.start + row.dur <= speech.size() / 48000.0 - 0.5) {
      EXPECT_GT(row.speech, 0.5) << "window at " << row.start;
      sum += row.speech;
      ++inside;
    }
  }
  EXPECT_GT(inside, 10);
  EXPECT_GT(sum / inside, 0.8);

  const struct {
    const char* name;
    std::string pipeline;
  } others[] = {
      {"silence", std::string("sox -r 48000 -n") + kRaw + " trim 0 4"},
      {"white noise", std::string("sox -r 48000 -n") + kRaw + " synth 4 whitenoise vol 0.3"},
      {"pink noise", std::string("sox -r 48000 -n") + kRaw + " synth 4 pinknoise vol 0.3"},
      {"chord", std::string("sox -r 48000 -c 3 -n") + kRaw + " synth 4 sine 261.63 sine 329.63 sine 392 vol 0.3"},
  };
  for (const auto& other : others) {
    const std::vector<float> samples = clip(other.pipeline);
    // The row count below needs exactly 4 s: the 17th window starts at 16 * 11700 = 187200, and an
    // 18th would start at 198900, past the end at 192000.
    ASSERT_EQ(samples.size(), 4u * 48000) << other.name;
    const std::vector<GateRow> quiet = classify(samples, 48000);
    EXPECT_EQ(quiet.size(), 17u) << other.name;  // every window starting before 4 s
    for (const GateRow& row : quiet) EXPECT_LT(row.speech, 0.25) << other.name << " at " << row.start;
  }
}

TEST(SpeechClassifier, RowsDoNotDependOnHowTheTakeIsFed) {
  const std::vector<float> speech = spokenClip();
  const std::vector<GateRow> rows = classify(speech, 48000);
  ASSERT_FALSE(rows.empty());
  // 7777 divides neither the 11700-sample hop nor the 46800-sample window, so piece edges fall
  // inside windows at shifting places.
  EXPECT_EQ(classify(speech, 7777), rows);
  EXPECT_EQ(classify(speech, speech.size()), rows);
  for (size_t i = 0; i < rows.size(); ++i) {
    // 0.24375 s is 11700 samples and 0.975 s is 46800, so a window spans exactly four hops.
    EXPECT_DOUBLE_EQ(rows[i].start, 0.24375 * i);
    EXPECT_DOUBLE_EQ(rows[i].dur, 0.975);
    EXPECT_EQ(rows[i].near, 0.0);
  }
  // The last window starts before the take's end; the next would not.
  EXPECT_LT(rows.back().start * 48000, speech.size());
  EXPECT_GE((rows.back().start + 0.24375) * 48000, speech.size());
}

TEST(SpeechClassifier, RowExistsOnceItsWindowIsFed) {
  const std::vector<float> speech = spokenClip();
  SpeechClassifier classifier;
  // 35099 samples and then 11701 more make 46800, one full window. Another 11700 complete the
  // second, which began at sample 11700. These rows come from feed alone, without complete.
  classifier.feed(std::span(speech).first(46799 - 11700));
  EXPECT_TRUE(classifier.rows().empty());
  classifier.feed(std::span(speech).subspan(46799 - 11700, 11700 + 1));
  EXPECT_EQ(classifier.rows().size(), 1u);
  classifier.feed(std::span(speech).subspan(46800, 11700));
  EXPECT_EQ(classifier.rows().size(), 2u);
}

TEST(SpeechClassifier, NonFiniteSamplesCountAsSilence) {
  std::vector<float> speech = spokenClip();
  const std::vector<GateRow> clean = classify(speech, 48000);
  std::vector<float> spoiled(48000, 0.0f);
  spoiled[100] = NAN;
  spoiled[200] = INFINITY;
  spoiled.insert(spoiled.end(), speech.begin(), speech.end());
  const std::vector<GateRow> rows = classify(spoiled, 48000);
  ASSERT_GT(rows.size(), 10u);
  for (const GateRow& row : rows) EXPECT_TRUE(std::isfinite(row.speech));
  // Row 10 starts at 2.4375 s, which is 1.4375 s into the speech: the bad samples before it must
  // not keep later speech from being heard.
  EXPECT_GT(rows[10].speech, 0.5);
}

TEST(SpeechClassifier, MissingOrDamagedModelIsAFailureThatSaysWhatToDo) {
  test::TempDir dir;
  SpeechClassifier missing(dir / "none.safetensors");
  ASSERT_TRUE(missing.failure());
  EXPECT_THAT(*missing.failure(), HasSubstr((dir / "none.safetensors").string()));
  EXPECT_THAT(*missing.failure(), HasSubstr("missing"));
  EXPECT_THAT(*missing.failure(), HasSubstr("scripts/setup.sh"));
  // Feeding after a failed construction is allowed and has no effect.
  missing.feed(std::vector<float>(1000, 0.0f));
  missing.complete();
  EXPECT_EQ(missing.fed(), 0);
  EXPECT_TRUE(missing.rows().empty());

  // The shape asks for 258 * 1 * 256 floats, 264192 bytes, while the offsets cover 8, so the
  // header parses but contradicts itself.
  const std::string header = R"({"stft.forward_basis_buffer":{"dtype":"F32","shape":[258,1,256],"data_offsets":[0,8]}})";
  std::string bytes(8, '\0');
  // A safetensors file opens with its header length as 8 little-endian bytes; this header is
  // shorter than 256 bytes, so the first byte holds the whole length.
  bytes[0] = static_cast<char>(header.size());
  // In turn: an empty file, one too short for the length field, one whose shape and data disagree,
  // and one whose length field is 2^64 - 1.
  const std::string damagedFiles[] = {"", "short", bytes + header + "12345678", std::string(8, '\xff') + "{}"};
  for (const std::string& content : damagedFiles) {
    test::writeFile(dir / "bad.safetensors", content);
    SpeechClassifier damaged(dir / "bad.safetensors");
    ASSERT_TRUE(damaged.failure());
    EXPECT_THAT(*damaged.failure(), HasSubstr("damaged"));
    EXPECT_THAT(*damaged.failure(), HasSubstr("scripts/setup.sh"));
  }
}

// Records what the classifier hands over and answers with scripted results.
struct FakeAnalyzer : StreamAnalyzer {
  // The observer must outlive this object; what is reported through it shows up in the
  // classifier's rows and failure.
  explicit FakeAnalyzer(ResultsObserver& o) : observer(o) {}
  void analyze(std::span<const float> buffer, int64_t framePosition) override {
    buffers.emplace_back(static_cast<int64_t>(buffer.size()), framePosition);
    // A failAfter of 0 means no failure. The buffer is recorded first, so failing on the first one
    // still leaves one entry.
    if (failAfter && buffers.size() == failAfter) observer.didFail("analysis broke");
  }
  void completeAnalysis() override {
    // shout at 0.7 beats speech at 0.4 and sigh counts as near, so the row becomes {1.0, 0.975,
    // 0.7, 0.2}.
    observer.didProduceResult({1.0, 0.975, {{"speech", 0.4}, {"shout", 0.7}, {"sigh", 0.2}}});
    ++completions;
  }
  ResultsObserver& observer;
  std::vector<std::pair<int64_t, int64_t>> buffers;  // (length, position)
  size_t failAfter = 0;
  int completions = 0;
};

TEST(SpeechClassifier, FeedsBuffersOfAtMost48000AtTheFramePosition) {
  FakeAnalyzer* fake = nullptr;
  SpeechClassifier classifier([&](ResultsObserver& o) {
    auto a = std::make_unique<FakeAnalyzer>(o);
    // Taken before ownership moves to the classifier, so it is valid only while the classifier
    // lives.
    fake = a.get();
    return a;
  });
  classifier.feed(std::vector<float>(100000, 0.0f));
  classifier.feed({});
  EXPECT_EQ(fake->buffers, (std::vector<std::pair<int64_t, int64_t>>{{48000, 0}, {48000, 48000}, {4000, 96000}}));
  EXPECT_EQ(classifier.fed(), 100000);
  classifier.complete();
  // A second call must not reach the analyzer, or its result would be recorded twice.
  classifier.complete();
  EXPECT_EQ(fake->completions, 1);
  EXPECT_EQ(classifier.rows(), (std::vector<GateRow>{{1.0, 0.975, 0.7, 0.2}}));
  classifier.feed(std::vector<float>(10, 0.0f));
  EXPECT_EQ(classifier.fed(), 100000);  // nothing is fed after completion
}

TEST(SpeechClassifier, StoredFailureStopsFeeding) {
  FakeAnalyzer* fake = nullptr;
  SpeechClassifier classifier([&](ResultsObserver& o) {
    auto a = std::make_unique<FakeAnalyzer>(o);
    a->failAfter = 1;
    fake = a.get();
    return a;
  });
  classifier.feed(std::vector<float>(10, 0.0f));
  ASSERT_EQ(classifier.failure(), "analysis broke");
  // The first failure is kept; a later one does not replace it.
  classifier.didFail("later");
  classifier.feed(std::vector<float>(10, 0.0f));
  EXPECT_EQ(fake->buffers.size(), 1u);
  EXPECT_EQ(classifier.failure(), "analysis broke");

  // An exception from the factory becomes the stored failure instead of leaving the constructor.
  SpeechClassifier unmade([](ResultsObserver&) -> std::unique_ptr<StreamAnalyzer> {
    throw std::runtime_error("no analyzer");
  });
  EXPECT_EQ(unmade.failure(), "no analyzer");
}

TEST(GateRowFor, KeepsTheHighestConfidencePerLabelSet) {
  // Labels match by exact case, so "Speech" at 0.8 counts for nothing. singing counts as speech,
  // while laughter and breathing count as near, where 0.6 beats 0.3.
  const struct {
    std::vector<Classification> classifications;
    double speech, near;
  } cases[] = {
      {{{"speech", 0.4}, {"shout", 0.7}}, 0.7, 0},
      {{{"music", 0.9}, {"Speech", 0.8}, {"dog", 0.5}}, 0, 0},
      {{{"laughter", 0.3}, {"breathing", 0.6}, {"singing", 0.2}}, 0.2, 0.6},
      {{}, 0, 0},
  };
  for (const auto& c : cases) {
    const GateRow row = gateRowFor({2.5, 0.975, c.classifications});
    EXPECT_EQ(row, (GateRow{2.5, 0.975, c.speech, c.near}));
  }
}

TEST(ReadClassRows, ReadsRowsAndSkipsEmptyLines) {
  test::TempDir dir;
  // Key order is free, whole numbers are accepted and an unknown key is ignored.
  test::writeFile(dir / "c.jsonl",
                  "{\"start\":0,\"dur\":0.975,\"speech\":0.9,\"near\":0}\n\n"
                  "{\"near\":0.5,\"speech\":0.1,\"dur\":1,\"start\":0.25,\"extra\":\"x\"}\n");
  EXPECT_EQ(readClassRows(dir / "c.jsonl"),
            (std::vector<GateRow>{{0, 0.975, 0.9, 0}, {0.25, 1, 0.1, 0.5}}));
  test::writeFile(dir / "empty.jsonl", "");
  EXPECT_TRUE(readClassRows(dir / "empty.jsonl").empty());
}

TEST(ReadClassRows, AnyBadLineFailsTheWholeRead) {
  test::TempDir dir;
  const std::string good = "{\"start\":0,\"dur\":1,\"speech\":0.9,\"near\":0}\n";
  const std::string bad[] = {
      "{\"start\":1,\"dur\":1,\"speech\":0.9}\n",
      "{\"start\":1,\"dur\":1,\"speech\":\"high\",\"near\":0}\n",
      "not json\n",
      "[1,2,3,4]\n",
  };
  for (const std::string& line : bad) {
    // The good row comes first so that returning the rows read so far, instead of throwing, would
    // be caught.
    test::writeFile(dir / "c.jsonl", good + line);
    EXPECT_THROW(readClassRows(dir / "c.jsonl"), std::runtime_error) << line;
  }
  // Unlike an empty file, which gives no rows, an absent one throws.
  EXPECT_THROW(readClassRows(dir / "absent.jsonl"), std::runtime_error);
}

TEST(SortRowsByStart, IsStable) {
  // Two rows share start 1.0 and differ only in speech, which shows whether ties keep their input
  // order.
  std::vector<GateRow> rows{{2.0, 1, 0, 0}, {1.0, 1, 0.1, 0}, {1.0, 1, 0.2, 0}};
  sortRowsByStart(rows);
  EXPECT_EQ(rows, (std::vector<GateRow>{{1.0, 1, 0.1, 0}, {1.0, 1, 0.2, 0}, {2.0, 1, 0, 0}}));
}

}  // namespace
}  // namespace nrv::voice
