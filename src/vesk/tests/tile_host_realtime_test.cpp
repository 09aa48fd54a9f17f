// Realtime topics between running vesk tiles: the counter test guest
// subscribes to "t" when it starts; a message published to that topic by
// any tile of the same state folder and room reaches every subscribed one
// (the publisher too), and nothing crosses to another room.
#include "vesk/tile_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <vesk/bundle.hpp>

#include "testkit/testkit.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(VESK_GUEST_DIR)
std::shared_ptr<const vesk::PreparedVesk> counter_build() {
  const std::string module_text = testkit::read_file(fs::path(VESK_GUEST_DIR) / "counter" / "counter.wasm");
  const std::vector<uint8_t> module(module_text.begin(), module_text.end());
  const std::string manifest = R"({"slug":"counter","version":"1.0.0","title":"Counter","abiVersion":"vesk-abi/1",)"
                               R"("capabilities":["CANVAS","REALTIME"],"canvas":{"width":64,"height":64}})";
  auto prepared = vesk::prepare_vesk(std::vector<uint8_t>(manifest.begin(), manifest.end()), module, {},
                                     vesk::sha256_digest_hex(module), {vesk::BundleOrigin::Pulled{"test"}});
  EXPECT_TRUE(prepared) << prepared.error().text();
  return std::make_shared<const vesk::PreparedVesk>(std::move(*prepared));
}

struct Tile {
  std::shared_ptr<VeskTileHost> host;
  vesk::VeskHandle handle;
  std::vector<std::string> notices;

  Tile(const fs::path& folder, const std::string& room, std::shared_ptr<const vesk::PreparedVesk> build)
      : host(std::make_shared<VeskTileHost>(folder, room)),
        handle(vesk::start_instance(vesk::StartRequest{
            .room = room,
            .prepared = std::move(build),
            .services = host,
            .granted = vesk::CapabilitySet{vesk::VeskCapability::Canvas, vesk::VeskCapability::Realtime}})) {}
  ~Tile() {
    handle.send(vesk::command::Stop{});
    handle.wait_exit(2s);
  }
  // Whether a notice with `text` arrived within `limit`.
  bool heard(const std::string& text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      for (auto& e : handle.drain())
        if (auto* n = std::get_if<vesk::event::Notice>(&e)) notices.push_back(n->text);
      for (const auto& n : notices)
        if (n.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  bool running() {
    return heard("counter started", 5000ms);
  }
};
#endif

TEST(TileHostRealtime, AMessageReachesEveryTileOfTheRoomAndNoOther) {
#if !defined(VESK_GUEST_DIR)
  GTEST_SKIP() << "no clang to build the test guests";
#else
  testkit::TempDir dir;
  auto build = counter_build();
  ASSERT_TRUE(build);
  Tile first(dir / "state", "tile-a", build), second(dir / "state", "tile-a", build), other(dir / "state", "tile-b", build);
  ASSERT_TRUE(first.running());
  ASSERT_TRUE(second.running());
  ASSERT_TRUE(other.running());
  // Each subscription reaches the host once the guest is up.
  std::this_thread::sleep_for(200ms);

  first.host->send(vesk::RoomPublish{"t", "hello"}, vesk::InboundFeeds{});
  EXPECT_TRUE(first.heard(": hello", 3000ms)) << "the publisher hears its own message";
  EXPECT_TRUE(second.heard(": hello", 3000ms));
  EXPECT_FALSE(other.heard(": hello", 300ms)) << "another room heard it";

  // A topic nobody subscribed to reaches nobody.
  second.host->send(vesk::RoomPublish{"u", "quiet"}, vesk::InboundFeeds{});
  EXPECT_FALSE(first.heard(": quiet", 300ms));
#endif
}

}  // namespace
}  // namespace tolvane
