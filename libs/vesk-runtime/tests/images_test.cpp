// A vesk's pictures end to end on real threads and real files: formats
// and their refusals, the pixel budget reserved from the header before
// any decoding, asset files that are links, pipes or too large, bundle
// assets, https pictures through a recording fake of the host's fetch,
// the instance's image table with its limits, and freeing a picture
// before it loaded.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "guest.hpp"
#include "image_fixtures.hpp"
#include "images/client.hpp"
#include "images/decode.hpp"
#include "images/service.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using vesk_test::Bytes;
using vesk_test::Rgba;

// Coordinates with an even sum are opaque blue and odd ones half-transparent red, so (0, 0) is {0,
// 0, 255, 255} and (1, 0) is {255, 0, 0, 128}. The tests below read exactly these two pixels, the
// second to prove that alpha survives.
Rgba checker(uint32_t x, uint32_t y) {
  return (x + y) % 2 ? Rgba{255, 0, 0, 128} : Rgba{0, 0, 255, 255};
}

SharedBytes shared(Bytes bytes) { return std::make_shared<const std::vector<uint8_t>>(std::move(bytes)); }

// Loads on the calling thread, without a client or a loader, so the outcome and the budget in
// `state` can be checked as soon as it returns. The bytes are taken by value: a table's case stays
// intact after its load.
ImageOutcome load_bytes(Bytes bytes, ImageShared& state) {
  return load_image(ImageRequest{ImageSource{ImageSource::Bytes{shared(std::move(bytes))}}, 1}, state);
}

// Folds the three outcomes into one string, so a single comparison checks both the kind and the
// text. The markers stand in parentheses to keep them apart from a real failure text.
std::string failure_of(const ImageOutcome& outcome) {
  if (const auto* failed = std::get_if<ImageOutcome::Failed>(&outcome.value)) return failed->text;
  return std::holds_alternative<ImageOutcome::OverBudget>(outcome.value) ? "(over budget)" : "(loaded)";
}

// The pointer reaches into `outcome` and is null unless a picture loaded. It must not outlive the
// outcome; called on a temporary, it is good until the end of that full expression.
const DecodedImage* loaded_of(const ImageOutcome& outcome) {
  const auto* loaded = std::get_if<ImageOutcome::Loaded>(&outcome.value);
  return loaded ? &loaded->image : nullptr;
}

