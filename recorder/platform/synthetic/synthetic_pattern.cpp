#include "recorder/platform/synthetic/synthetic_pattern.h"

#include <algorithm>
#include <cstring>

namespace nrv::recorder {
namespace {

// The strip: a white and a black guard cell, the number's bits from the
// highest, then a black and a white guard cell, one cell high, one cell from
// the top-left corner.
constexpr int kBits = 24;
constexpr int kCells = 2 + kBits + 2;
// The picture is this many cells wide, so the strip keeps a margin.
constexpr int kCellsAcross = 32;
// Pictures kept for reuse: a consumer's queue of 6 and a little more.
constexpr size_t kPooled = 8;

int cellSize(int width, int height) { return std::max(1, std::min(width / kCellsAcross, height / 8)); }

bool cellValue(int64_t index, int cell) {
  if (cell == 0 || cell == kCells - 1) return true;
  if (cell == 1 || cell == kCells - 2) return false;
  const int bit = kBits - 1 - (cell - 2);
  return ((index >> bit) & 1) != 0;
}

void fill(PixelBuffer& picture, int x0, int y0, int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  const int x1 = std::min(picture.width, x0 + w);
  const int y1 = std::min(picture.height, y0 + h);
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = picture.bytes.data() + static_cast<size_t>(y) * picture.bytesPerRow;
    for (int x = x0; x < x1; ++x) {
      row[4 * x] = b;
      row[4 * x + 1] = g;
      row[4 * x + 2] = r;
      row[4 * x + 3] = 255;
    }
  }
}

}  // namespace

TestPattern::TestPattern(int width, int height, PatternTint tint) {
  auto background = PixelBuffer::make(std::max(width, 0), std::max(height, 0));
  // Mid-grey gradients, dark enough that the strip's white cells and the bar
  // stand out, each source in a colour of its own.
  const int shift = static_cast<int>(tint) * 40;
  for (int y = 0; y < background->height; ++y) {
    uint8_t* row = background->bytes.data() + static_cast<size_t>(y) * background->bytesPerRow;
    for (int x = 0; x < background->width; ++x) {
      const int across = background->width > 1 ? 100 * x / (background->width - 1) : 0;
      const int down = background->height > 1 ? 100 * y / (background->height - 1) : 0;
      row[4 * x] = static_cast<uint8_t>(30 + (across + shift) % 100);
      row[4 * x + 1] = static_cast<uint8_t>(30 + down);
      row[4 * x + 2] = static_cast<uint8_t>(30 + (across + down + 2 * shift) % 100);
      row[4 * x + 3] = 255;
    }
  }
  background_ = std::move(background);
}

std::shared_ptr<const PixelBuffer> TestPattern::draw(int64_t index) const {
  const int width = background_->width;
  const int height = background_->height;
  // A bar a sixteenth of the width that crosses the picture in two seconds at
  // 30 frames a second.
  const int bar = std::max(1, width / 16);
  const int64_t span = width + bar;
  const int barX = span > 0 ? static_cast<int>((index * span / 60) % span) - bar : 0;

  Spare spare;
  {
    std::lock_guard lock(pool_->mutex);
    if (!pool_->spares.empty()) {
      spare = std::move(pool_->spares.back());
      pool_->spares.pop_back();
    }
  }
  if (spare.picture) {
    // Only the old bar differs from the background: the strip is drawn whole.
    const int x0 = std::clamp(spare.barX, 0, width);
    const int x1 = std::clamp(spare.barX + bar, 0, width);
    for (int y = 0; y < height && x1 > x0; ++y) {
      const size_t at = static_cast<size_t>(y) * background_->bytesPerRow + 4 * static_cast<size_t>(x0);
      std::memcpy(spare.picture->bytes.data() + at, background_->bytes.data() + at, 4 * static_cast<size_t>(x1 - x0));
    }
  } else {
    spare.picture = std::make_unique<PixelBuffer>(*background_);
  }
  PixelBuffer& picture = *spare.picture;
  if (width > 0 && height > 0) {
    fill(picture, barX, 0, bar, height, 200, 200, 200);
    const int cell = cellSize(width, height);
    for (int c = 0; c < kCells; ++c) {
      const uint8_t v = cellValue(index, c) ? 255 : 0;
      fill(picture, cell * (1 + c), cell, cell, cell, v, v, v);
    }
  }
  // Fresh memory costs more than the drawing: a few pictures are kept for the
  // next ones once released.
  return std::shared_ptr<const PixelBuffer>(spare.picture.release(), [pool = pool_, barX](const PixelBuffer* done) {
    Spare returned{std::unique_ptr<PixelBuffer>(const_cast<PixelBuffer*>(done)), barX};
    std::lock_guard lock(pool->mutex);
    if (pool->spares.size() < kPooled) pool->spares.push_back(std::move(returned));
  });
}

std::optional<int64_t> readFrameNumber(const PixelBuffer& picture) {
  if (picture.width <= 0 || picture.height <= 0 || picture.pixelFormat != PixelBuffer::kBGRA) return std::nullopt;
  if (picture.size() < picture.bytesPerRow * static_cast<size_t>(picture.height)) return std::nullopt;
  const int cell = cellSize(picture.width, picture.height);
  const int y = cell + cell / 2;
  auto white = [&](int c) {
    const int x = cell * (1 + c) + cell / 2;
    const uint8_t* p = picture.data() + static_cast<size_t>(y) * picture.bytesPerRow + 4 * static_cast<size_t>(x);
    return (p[0] + p[1] + p[2]) / 3 >= 128;
  };
  for (int c : {0, 1, kCells - 2, kCells - 1}) {
    if (white(c) != cellValue(0, c)) return std::nullopt;
  }
  int64_t index = 0;
  for (int c = 2; c < 2 + kBits; ++c) index = (index << 1) | (white(c) ? 1 : 0);
  return index;
}

}  // namespace nrv::recorder
