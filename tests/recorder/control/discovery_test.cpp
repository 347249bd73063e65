/*
 * Checks how sources() turns the platform's listings into five JSON lists, together with the rules
 * for recordable windows, held phones and thumbnail sizes. Tests that go through sources() build a
 * Fixture, change the public fields of its fakes, and compare serialized text or single fields of
 * the result. The Platform points to the same fakes the test holds, so a change made after
 * construction shows in the next call. The fakes' counters tell what was asked, which matters
 * where a query must not happen at all.
 */
#include "recorder/control/discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/recorder/control/fake_platform.h"
#include "tests/recorder/support/decoded_png.h"

namespace nrv::recorder {
namespace {

using testing::FakeDevices;
using testing::FakeScreen;

// Comparing whole serialized values covers names, types and nesting at once. The expected texts
// hold their keys in alphabetical order. A value that cannot be serialized becomes a text that
// matches none of them.
std::string text(const json::Value& value) { return json::serialize(value).value_or("<not JSON>"); }

// Passes every rule of recordableWindow() as long as the frame is at least 40 x 40 and the
// caller's own process id is not 4242. The layer keeps its default, so a test changes just the
// field it is about.
WindowInfo windowOf(uint32_t id, Rect frame, std::string title = "Notes") {
  WindowInfo window;
  window.id = id;
  window.title = std::move(title);
  window.pid = 4242;
  window.app = "Editor";
  window.bundleId = "editor";
  window.frame = frame;
  window.onScreen = true;
  window.regularApp = true;
  return window;
}

// A platform with one display, one ordinary window, a camera, a microphone
// and a phone that the video discovery also finds.
struct Fixture {
  // Held by their concrete types so that tests can reach the fields and counters, which the
  // platform's interfaces do not offer.
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  Platform platform;

