// Every level of vector kernels gives the same bits as the 8-lane level, over
// widths that end in a whole wide vector, an 8-lane step and plain tails.
// (The engine and feed-forward tests hold each level to the plain loops.)
#include "nrv_voice/compute/vector_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "nrv_voice/compute/array.h"

namespace nrv::voice::compute::detail {
namespace {

constexpr int64_t kWidths[] = {4, 8, 12, 16, 20, 28, 36, 64, 100, 128, 132};

std::vector<float> randomFloats(size_t n, unsigned seed, float range) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-range, range);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Runs `body` with the kernels of each level the CPU has from AVX2 up and
// expects every level's output bytes to equal AVX2's.
void expectSameBitsAtEveryLevel(const std::function<std::vector<uint8_t>(const VectorKernels&)>& body) {
  if (cpuVectorLevel() < VectorLevel::avx2) GTEST_SKIP() << "this CPU runs the plain loops only";
  setVectorLevel(VectorLevel::avx2);
  const std::vector<uint8_t> reference = body(*vectorKernelTable());
  for (VectorLevel level : {VectorLevel::avx512}) {
    if (level > cpuVectorLevel()) continue;
    setVectorLevel(level);
    EXPECT_EQ(body(*vectorKernelTable()), reference) << "level " << static_cast<int>(level);
  }
  setVectorLevel(cpuVectorLevel());
}

template <class T>
std::vector<uint8_t> bytesOf(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

TEST(VectorKernels, LevelCappedAtTheCpu) {
  setVectorLevel(VectorLevel::avx512);
  EXPECT_EQ(vectorLevel(), cpuVectorLevel());
  setVectorLevel(VectorLevel::plain);
  EXPECT_EQ(vectorKernelTable(), nullptr);
  setVectorLevel(cpuVectorLevel());
}

TEST(VectorKernels, ConversionsAndRounding) {
  for (int64_t n : kWidths) {
    expectSameBitsAtEveryLevel([n](const VectorKernels& k) {
      std::vector<float> v = randomFloats(static_cast<size_t>(n), 1, 70000.0f);
      std::vector<uint16_t> h(v.size());
      std::vector<float> back(v.size());
      k.floatToHalf(v.data(), h.data(), n);
      k.halfToFloat(h.data(), back.data(), n);
      k.roundHalf(v.data(), n);
      std::vector<uint8_t> out = bytesOf(v);
      for (uint8_t b : bytesOf(back)) out.push_back(b);
      return out;
    });
  }
}

// The product is rounded to float16 before the float32 sum, as a float16
// product added to the residual would be; every level gives the plain bits.
TEST(VectorKernels, RoundedProductPlusHalfResidual) {
  for (int64_t n : kWidths) {
    const std::vector<float> product = randomFloats(static_cast<size_t>(n), 2, 40000.0f);
    std::vector<uint16_t> residual(product.size());
    std::vector<uint16_t> expected(product.size());
    for (size_t i = 0; i < residual.size(); ++i) {
      residual[i] = floatToHalf(product[(i * 7) % product.size()] * 0.75f);
      expected[i] = floatToHalf(halfToFloat(residual[i]) + halfToFloat(floatToHalf(product[i])));
    }
    expectSameBitsAtEveryLevel([&](const VectorKernels& k) {
      std::vector<uint16_t> out(product.size());
      k.roundAddHalf(product.data(), residual.data(), out.data(), n);
      EXPECT_EQ(out, expected) << "width " << n;
      return bytesOf(out);
    });
  }
}

// Rows are taken four at a time: counts that leave one to three over, from
// float32 and float16 rows; a float16 row gives the bits of its widened copy.
TEST(VectorKernels, LayerNormRows) {
  for (bool half : {false, true}) {
    for (int64_t c : kWidths) {
      for (int64_t rows : {1, 4, 7}) {
        expectSameBitsAtEveryLevel([c, rows, half](const VectorKernels& k) {
          const std::vector<float> v = randomFloats(static_cast<size_t>(rows * c), 2, 5.0f);
          const std::vector<float> w = randomFloats(static_cast<size_t>(c), 3, 1.0f);
          const std::vector<float> b = randomFloats(static_cast<size_t>(c), 4, 1.0f);
          std::vector<float> out(v.size()), fromHalf(v.size()), widened(v.size());
          k.normaliseRows(v.data(), false, rows, c, w.data(), b.data(), out.data(), half);
          if (half) {
            for (float y : out) EXPECT_EQ(y, halfToFloat(floatToHalf(y)));
          }
          std::vector<uint16_t> h(v.size());
          floatToHalf(v.data(), h.data(), v.size());
          halfToFloat(h.data(), widened.data(), h.size());
          k.normaliseRows(h.data(), true, rows, c, w.data(), b.data(), fromHalf.data(), half);
          std::vector<float> want(v.size());
          k.normaliseRows(widened.data(), false, rows, c, w.data(), b.data(), want.data(), half);
          EXPECT_EQ(bytesOf(fromHalf), bytesOf(want));
          std::vector<uint8_t> bytes = bytesOf(out);
          for (uint8_t x : bytesOf(fromHalf)) bytes.push_back(x);
          return bytes;
        });
      }
    }
  }
}

TEST(VectorKernels, WinogradTransformsGateAndResidual) {
  const std::vector<float> bt = randomFloats(144, 5, 1.0f), at = randomFloats(72, 6, 1.0f);
  for (bool half : {false, true}) {
    for (int64_t width : kWidths) {
      for (int count : {6, 2}) {
        expectSameBitsAtEveryLevel([&](const VectorKernels& k) {
          // Large mixes drive the gate's exponential into its clamps.
          const std::vector<float> rows = randomFloats(static_cast<size_t>(12 * width), 7, 3.0f);
          const std::vector<float> m = randomFloats(static_cast<size_t>(12 * 2 * width), 8, 120.0f);
          const std::vector<float> bias = randomFloats(static_cast<size_t>(2 * width), 9, 1.0f);
          std::vector<float> v(static_cast<size_t>(12 * width)), y(static_cast<size_t>(6 * width));
          k.transform(bt.data(), rows.data(), width, v.data(), width, half);
          k.gate(at.data(), m.data(), 2 * width, width, bias.data(), count, y.data(), half);
          std::vector<uint8_t> out = bytesOf(v);
          for (uint8_t b : bytesOf(y)) out.push_back(b);
          std::vector<float> xf = randomFloats(static_cast<size_t>(6 * width), 10, 2.0f);
          std::vector<uint16_t> xh(xf.size());
          floatToHalf(xf.data(), xh.data(), xf.size());
          std::vector<float> rf(xf.size(), 0.0f);
          std::vector<uint16_t> rh(xf.size(), 0);
          if (half) {
            k.residual(at.data(), m.data(), width, width, bias.data(), xh.data(), rh.data(), count, true);
            for (uint8_t b : bytesOf(rh)) out.push_back(b);
          } else {
            k.residual(at.data(), m.data(), width, width, bias.data(), xf.data(), rf.data(), count, false);
            for (uint8_t b : bytesOf(rf)) out.push_back(b);
          }
          return out;
        });
      }
    }
  }
}

// The rotation against its plain formula, to the bit, at every level.
TEST(VectorKernels, RotaryPairs) {
  for (bool half : {false, true}) {
    for (int64_t n : kWidths) {
      expectSameBitsAtEveryLevel([n, half](const VectorKernels& k) {
        const std::vector<float> in = randomFloats(static_cast<size_t>(n), 12, 4.0f);
        const std::vector<float> angle = randomFloats(static_cast<size_t>(n / 2), 13, 3.0f);
        std::vector<float> cs(in.size()), sn(in.size()), out(in.size());
        for (int64_t i = 0; i < n / 2; ++i) {
          cs[2 * i] = cs[2 * i + 1] = std::cos(angle[i]);
          sn[2 * i] = -std::sin(angle[i]);
          sn[2 * i + 1] = std::sin(angle[i]);
        }
        k.rotatePairs(in.data(), cs.data(), sn.data(), n, out.data(), half);
        for (int64_t i = 0; i < n / 2; ++i) {
          const float a = in[2 * i], b = in[2 * i + 1], c = std::cos(angle[i]), s = std::sin(angle[i]);
          float even = a * c - b * s, odd = a * s + b * c;
          if (half) {
            even = halfToFloat(floatToHalf(even));
            odd = halfToFloat(floatToHalf(odd));
          }
          EXPECT_EQ(out[2 * i], even);
          EXPECT_EQ(out[2 * i + 1], odd);
        }
        return bytesOf(out);
      });
    }
  }
}

// Rows are taken four at a time: counts that leave one to three over.
TEST(VectorKernels, SoftmaxNumerators) {
  for (int64_t n : {1, 7, 8, 15, 16, 23, 24, 40, 200, 961}) {
    for (int64_t count : {1, 4, 7}) {
      expectSameBitsAtEveryLevel([n, count](const VectorKernels& k) {
        std::vector<float> rows = randomFloats(static_cast<size_t>(n * count), 11, 90.0f);
        std::vector<float> totals(static_cast<size_t>(count));
        k.softmaxRows(rows.data(), count, n, totals.data());
        rows.insert(rows.end(), totals.begin(), totals.end());
        return bytesOf(rows);
      });
    }
  }
}

}  // namespace
}  // namespace nrv::voice::compute::detail