Rgba pixel_at(const DecodedImage& image, uint32_t x, uint32_t y) {
  // Rows follow each other without padding, four bytes a pixel: in a picture 3 wide, (1, 0) starts
  // at byte 4 and (0, 1) at byte 12. Nothing checks the range, so x and y must lie inside the
  // picture.
  const uint8_t* p = image.pixels.data() + (size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(ImageFormats, EachDrawnFormatLoadsAsStraightRgba) {
  testkit::TempDir dir;
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t width, height;
    Rgba first;   // pixel (0, 0)
    int tolerance;  // lossy formats
  } cases[] = {
      {"png", vesk_test::png_of(3, 2, checker), 3, 2, {0, 0, 255, 255}, 0},
      {"grey png", vesk_test::png_of(2, 2, [](uint32_t, uint32_t) { return Rgba{77, 0, 0, 255}; }, true), 2, 2,
       {77, 77, 77, 255}, 0},
      {"16-bit png", vesk_test::png_stored_as(vesk_test::PngForm::Rgb16, 2, 2), 2, 2, {0x12, 0xAC, 0xFF, 255}, 1},
      {"palette png", vesk_test::png_stored_as(vesk_test::PngForm::Palette, 2, 1), 2, 1, {10, 20, 30, 255}, 0},
      {"jpeg", vesk_test::jpeg_of(8, 8, [](uint32_t, uint32_t) { return Rgba{200, 40, 40, 255}; }), 8, 8, {200, 40, 40, 255}, 6},
      {"grey jpeg", vesk_test::jpeg_of(8, 8, [](uint32_t, uint32_t) { return Rgba{90, 0, 0, 255}; }, true), 8, 8,
       {90, 90, 90, 255}, 3},
      {"animated gif", vesk_test::gif_of(4, 3, {{255, 0, 0, 255}, {0, 0, 255, 255}}), 4, 3, {255, 0, 0, 255}, 0},
      {"bmp", vesk_test::bmp_of(3, 2, [](uint32_t x, uint32_t) { return x == 0 ? Rgba{10, 20, 30, 255} : Rgba{0, 0, 0, 255}; }),
       3, 2, {10, 20, 30, 255}, 0},
      {"webp", vesk_test::webp_of(5, 4, checker), 5, 4, {0, 0, 255, 255}, 0},
      {"animated webp", vesk_test::animated_webp_of(6, 5, {{0, 255, 0, 255}, {255, 0, 255, 255}}), 6, 5, {0, 255, 0, 255}, 0},
  };
  for (Case& c : cases) {
    ImageShared state;
    ImageOutcome outcome = load_bytes(c.bytes, state);
    const DecodedImage* image = loaded_of(outcome);
    ASSERT_TRUE(image) << c.name << ": " << failure_of(outcome);
    EXPECT_EQ(image->width, c.width) << c.name;
    EXPECT_EQ(image->height, c.height) << c.name;
    EXPECT_EQ(image->pixels.size(), size_t{c.width} * c.height * 4) << c.name;
    // The budget counts pixels, not bytes: the 3 × 2 png holds 24 bytes of RGBA but costs 6. The
    // same figure must stand in the picture and in the shared counter, since the picture's figure
    // is what is given back later.
    EXPECT_EQ(image->budget_pixels, uint64_t{c.width} * c.height) << c.name;
    EXPECT_EQ(state.pixels_in_use.load(), uint64_t{c.width} * c.height) << c.name;
    Rgba first = pixel_at(*image, 0, 0);
    // A tolerance of 0 demands the exact value. The jpegs get 6 and 3 because their compression
    // shifts colours, the 16-bit png gets 1 for the step down to 8 bits.
    for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(first[ch], c.first[ch], c.tolerance) << c.name << " channel " << ch;
  }
  // Straight alpha: the half-transparent red of the checker keeps its red.
  ImageShared state;
  // The three loads share one state; even held together they come to 6 + 20 + 2 = 28 pixels, far
  // from the limit. Each assignment replaces the previous picture, so no pointer from loaded_of is
  // kept across it.
  ImageOutcome outcome = load_bytes(vesk_test::png_of(3, 2, checker), state);
  EXPECT_EQ(pixel_at(*loaded_of(outcome), 1, 0), (Rgba{255, 0, 0, 128}));
  outcome = load_bytes(vesk_test::webp_of(5, 4, checker), state);
  EXPECT_EQ(pixel_at(*loaded_of(outcome), 1, 0), (Rgba{255, 0, 0, 128}));
  // The second palette entry is half transparent, so this checks that alpha stored beside a
  // palette reaches the pixels.
  outcome = load_bytes(vesk_test::png_stored_as(vesk_test::PngForm::Palette, 2, 1), state);
  EXPECT_EQ(pixel_at(*loaded_of(outcome), 1, 0), (Rgba{200, 100, 50, 128}));
}

TEST(ImageFormats, RefusalsNameWhatIsWrongAndHoldNoBudget) {
  testkit::TempDir dir;
  Bytes png = vesk_test::png_of(4, 4, checker);
  // 30 bytes are more than the closing 12-byte IEND chunk and the 4-byte checksum before it, so
  // the cut reaches the compressed data while the header stays whole.
  Bytes cut(png.begin(), png.end() - 30);  // the pixel data ends early
  Bytes damaged_header = png;
  // Byte 16 follows the 8-byte signature and the header chunk's 4-byte length and 4-byte type,
  // which makes it the first byte of the width.
  damaged_header[16] ^= 0xFF;  // the IHDR checksum no longer matches
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;  // a prefix of the failure's text
  } cases[] = {
      {"tiff", vesk_test::tiff_of(dir / "a.tif", 4, 4), "Tiff isn't a format a browser draws"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'p', 'n', 'g'}, "not a picture"},
      {"empty", Bytes{}, "not a picture"},
      {"qoi", Bytes{'q', 'o', 'i', 'f', 0, 0, 0, 1}, "Qoi isn't a format a browser draws"},
      {"pnm", Bytes{'P', '6', '\n', '1', ' ', '1'}, "Pnm isn't a format a browser draws"},
      {"0x0 png", vesk_test::png_declaring(0, 0), "an empty picture"},
      {"0x5 png", vesk_test::png_declaring(0, 5), "an empty picture"},
      {"damaged header", damaged_header, "reading the size: "},
      {"signature only", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, "reading the size: "},
      {"cut png", cut, ""},
  };
  for (Case& c : cases) {
    ImageShared state;
    ImageOutcome outcome = load_bytes(c.bytes, state);
    std::string text = failure_of(outcome);
    // The kind is asserted apart from the text because the cut png has an empty prefix, which any
    // text would match. A refusal for the budget would fail here.
    ASSERT_TRUE(std::holds_alternative<ImageOutcome::Failed>(outcome.value)) << c.name << ": " << text;
    EXPECT_TRUE(text.starts_with(c.text)) << c.name << ": " << text;
    // The cut png matters most here: its header is readable and asks for 16 pixels, so a
    // reservation made from it has to be returned when decoding fails.
    EXPECT_EQ(state.pixels_in_use.load(), 0u) << c.name;
  }
}