  Fixture() {
    platform.screen = screen;
    platform.devices = devices;
    // The frame is in points, the two numbers after it are pixels. Both are 1920 wide here, which
    // makes the scale 1.
    screen->displayList = {{1, {0, 0, 1920, 1080}, 1920, 1080, true}};
    // Four different numbers, so that a mix-up of x, y, w and h would show in the JSON.
    screen->windowList = {windowOf(7, {10, 20, 800, 600})};
    devices->lists[MediaType::video] = {{"cam-1", "Desk camera", true}, {"phone-1", "Phone", true, true}};
    devices->lists[MediaType::audio] = {{"mic-1", "Headset", false, true}};
    devices->lists[MediaType::muxed] = {{"phone-1", "Phone", true, true}};
  }
};

// Keeps the object's own order, so comparing with a vector checks the order of the keys as well as
// their names.
std::vector<std::string> keysOf(const json::Object& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object) keys.push_back(key);
  return keys;
}

// A copy: the lists share their entries, and results are often temporaries.
json::Array listOf(const json::Object& result, const char* key) { return *result.at(key).asArray(); }

TEST(Discovery, FiveListsOfEntries) {
  Fixture f;
  // Only the video type gets a default: the microphone is therefore expected with "isDefault"
  // false.
  f.devices->defaults[MediaType::video] = "cam-1";
  const json::Object result = sources(f.platform, false);
  EXPECT_EQ(keysOf(result), (std::vector<std::string>{"cameras", "displays", "microphones", "phones", "windows"}));
  EXPECT_EQ(text(result.at("displays")),
            R"([{"frame":{"h":1080,"w":1920,"x":0,"y":0},"height":1080,"id":1,"name":"Main display",)"
            R"("scale":1,"width":1920}])");
  EXPECT_EQ(text(result.at("windows")),
            R"([{"app":"Editor","bundleId":"editor","frame":{"h":600,"w":800,"x":10,"y":20},"id":7,)"
            R"("onScreen":true,"pid":4242,"title":"Notes"}])");
  // The phone is found by the video discovery too, but is listed as a phone only.
  EXPECT_EQ(text(result.at("cameras")), R"([{"id":"cam-1","isDefault":true,"name":"Desk camera"}])");
  EXPECT_EQ(text(result.at("microphones")), R"([{"id":"mic-1","isDefault":false,"name":"Headset"}])");
  EXPECT_EQ(text(result.at("phones")), R"([{"id":"phone-1","kind":"ios","name":"Phone"}])");
  // One discovery enables phones once, and asks for off-screen windows too, because some of those
  // may be listed.
  EXPECT_EQ(f.devices->enableCalls, 1);
  EXPECT_EQ(f.screen->askedOffScreenToo, true);
}

TEST(Discovery, DisplaysAreNamedScaledAndCappedAt32) {
  Fixture f;
  // The scale is pixels over points: 2880 / 1440 = 2. This display comes first and is not the main
  // one, so the test also shows that the platform's order is kept.
  f.screen->displayList = {{69733382, {-1440, -900, 1440, 900}, 2880, 1800, false},
                           {1, {0, 0, 1512, 982}, 3024, 1964, true},
                           {5, {0, 0, 0, 0}, 640, 480, false}};
  // Three displays are there already, so ids 100 to 129 fill the list up to 33, one more than the
  // cap.
  for (uint32_t id = 100; f.screen->displayList.size() < 33; ++id) {
    f.screen->displayList.push_back({id, {0, 0, 100, 100}, 100, 100, false});
  }
  const json::Array displays = listOf(sources(f.platform, false), "displays");
  ASSERT_EQ(displays.size(), 32u);
  EXPECT_EQ(text(displays[0]), R"({"frame":{"h":900,"w":1440,"x":-1440,"y":-900},"height":1800,"id":69733382,)"
                               R"("name":"Display 69733382","scale":2,"width":2880})");
  EXPECT_EQ(*displays[1].asObject()->at("name").asString(), "Main display");
  // A display without a width in points is not divided by zero.
  EXPECT_EQ(*displays[2].asObject()->at("scale").asDouble(), 640.0);
  // Index 31 is the 29th of the added displays: 100 + (31 - 3) = 128. Id 129 is the one cut off.
  EXPECT_EQ(*displays[31].asObject()->at("id").asInt(), 128);
}

TEST(Discovery, WithoutScreenAccessNoWindowsAndNoQuery) {
  Fixture f;
  f.screen->access = false;
  // Would make any content query throw. Displays still arrive, since without access they come from
  // displays() and not from content().
  f.screen->contentFails = true;
  const json::Object result = sources(f.platform, true);
  EXPECT_TRUE(listOf(result, "windows").empty());
  EXPECT_EQ(f.screen->contentCalls, 0);
  EXPECT_EQ(listOf(result, "displays").size(), 1u);
  EXPECT_EQ(listOf(result, "cameras").size(), 1u);
  EXPECT_EQ(listOf(result, "microphones").size(), 1u);
  EXPECT_EQ(listOf(result, "phones").size(), 1u);
}

TEST(Discovery, ContentQueryErrorsPassUnchanged) {
  Fixture f;
  f.screen->contentFails = true;
  try {
    sources(f.platform, false);
    // Records a failure without throwing, so it does not end up in the handler below. An error of
    // another type would leave the test and fail it too.
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.kind(), PlatformErrorKind::screenNotAuthorized);
  }
}

