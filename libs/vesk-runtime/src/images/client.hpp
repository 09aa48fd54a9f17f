// The instance's side of its pictures: `image_load` turns a reference
// into a job and a handle at once, the image table holds each handle's
// pending slot or decoded picture for the drawing imports, and the drain
// turns the loaders' answers into events for the guest. Used on the
// instance's thread only; the loader threads it starts share `ImageShared`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "images/service.hpp"
#include "vesk/bundle.hpp"
#include "vesk/images.hpp"

namespace vesk {

// What the guest hears of one finished load.
struct ImageEvent {
  std::string payload;  // {"id":…,"width":…,"height":…} or one of the two error texts
  uint32_t id = 0;
  bool ok = false;
};

// Starts one loader thread running `body`; false when it couldn't.
using LoaderSpawner = std::function<bool(std::function<void()> body)>;
// A detached thread named "vesk-image" with the default stack.
bool spawn_loader_thread(std::function<void()> body);

// A handle's slot in the image table: its job still queued or running,
// or its decoded picture.
struct PendingImage {};
using ImageEntry = std::variant<PendingImage, DecodedImage>;

class ImageClient {
 public:

  ImageClient(BundleAssets assets, std::span<const std::string> image_hosts, std::shared_ptr<ImageFetcher> fetcher,
              LoaderSpawner spawner = spawn_loader_thread);
  // Closes the image side: queued jobs answer "freed before it loaded"
  // unrun, and the loaders end once they find nothing more to do.
  ~ImageClient();
  ImageClient(const ImageClient&) = delete;
  ImageClient& operator=(const ImageClient&) = delete;

  // The handle of a new job, or -1 for a refused reference or a full table.
  int64_t request_image(std::string_view reference);
  // Every answer waiting, in order, as events; never waits.
  std::vector<ImageEvent> collect_image_results();
  // Forgets the handle: a pending job's answer is dropped when it comes, a
  // loaded picture gives its pixels back to the budget.
  void free_image(uint32_t id);

  // 1 loaded, 0 pending, -1 not in the table.
  int32_t image_ready(uint32_t id) const;
  const DecodedImage* loaded(uint32_t id) const;
  bool is_pending(uint32_t id) const;

  // The host's own picture addresses, named by "handle:" and a number.
  void register_picture_address(uint32_t number, HttpsUrl url);

  const std::vector<std::string>& allowed_hosts() const { return allowed_hosts_; }
  uint32_t loaders_started() const { return loaders_started_; }
  uint64_t jobs_in_flight() const { return in_flight_; }
  uint64_t pixels_in_use() const { return shared_->pixels_in_use.load(); }
  size_t images_held() const { return table_.size(); }

 private:
  std::optional<ImageSource> source_of(std::string_view reference) const;

  std::shared_ptr<ImageJobQueue> jobs_;
  std::shared_ptr<ImageReplyQueue> answers_;
  std::shared_ptr<ImageShared> shared_;
  LoaderSpawner spawner_;
  BundleAssets assets_;
  std::vector<std::string> allowed_hosts_;  // lower case, valid host names, manifest order
  std::map<uint32_t, HttpsUrl> registered_;
  std::map<uint32_t, ImageEntry> table_;
  uint64_t in_flight_ = 0;
  uint32_t loaders_started_ = 0;
  uint32_t next_id_ = 1;
};

// The image side of a new instance; its caller passes the manifest's
// picture hosts only when the vesk holds IMAGE.
std::shared_ptr<ImageClient> new_image_client(BundleAssets assets, std::span<const std::string> image_hosts,
                                              std::shared_ptr<ImageFetcher> fetcher);

}  // namespace vesk