TEST(ImageFormats, SignatureTableOrder) {
  using images::ImageFormat;
  // The near misses show how much of a signature counts: GIF88a differs from GIF87a in one byte,
  // and a RIFF file is a WebP only with WEBP at offset 8, whatever length bytes 4 to 7 hold. A
  // lone B is too short to match BM and must not be read past its end.
  struct Case {
    Bytes bytes;
    std::optional<ImageFormat> format;
  } cases[] = {
      {{'G', 'I', 'F', '8', '7', 'a'}, ImageFormat::Gif},
      {{'G', 'I', 'F', '8', '8', 'a'}, std::nullopt},
      {{'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P'}, ImageFormat::WebP},
      {{'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'}, std::nullopt},
      {{0, 0, 0, 0x1C, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'}, ImageFormat::Avif},
      {{0, 0, 1, 0, 1, 0}, ImageFormat::Ico},
      {{'B', 'M'}, ImageFormat::Bmp},
      {{'B'}, std::nullopt},
      {{'P', '8'}, std::nullopt},
      {{'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd'}, ImageFormat::Farbfeld},
  };
  for (const Case& c : cases) EXPECT_EQ(images::sniff_format(c.bytes), c.format);
}

TEST(ImageBudget, ReservedFromTheHeaderBeforeDecoding) {
  ImageShared state;
  // 4000 × 8000 is exactly the budget: it loads when nothing else is held.
  ImageOutcome big = load_bytes(vesk_test::png_of(4000, 8000, [](uint32_t, uint32_t) { return Rgba{9, 0, 0, 255}; }, true, 1), state);
  ASSERT_TRUE(loaded_of(big)) << failure_of(big);
  EXPECT_EQ(state.pixels_in_use.load(), 32000000u);
  // With 32,000,000 pixels held, a single one more is refused, so the limit itself is allowed and
  // the next pixel isn't.
  EXPECT_EQ(failure_of(load_bytes(vesk_test::png_of(1, 1, checker), state)), "(over budget)");
  // The pixels are returned by hand, as no client is there to do it. This has to come before `big`
  // is overwritten, because the amount is read out of its picture.
  give_back_pixels(state.pixels_in_use, loaded_of(big)->budget_pixels);
  big = ImageOutcome{};
  EXPECT_TRUE(loaded_of(load_bytes(vesk_test::png_of(1, 1, checker), state)));

  // About a hundred bytes declaring 60000 × 60000: refused before any
  // pixel buffer exists; the decoder allocated only what reading a header takes.
  ImageShared fresh;
  // 60000 × 60000 is 3,600,000,000 pixels, which as RGBA would need 14,400,000,000 bytes, more
  // than 32 bits can count.
  Bytes bomb = vesk_test::png_declaring(60000, 60000);
  EXPECT_LT(bomb.size(), 120u);
  // The result is dropped on purpose: the call starts a new measurement, so the peak read after
  // the load belongs to the bomb and not to the 4000 × 8000 picture before it.
  images::take_allowance_peak();
  EXPECT_EQ(failure_of(load_bytes(bomb, fresh)), "(over budget)");
  EXPECT_LT(images::take_allowance_peak(), 1u << 20);
  EXPECT_EQ(fresh.pixels_in_use.load(), 0u);

  // Just under the budget the header passes, and the decode fails on the
  // missing data without keeping the reservation.
  EXPECT_NE(failure_of(load_bytes(vesk_test::png_declaring(4000, 7999), fresh)), "(over budget)");
  // 4000 × 7999 is 31,996,000 pixels, which fits the empty budget, so a zero here means that this
  // reservation was made and then returned.
  EXPECT_EQ(fresh.pixels_in_use.load(), 0u);
}

TEST(ImageBudget, TheBombNeverRaisesPeakMemory) {
  // A child process of its own, so its peak memory is this load's alone.
  Bytes bomb = vesk_test::png_declaring(60000, 60000);
  // The picture's bytes are built before the fork, so the child's measurement covers the load and
  // not the building of its input.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    ImageShared state;
    ImageOutcome outcome = load_bytes(bomb, state);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const bool refused = std::holds_alternative<ImageOutcome::OverBudget>(outcome.value);
    // On Linux ru_maxrss is a high-water mark in KiB. It keeps a peak even after the memory is
    // freed, so a large buffer that lived briefly would still show up here.
    const long grown_kib = after.ru_maxrss - before.ru_maxrss;
    // Both checks travel to the parent as one exit code, 0 for a pass. _exit leaves without the
    // exit handlers and buffered output copied from the parent, and the child never returns into
    // the test runner.
    _exit(refused && grown_kib < 16 * 1024 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WIFEXITED is false for a child killed by a signal, so running out of memory or crashing fails
  // the test as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ImageBudget, ReserveAndGiveBack) {
  std::atomic<uint64_t> in_use{0};
  EXPECT_TRUE(reserve_pixels(in_use, 31999999));
  // 31,999,999 + 1 is exactly 32,000,000: a reservation may fill the budget to the last pixel.
  EXPECT_TRUE(reserve_pixels(in_use, 1));
  EXPECT_FALSE(reserve_pixels(in_use, 1));
  // Added to the 32,000,000 in use, UINT64_MAX would wrap round to 31,999,999 and seem to fit, so
  // the check must not rely on a plain sum.
  EXPECT_FALSE(reserve_pixels(in_use, UINT64_MAX));
  // More is given back than is held. The counter has to stop at 0; wrapping below it would leave a
  // huge count that refuses every later picture.
  give_back_pixels(in_use, 40000000);
  EXPECT_EQ(in_use.load(), 0u);
  // From an empty counter the sum doesn't wrap, so here the size alone must cause the refusal.
  EXPECT_FALSE(reserve_pixels(in_use, UINT64_MAX));
}

TEST(ImageFiles, AssetFilesAreRegularAndCapped) {
  testkit::TempDir dir;
  Bytes png = vesk_test::png_of(2, 2, checker);
  Bytes exact = png;
  // Padding with zeros brings the file to the limit of 8,388,608 bytes, which is still accepted;
  // `over` has one byte more.
  exact.resize(IMAGE_BYTES_LIMIT);  // bytes after the picture's end are ignored
  Bytes over = exact;
  over.push_back(0);
  testkit::write_file(dir / "exact.png", std::string(exact.begin(), exact.end()));
  testkit::write_file(dir / "over.png", std::string(over.begin(), over.end()));
  // The link points to a file that loads by itself, so the refusal can come from nothing but the
  // link.
  fs::create_symlink(dir / "exact.png", dir / "link.png");
  // Opening a pipe for reading normally blocks until something opens it for writing. No writer
  // exists here, so a loader that waited would hang the test.
  ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.png");
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"exact.png", "(loaded)"},
      {"over.png", "larger than 8388608 bytes"},
      {"link.png", std::generic_category().message(ELOOP)},
      {"pipe.png", "not a regular file"},  // answered at once, never waiting for a writer
      {"folder.png", "not a regular file"},
      {"missing.png", std::generic_category().message(ENOENT)},
  };
  for (const Case& c : cases) {
    ImageShared state;
    ImageOutcome outcome = load_image(ImageRequest{ImageSource{ImageSource::File{dir / c.name}}, 1}, state);
    EXPECT_EQ(failure_of(outcome), c.text) << c.name;
  }
  ImageShared state;
  // The size limit holds for bytes already in memory too, with the same text as for a file.
  EXPECT_EQ(failure_of(load_bytes(over, state)), "larger than 8388608 bytes");
  EXPECT_EQ(failure_of(load_bytes(exact, state)), "(loaded)");
}

// The host's fetch, recording every call; answers from a table by path.
class RecordingFetcher : public ImageFetcher {
 public:
  struct Call {
    HttpsUrl url;
    uint64_t max_bytes;
    std::chrono::steady_clock::time_point deadline;
  };
  // max_bytes and the deadline are recorded but not enforced, so an oversized body does reach the
  // loader and its own size check is put to the test.
  std::expected<std::vector<uint8_t>, std::string> fetch_image(const HttpsUrl& url, uint64_t max_bytes,
                                                               std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mutex);
    // The call is recorded and announced before the wait below, so a test can learn that a loader
    // is inside the fetch while it is still held there.
    calls.push_back(Call{url, max_bytes, deadline});
    called.notify_all();
    // Waiting releases the mutex, which lets a test look at `calls` and clear `hold`. With `hold`
    // false the call passes straight through.
    released.wait(lock, [&] { return !hold; });
    // The key is the path with its query, as in "/a.png?v=1"; the host plays no part in the
    // lookup. The body is returned as a copy, so a path can be fetched again.
    auto found = bodies.find(url.path);
    if (found == bodies.end()) return std::unexpected(std::string("the server answered 404"));
    return found->second;
  }
  // Guards the members below once a loader may be fetching. Tests fill `bodies` before their first
  // request and so do that without the lock.
  std::mutex mutex;
  std::condition_variable called, released;
  bool hold = false;
  std::vector<Call> calls;
  std::map<std::string, Bytes> bodies;
};

