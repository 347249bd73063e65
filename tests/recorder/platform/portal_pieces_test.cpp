// The Wayland backend's pieces that need no desktop: which backend a session
// gets, the stored restore token, and the stream's pictures put into frames.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "recorder/linux/linux_platform.h"
#include "recorder/platform/portal/portal_picture.h"
#include "recorder/platform/portal/restore_token.h"
#include "recorder/platform/portal/wayland_outputs.h"

#include "tests/test_support.h"

namespace nrv::recorder {
namespace {

namespace fs = std::filesystem;

void setOrUnset(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(PortalPieces, TheSessionChoosesTheScreenBackend) {
  struct Case {
    const char* sessionType;
    const char* wayland;
    const char* display;
    const char* forced;
    ScreenBackend expected;
  } cases[] = {
      {"wayland", nullptr, ":0", nullptr, ScreenBackend::portal},
      {nullptr, "wayland-0", ":0", nullptr, ScreenBackend::portal},  // XWayland beside it
      {"x11", nullptr, ":0", nullptr, ScreenBackend::x11},
      {nullptr, nullptr, nullptr, nullptr, ScreenBackend::x11},
      {nullptr, "", ":0", nullptr, ScreenBackend::x11},
      {"wayland", "wayland-0", nullptr, "x11", ScreenBackend::x11},
      {"x11", nullptr, ":0", "portal", ScreenBackend::portal},
  };
  for (const Case& c : cases) {
    setOrUnset("XDG_SESSION_TYPE", c.sessionType);
    setOrUnset("WAYLAND_DISPLAY", c.wayland);
    setOrUnset("DISPLAY", c.display);
    setOrUnset("NRV_RECORDER_SCREEN", c.forced);
    EXPECT_EQ(screenBackend(), c.expected) << (c.sessionType ? c.sessionType : "-") << " "
                                           << (c.wayland ? c.wayland : "-") << " " << (c.forced ? c.forced : "-");
  }
}

TEST(PortalPieces, TheRestoreTokenIsReplacedWholeAndPrivate) {
  test::TempDir dir;
  ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  const portal::RestoreTokenStore store;
  EXPECT_EQ(store.file(), dir / "nrv-recorder" / "screencast-token");
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_TRUE(portal::isRestoreToken("0b7e2a58-1111-4222-8333-44445555666f"));
  EXPECT_FALSE(portal::isRestoreToken("0b7e2a58-1111-4222-8333-44445555666"));
  EXPECT_FALSE(portal::isRestoreToken("0b7e2a58-1111-4222-8333-44445555666g"));
  EXPECT_FALSE(portal::isRestoreToken("0b7e2a58x1111-4222-8333-44445555666f"));
  ASSERT_TRUE(store.save("first-token"));
  ASSERT_TRUE(store.save("second-token"));
  EXPECT_EQ(store.load(), "second-token");
  struct stat info{};
  ASSERT_EQ(::stat(store.file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Nothing but the token is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.file().parent_path()), fs::directory_iterator()), 1);
  store.clear();
  EXPECT_EQ(store.load(), std::nullopt);
  // A relative XDG_STATE_HOME is ignored, as the base directory rules say.
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(portal::stateHome(), dir / ".local" / "state");
}

TEST(PortalPieces, OutputIdsAreStableAndNeverZero) {
  EXPECT_EQ(portal::outputId("Meta-0"), portal::outputId("Meta-0"));
  EXPECT_NE(portal::outputId("DP-1"), portal::outputId("DP-2"));
  EXPECT_NE(portal::outputId(""), 0u);
}

TEST(PortalPieces, AreasAreScaledToTheStreamsPixels) {
  // A monitor of 1280 x 720 points sent at 2560 x 1440 pixels.
  const portal::PixelRect whole{0, 0, 2560, 1440};
  const portal::PixelRect area = portal::areaInPicture(Rect{100, 50, 400, 300}, 1280, 720, whole);
  EXPECT_EQ((std::array{area.x, area.y, area.width, area.height}), (std::array{200, 100, 800, 600}));
  // Inside a cropped picture, widened to whole pixels, kept inside.
  const portal::PixelRect cropped{10, 20, 1280, 720};
  const portal::PixelRect edge = portal::areaInPicture(Rect{1200.5, 700.25, 79.5, 19.75}, 1280, 720, cropped);
  EXPECT_EQ((std::array{edge.x, edge.y, edge.width, edge.height}), (std::array{1210, 720, 80, 20}));
}

// Every layout ends as opaque BGRA, at the same size (a copy) or scaled.
TEST(PortalPieces, EveryLayoutBecomesOpaqueBgra) {
  struct Case {
    portal::ShmLayout layout;
    uint8_t bytes[4];  // one pixel of pure red with alpha 0x40, in the layout's byte order
  } cases[] = {
      {portal::ShmLayout::bgrx, {0x00, 0x00, 0xFF, 0x40}},
      {portal::ShmLayout::bgra, {0x00, 0x00, 0xFF, 0x40}},
      {portal::ShmLayout::rgbx, {0xFF, 0x00, 0x00, 0x40}},
      {portal::ShmLayout::rgba, {0xFF, 0x00, 0x00, 0x40}},
  };
  for (const Case& c : cases) {
    for (int outSize : {16, 8}) {
      // A 16 x 16 picture with 8 bytes of padding per row, red in its
      // right half, green in the left.
      const size_t stride = 16 * 4 + 8;
      std::vector<uint8_t> picture(stride * 16, 0);
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          uint8_t* p = picture.data() + y * stride + x * 4;
          if (x >= 8) {
            std::copy(c.bytes, c.bytes + 4, p);
          } else {
            p[1] = 0xFF;  // green sits in the middle in every layout
            p[3] = 0x40;
          }
        }
      }
      auto out = PixelBuffer::make(outSize, outSize);
      portal::PictureCutter cutter;
      cutter.draw(picture.data(), stride, c.layout, portal::PixelRect{0, 0, 16, 16}, *out);
      const uint8_t* right = out->bytes.data() + (outSize / 2) * out->bytesPerRow + (outSize - 1) * 4;
      const uint8_t* left = out->bytes.data() + (outSize / 2) * out->bytesPerRow;
      SCOPED_TRACE(static_cast<int>(c.layout) * 100 + outSize);
      EXPECT_EQ((std::array{right[0], right[1], right[2], right[3]}), (std::array<uint8_t, 4>{0, 0, 0xFF, 0xFF}));
      EXPECT_EQ((std::array{left[0], left[1], left[2], left[3]}), (std::array<uint8_t, 4>{0, 0xFF, 0, 0xFF}));
    }
  }
}

}  // namespace
}  // namespace nrv::recorder