TEST(Discovery, WhichWindowsMayBeRecorded) {
  const int32_t own = 100;
  // Starts from a window that is listed and applies one case's change, so a refusal can only come
  // from what the case names.
  auto window = [](auto change) {
    WindowInfo w = windowOf(1, {0, 0, 400, 300});
    change(w);
    return w;
  };
  struct Case {
    const char* what;
    WindowInfo window;
    bool listed;
  };
  const Case cases[] = {
      {"ordinary", window([](WindowInfo&) {}), true},
      {"40 x 40", window([](WindowInfo& w) {
         w.frame = {0, 0, 40, 40};
       }),
       true},
      {"39 wide", window([](WindowInfo& w) {
         w.frame = {0, 0, 39, 300};
       }),
       false},
      {"39 high", window([](WindowInfo& w) {
         // A fraction below the limit is still too small: 39.9 must not be rounded up to 40.
         w.frame = {0, 0, 400, 39.9};
       }),
       false},
      {"another layer", window([](WindowInfo& w) { w.layer = 3; }), false},
      {"the desktop's icons", window([](WindowInfo& w) { w.layer = kDesktopIconLayer; }), false},
      {"our own", window([&](WindowInfo& w) { w.pid = own; }), false},
      {"no owner", window([](WindowInfo& w) { w.pid.reset(); }), false},
      {"off screen, titled, regular", window([](WindowInfo& w) { w.onScreen = false; }), true},
      {"off screen, untitled", window([](WindowInfo& w) { w.onScreen = false, w.title.clear(); }), false},
      {"off screen, accessory", window([](WindowInfo& w) {
         // Off screen, a window needs both a title and a regular app; the cases take away one at a
         // time. On screen, neither is needed.
         w.onScreen = false;
         w.regularApp = false;
       }),
       false},
      {"on screen, untitled, accessory", window([](WindowInfo& w) {
         w.title.clear();
         w.regularApp = false;
       }),
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(recordableWindow(c.window, own), c.listed) << c.what;

  // sources() leaves out the recorder's own windows by its process id.
  Fixture f;
  WindowInfo ours = windowOf(8, {0, 0, 400, 300});
  // sources() takes no process id, so the window must carry the real one of this test process to
  // count as its own.
  ours.pid = getpid();
  WindowInfo hidden = windowOf(9, {0, 0, 400, 300});
  hidden.onScreen = false;
  f.screen->windowList = {ours, hidden};
  const json::Array windows = listOf(sources(f.platform, false), "windows");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(*windows[0].asObject()->at("id").asInt(), 9);
  EXPECT_EQ(*windows[0].asObject()->at("onScreen").asBool(), false);
}

TEST(Discovery, DefaultDeviceMarksAtMostOne) {
  Fixture f;
  f.devices->lists[MediaType::video].push_back({"cam-2", "Room camera", true});
  for (auto [defaultId, expected] : {std::pair<const char*, const char*>{"cam-2", "false,true"},
                                     {"gone", "false,false"},
                                     {nullptr, "false,false"}}) {
    // The pass before left "gone" in the map, so the entry has to be erased for the fake to report
    // no default at all.
    if (defaultId) {
      f.devices->defaults[MediaType::video] = defaultId;
    } else {
      f.devices->defaults.erase(MediaType::video);
    }
    const json::Array cameras = listOf(sources(f.platform, false), "cameras");
    ASSERT_EQ(cameras.size(), 2u);
    // With "cam-2" as default this reads "false,true". An id that matches no camera marks none,
    // and the first camera is not chosen in its place.
    std::string marks = std::string(*cameras[0].asObject()->at("isDefault").asBool() ? "true" : "false") + "," +
                        (*cameras[1].asObject()->at("isDefault").asBool() ? "true" : "false");
    EXPECT_EQ(marks, expected) << (defaultId ? defaultId : "no default");
  }
}

TEST(Discovery, HoldPhonesCountsTheVisiblePhones) {
  FakeDevices devices;
  EXPECT_EQ(text(holdPhones(devices)), R"({"phones":0})");
  devices.lists[MediaType::muxed] = {{"a", "A"}, {"b", "B"}};
  EXPECT_EQ(text(holdPhones(devices)), R"({"phones":2})");
  // Phones are enabled on each call, also on the first one, which found none.
  EXPECT_EQ(devices.enableCalls, 2);
}

TEST(Discovery, ThumbnailSizeIsTruncated) {
  struct Case {
    int width, height;
    PixelSize expected;
  };
  // Widths above 320 are scaled down, smaller pictures keep their size. In doubles, 581 * (320.0 /
  // 581) comes out just below 320, so truncation gives 319. For 100000 x 10 the height would be
  // 0.032, and it is held at 1.
  const Case cases[] = {{1600, 900, {320, 180}}, {581, 581, {319, 319}}, {200, 50, {200, 50}},
                        {320, 240, {320, 240}},  {100000, 10, {320, 1}}, {1, 1, {1, 1}}};
  for (const Case& c : cases) {
    const PixelSize got = thumbnailSize(c.width, c.height);
    EXPECT_EQ(got.width, c.expected.width) << c.width << "x" << c.height;
    EXPECT_EQ(got.height, c.expected.height) << c.width << "x" << c.height;
  }
}

// A picture of one colour (B, G, R, A), rows padded as captures often are.
std::shared_ptr<PixelBuffer> picture(int width, int height, std::array<uint8_t, 4> bgra) {
  auto buffer = std::make_shared<PixelBuffer>();
  buffer->width = width;
  buffer->height = height;
  // With 64 extra bytes a row of 1600 pixels takes 6464 bytes. Code that steps by width * 4 would
  // read padding as pixels, and as the padding is zero the colour would come out wrong.
  buffer->bytesPerRow = static_cast<size_t>(width) * 4 + 64;
  buffer->bytes.assign(buffer->bytesPerRow * height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      std::copy(bgra.begin(), bgra.end(), &buffer->bytes[y * buffer->bytesPerRow + x * 4]);
  }
  return buffer;
}

using test::decodePNG;
using test::DecodedPNG;

TEST(Discovery, ThumbnailsArePNGsOfTheWindowAtMost320Wide) {
  Fixture f;
  f.screen->windowList = {windowOf(1, {0, 0, 800, 450}), windowOf(2, {0, 0, 200, 100}), windowOf(3, {0, 0, 581, 400}),
                          windowOf(4, {0, 0, 300, 300}), windowOf(5, {0, 0, 300, 300})};
  f.screen->images[1] = picture(1600, 900, {200, 100, 50, 255});
  f.screen->images[2] = picture(200, 100, {0, 0, 255, 255});
  f.screen->images[3] = picture(581, 400, {10, 20, 30, 255});
  auto broken = picture(300, 300, {0, 0, 0, 255});
  // Width, height and bytesPerRow still describe 300 x 300, so the picture must be refused by its
  // byte count before any row is read.
  broken->bytes.resize(100);     // fewer bytes than its size needs
  f.screen->images[4] = broken;  // window 5 has no picture at all

  // The pictures are in place already, so a missing key shows that thumbnails are made on request
  // only.
  for (const json::Value& entry : listOf(sources(f.platform, false), "windows")) {
    EXPECT_EQ(entry.asObject()->count("thumbnail"), 0u);
  }
  const json::Array windows = listOf(sources(f.platform, true), "windows");
  ASSERT_EQ(windows.size(), 5u);
  struct Expected {
    int width, height;
    std::array<uint8_t, 4> bgra;
  };
  // The third shows truncation in both directions: 581 gives 319, and 400 * 320 / 581 = 220.3
  // gives 220.
  const Expected expected[] = {
      {320, 180, {200, 100, 50, 255}}, {200, 100, {0, 0, 255, 255}}, {319, 220, {10, 20, 30, 255}}};
  for (size_t i = 0; i < 3; ++i) {
    const json::Object& entry = *windows[i].asObject();
    ASSERT_EQ(entry.count("thumbnail"), 1u) << i;
    const std::string& thumbnail = *entry.at("thumbnail").asString();
    EXPECT_EQ(thumbnail.find('\n'), std::string::npos);
    const std::optional<DecodedPNG> decoded = decodePNG(thumbnail);
    ASSERT_TRUE(decoded) << i;
    EXPECT_EQ(decoded->width, expected[i].width) << i;
    EXPECT_EQ(decoded->height, expected[i].height) << i;
    // Byte offset of the centre pixel in tightly packed rows: for 320 x 180 it is (90 * 320 + 160)
    // * 4 = 115840. The tolerance of 1 leaves room for rounding.
    const size_t middle = (static_cast<size_t>(decoded->height / 2) * decoded->width + decoded->width / 2) * 4;
    for (size_t c = 0; c < 4; ++c) EXPECT_NEAR(decoded->bgra[middle + c], expected[i].bgra[c], 1) << i << " " << c;
  }
  // A window without a usable picture stays in the list and merely lacks the key.
  EXPECT_EQ(windows[3].asObject()->count("thumbnail"), 0u);
  EXPECT_EQ(windows[4].asObject()->count("thumbnail"), 0u);
}

}  // namespace
}  // namespace nrv::recorder