TEST(ImageWeb, PicturesComeThroughTheHostsFetch) {
  auto fetcher = std::make_shared<RecordingFetcher>();
  fetcher->bodies["/a.png?v=1"] = vesk_test::png_of(3, 3, checker);
  fetcher->bodies["/huge"] = Bytes(IMAGE_BYTES_LIMIT + 1, 0);
  ImageShared state;
  state.fetcher = fetcher;
  // Runs the load on this thread, so the calls can be read afterwards without taking the fetcher's
  // mutex.
  auto web = [&](std::string path) {
    return load_image(ImageRequest{ImageSource{ImageSource::Web{HttpsUrl{"img.example.com", path}}}, 7}, state);
  };
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(web("/a.png?v=1")), "(loaded)");
  EXPECT_EQ(failure_of(web("/missing")), "the server answered 404");
  EXPECT_EQ(failure_of(web("/huge")), "larger than 8388608 bytes");
  ASSERT_EQ(fetcher->calls.size(), 3u);
  EXPECT_EQ(fetcher->calls[0].url, (HttpsUrl{"img.example.com", "/a.png?v=1"}));
  EXPECT_EQ(fetcher->calls[0].max_bytes, 8388608u);
  // The loader sets its deadline at some moment between `before` and now. Adding ten seconds to
  // both ends gives bounds that hold however slowly the test runs.
  EXPECT_GE(fetcher->calls[0].deadline, before + std::chrono::seconds(10));
  EXPECT_LE(fetcher->calls[0].deadline, std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

// ------------------------------------------------------------ the client

// Holds each loader's body instead of running it, so a test decides when.
struct HeldLoaders {
  std::vector<std::function<void()>> bodies;
  // The returned function keeps a pointer to this object, which therefore has to stay in place for
  // as long as a client may start loaders. It answers true, so the client believes a loader is
  // running.
  LoaderSpawner spawner() {
    return [this](std::function<void()> body) {
      bodies.push_back(std::move(body));
      return true;
    };
  }
};

BundleAssets table_of(std::map<std::string, Bytes> assets) {
  BundleAssets::Table table;
  // The map came in by value, so its bytes can be moved into the table without touching the
  // caller's.
  for (auto& [name, bytes] : assets) table.assets.emplace(name, shared(std::move(bytes)));
  return BundleAssets{std::move(table)};
}

// Collects until `count` events arrived (or two seconds passed).
std::vector<ImageEvent> collect(ImageClient& client, size_t count) {
  std::vector<ImageEvent> all;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Results arrive in batches, so more than `count` may come back, and fewer if time runs out.
  // Callers check the size before they index.
  while (all.size() < count && std::chrono::steady_clock::now() < until) {
    for (ImageEvent& e : client.collect_image_results()) all.push_back(std::move(e));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return all;
}

TEST(ImageClient, ReferencesAreCheckedBeforeAHandleIsGiven) {
  testkit::TempDir dir;
  HeldLoaders held;
  const std::vector<std::string> hosts = {"CDN.Example.com", "not a host", "img.example.org"};
  ImageClient with_table(table_of({{"dot.png", Bytes{1}}}), hosts, nullptr, held.spawner());
  ImageClient with_folder(BundleAssets{BundleAssets::Folder{dir.path()}}, {}, nullptr, held.spawner());
  ImageClient without(BundleAssets{BundleAssets::None{}}, {}, nullptr, held.spawner());
  // Makes handle:7 known to this one client. It also gives meaning to the row with 4294967303,
  // which is 2^32 + 7: cut down to 32 bits it would wrongly reach this address.
  with_table.register_picture_address(7, HttpsUrl{"cdn.example.com", "/seven.png"});
  // Host names are put in lower case and the invalid entry is left out, while the order stays that
  // of the manifest.
  EXPECT_EQ(with_table.allowed_hosts(), (std::vector<std::string>{"cdn.example.com", "img.example.org"}));
  struct Case {
    ImageClient& client;
    std::string reference;
    bool accepted;
  } cases[] = {
      {with_table, "asset:", false},
      {with_table, "asset:../dot.png", false},
      {with_table, "asset:a..b", false},
      {with_table, "asset:sub/dot.png", false},
      {with_table, "asset:c:dot.png", false},
      {with_table, "asset:sub\\dot.png", false},
      {with_table, "asset:dot\t.png", false},
      {with_table, "asset:dot\xC2\x85.png", false},  // a C1 control character
      {with_table, "asset:other.png", false},         // not in the table
      {with_table, "asset:dot.png", true},
      {with_folder, "asset:anything.png", true},      // the loader finds out whether it exists
      {without, "asset:dot.png", false},
      {with_table, "http://cdn.example.com/a.png", false},
      {with_table, "https://evil.example.net/a.png", false},
      {with_table, "https://cdn.example.com/a.png", true},  // the manifest wrote it in capitals
      {with_table, "https://cdn.example.com/a b.png", false},
      {with_table, "ftp://cdn.example.com/a.png", false},
      {with_table, "handle:7", true},
      {with_table, "handle:+7", true},
      {with_table, "handle:8", false},
      {with_table, "handle:-7", false},
      {with_table, "handle:4294967303", false},  // 7 past 2^32
      {with_table, "dot.png", false},
  };
  for (const Case& c : cases) {
    // No loader body runs in this test, so jobs in flight can only grow, and the difference shows
    // whether this one request queued a job.
    const int64_t before = static_cast<int64_t>(c.client.jobs_in_flight());
    const int64_t answer = c.client.request_image(c.reference);
    EXPECT_EQ(answer >= 1, c.accepted) << c.reference << " -> " << answer;
    if (!c.accepted) {
      EXPECT_EQ(answer, -1) << c.reference;
    }
    EXPECT_EQ(static_cast<int64_t>(c.client.jobs_in_flight()), before + (c.accepted ? 1 : 0)) << c.reference;
  }
  // Handles count up from 1 per instance; refusals used none.
  EXPECT_EQ(without.request_image("asset:x"), -1);
  // This client accepted one reference in the table above and so gives 2 now.
  EXPECT_EQ(with_folder.request_image("asset:second.png"), 2);
}

TEST(ImageClient, TableAndJobLimits) {
  HeldLoaders held;
  ImageClient client(table_of({{"a.png", Bytes{1}}}), {}, nullptr, held.spawner());
  for (int i = 1; i <= 64; ++i) ASSERT_EQ(client.request_image("asset:a.png"), i);
  // All 64 pictures are still pending, which shows that the table's limit counts them from the
  // request on, not from when they load.
  EXPECT_EQ(client.request_image("asset:a.png"), -1);  // the 65th while 64 are held
  client.free_image(3);
  // The freed place is usable again but its number isn't. The refusal before took no number
  // either, so the next is 65.
  EXPECT_EQ(client.request_image("asset:a.png"), 65);
  // Freed pending pictures still count as jobs in flight until answered.
  for (uint32_t id = 1; id <= 65; ++id) client.free_image(id);
  EXPECT_EQ(client.images_held(), 0u);
  // 65 jobs are unanswered, so 63 more reach 128. The table then holds 63 pictures, one below its
  // own limit, which leaves the job limit as the one cause of the refusal that follows.
  for (int i = 0; i < 63; ++i) ASSERT_GT(client.request_image("asset:a.png"), 0);
  EXPECT_EQ(client.jobs_in_flight(), 128u);
  EXPECT_EQ(client.request_image("asset:a.png"), -1);
  // Loaders start one by one while all started ones may be busy, at most four.
  EXPECT_EQ(held.bodies.size(), 4u);
  EXPECT_EQ(client.loaders_started(), 4u);
}

TEST(ImageClient, ThreeQuickLoadsStartThreeLoaders) {
  HeldLoaders held;
  ImageClient client(table_of({{"a.png", Bytes{1}}}), {}, nullptr, held.spawner());
  for (int i = 0; i < 3; ++i) client.request_image("asset:a.png");
  // None of the held loaders ever finishes, so each load finds the earlier ones busy and starts
  // another. Of the next two loads, the fourth does the same and the fifth must wait in the queue.
  EXPECT_EQ(client.loaders_started(), 3u);
  client.request_image("asset:a.png");
  client.request_image("asset:a.png");
  EXPECT_EQ(client.loaders_started(), 4u);
}

TEST(ImageClient, WithoutAnyLoaderThreadTheLoadFailsLater) {
  ImageClient client(table_of({{"a.png", Bytes{1}}}), {}, nullptr, [](std::function<void()>) { return false; });
  vesk_test::LogLines log;
  EXPECT_EQ(client.request_image("asset:a.png"), 1);
  // The load has no thread to run on, yet the picture counts as pending until results are
  // collected. A guest thus learns of this failure by an event, as of any other, and not from the
  // request.
  EXPECT_EQ(client.image_ready(1), 0);
  auto events = client.collect_image_results();
  ASSERT_EQ(events.size(), 1u);
  // The guest gets a general error; the reason, a missing loader thread, goes to the log checked
  // below.
  EXPECT_EQ(events[0].payload, R"({"error":"load_failed"})");
  EXPECT_FALSE(events[0].ok);
  EXPECT_EQ(client.image_ready(1), -1);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"vesk_runtime::images vesk image 1 didn't load: no loader thread"}));
}

TEST(ImageClient, EventsOnRealLoaderThreads) {
  auto fetcher = std::make_shared<RecordingFetcher>();
  fetcher->bodies["/p.png"] = vesk_test::png_of(640, 480, checker);
  ImageClient client(table_of({{"dot.png", vesk_test::png_of(3, 2, checker)},
                               {"big.png", vesk_test::png_declaring(60000, 60000)}}),
                     std::vector<std::string>{"img.example.com"}, fetcher);
  ASSERT_EQ(client.request_image("asset:dot.png"), 1);
  ASSERT_EQ(client.request_image("https://img.example.com/p.png"), 2);
  ASSERT_EQ(client.request_image("asset:big.png"), 3);
  ASSERT_EQ(client.request_image("https://img.example.com/gone.png"), 4);
  // Still 0 even if a loader has finished by now, because a result takes effect when it is
  // collected. This keeps the check free of a race.
  EXPECT_EQ(client.image_ready(1), 0);
  std::map<uint32_t, ImageEvent> by_id;
  // Several loaders work at once and may finish in any order, so the events are sorted by id
  // before they are compared.
  for (ImageEvent& e : collect(client, 4)) by_id[e.id] = e;
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id[1].payload, R"({"id":1,"width":3,"height":2})");
  EXPECT_TRUE(by_id[1].ok);
  EXPECT_EQ(by_id[2].payload, R"({"id":2,"width":640,"height":480})");
  EXPECT_EQ(by_id[3].payload, R"({"error":"pixel_budget_exceeded"})");
  EXPECT_FALSE(by_id[3].ok);
  EXPECT_EQ(by_id[4].payload, R"({"error":"load_failed"})");
  EXPECT_EQ(client.image_ready(1), 1);
  EXPECT_EQ(client.loaded(2)->width, 640u);
  EXPECT_EQ(client.image_ready(3), -1);
  EXPECT_EQ(client.image_ready(4), -1);
  EXPECT_EQ(client.jobs_in_flight(), 0u);
  // 3 × 2 = 6 and 640 × 480 = 307,200 pixels; the two failed loads hold nothing.
  EXPECT_EQ(client.pixels_in_use(), 6u + 640u * 480u);
  client.free_image(2);
  EXPECT_EQ(client.image_ready(2), -1);
  EXPECT_EQ(client.pixels_in_use(), 6u);
  // A second subtraction of 307,200 would take away the 6 pixels the first picture still holds.
  client.free_image(2);  // twice changes nothing
  EXPECT_EQ(client.pixels_in_use(), 6u);
}

TEST(ImageClient, FreedBeforeItLoadedNeverProducesAnEvent) {
  // Before the loader took the job: it is skipped, unrun.
  {
    HeldLoaders held;
    // Optional, so that the client can be destroyed at a chosen point, before the loader thread is
    // joined.
    std::optional<ImageClient> client;
    client.emplace(table_of({{"a.png", vesk_test::png_of(8, 8, checker)}}), std::vector<std::string>{}, nullptr,
                   held.spawner());
    ASSERT_EQ(client->request_image("asset:a.png"), 1);
    client->free_image(1);
    EXPECT_EQ(client->image_ready(1), -1);
    // The held body starts now, after the free, so the order under test is certain and doesn't
    // depend on timing.
    std::thread loader(held.bodies.at(0));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A freed picture leaves the table at once, but its job counts until the loader has answered
    // for it and the answer is collected. The loop therefore has to keep collecting.
    while (client->jobs_in_flight() > 0 && std::chrono::steady_clock::now() < until) {
      EXPECT_TRUE(client->collect_image_results().empty());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(client->jobs_in_flight(), 0u);
    EXPECT_EQ(client->pixels_in_use(), 0u);
    // The order matters: the loader's body waits for further jobs until the queues close, so
    // joining first would never return.
    client.reset();  // closes the queues: the loader ends
    loader.join();
  }
  // After it was past that point: the finished picture is dropped on
  // arrival and its pixels go back to the budget.
  {
    auto fetcher = std::make_shared<RecordingFetcher>();
    fetcher->bodies["/p.png"] = vesk_test::png_of(50, 40, checker);
    fetcher->hold = true;
    ImageClient client(BundleAssets{}, std::vector<std::string>{"img.example.com"}, fetcher);
    ASSERT_EQ(client.request_image("https://img.example.com/p.png"), 1);
    {
      std::unique_lock lock(fetcher->mutex);
      // Makes sure the loader is inside the fetch before the picture is freed. The predicate
      // covers a call that came before this wait began.
      fetcher->called.wait(lock, [&] { return !fetcher->calls.empty(); });
    }
    client.free_image(1);
    {
      std::lock_guard lock(fetcher->mutex);
      // Changed under the mutex so that the loader can't check `hold` and then miss the
      // notification between its check and its wait.
      fetcher->hold = false;
    }
    fetcher->released.notify_all();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client.jobs_in_flight() > 0 && std::chrono::steady_clock::now() < until) {
      EXPECT_TRUE(client.collect_image_results().empty());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(client.jobs_in_flight(), 0u);
    // The 50 × 40 picture takes 2,000 pixels when it is decoded. With its handle gone no later
    // free_image could return them, so collecting the result has to.
    EXPECT_EQ(client.pixels_in_use(), 0u);
  }
  // And racing four real loaders many times over.
  ImageClient client(table_of({{"a.png", vesk_test::png_of(16, 16, checker)}}), {}, nullptr);
  // One time limit covers all four batches together.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int batch = 0; batch < 4; ++batch) {
    for (int i = 0; i < 100; ++i) {  // within the 128 jobs in flight
      const int64_t id = client.request_image("asset:a.png");
      ASSERT_GT(id, 0);
      // Frees while a loader may be at any stage of this job: not started, decoding, or done and
      // waiting to be collected.
      client.free_image(static_cast<uint32_t>(id));
      EXPECT_TRUE(client.collect_image_results().empty());
    }
    // Each batch is drained before the next. Without this, two batches could leave up to 200 jobs
    // unanswered, and a request past 128 would be refused.
    while (client.jobs_in_flight() > 0 && std::chrono::steady_clock::now() < until) {
      EXPECT_TRUE(client.collect_image_results().empty());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(client.jobs_in_flight(), 0u);
  EXPECT_EQ(client.pixels_in_use(), 0u);
}

TEST(ImageClient, BudgetAcrossTheInstance) {
  ImageClient client(table_of({{"big.png", vesk_test::png_of(4000, 8000, [](uint32_t, uint32_t) { return Rgba{1, 0, 0, 255}; }, true, 1)},
                               {"dot.png", vesk_test::png_of(1, 1, checker)}}),
                     {}, nullptr);
  ASSERT_EQ(client.request_image("asset:big.png"), 1);
  // Waiting for the event ensures that the large picture holds its 32,000,000 pixels before the
  // small one is requested. Otherwise a second loader could reserve the small one first.
  auto events = collect(client, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"id":1,"width":4000,"height":8000})");
  ASSERT_EQ(client.request_image("asset:dot.png"), 2);
  events = collect(client, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"error":"pixel_budget_exceeded"})");
  EXPECT_EQ(client.image_ready(2), -1);
  // Returns the whole budget at once, so the same asset that was just refused now loads. It gets
  // handle 3, as the failed picture's 2 isn't used again.
  client.free_image(1);
  ASSERT_EQ(client.request_image("asset:dot.png"), 3);
  events = collect(client, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"id":3,"width":1,"height":1})");
}

}  // namespace
}  // namespace vesk
