// The instance's image table and its traffic with the loader threads.
// Loader threads start lazily, one more whenever every started one may be
// busy, up to four, and are detached: a stopping instance never waits for
// a decode in progress; the threads end by themselves once the queues
// close.
#include "images/client.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <charconv>
#include <system_error>
#include <thread>

#include "log.hpp"
#include "text.hpp"

namespace vesk {

// std::thread throws std::system_error when the system can't start a thread; that becomes false
// here, so request_image can go on with the loaders it has.
bool spawn_loader_thread(std::function<void()> body) {
  try {
    std::thread thread([body = std::move(body)] {
      pthread_setname_np(pthread_self(), "vesk-image");
      body();
    });
    // Destroying a std::thread that is still joinable ends the process, so it is detached before
    // it leaves scope.
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

namespace {

bool control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// An asset name: not empty, no "..", no "/", ":" or "\", no control
// character (C0, DEL, C1; the C1 ones as UTF-8 sequences).
bool asset_name_ok(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  if (name.find_first_of("/:\\") != std::string_view::npos) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (control_character(byte)) return false;
    if (byte == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// "handle:" + an optional "+" + decimal digits that fit in 32 bits.
std::optional<uint32_t> handle_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Checked after the sign is removed, so "+" alone is refused as well as an empty text.
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports an error for a value over 32 bits: 4294967295 passes and 4294967296
  // doesn't. Leading zeros do no harm, "007" is 7.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Hosts are lowered and checked in the same way as parse_https_url treats an address, because
// source_of compares the two as exact strings. A host that isn't valid is left out without an
// error.
ImageClient::ImageClient(BundleAssets assets, std::span<const std::string> image_hosts,
                         std::shared_ptr<ImageFetcher> fetcher, LoaderSpawner spawner)
    : jobs_(std::make_shared<ImageJobQueue>(IMAGE_QUEUE_CAPACITY)),
      answers_(std::make_shared<ImageReplyQueue>(IMAGE_QUEUE_CAPACITY)),
      shared_(std::make_shared<ImageShared>()),
      spawner_(std::move(spawner)),
      assets_(std::move(assets)) {
  // Set before any loader exists, since the first one is started by request_image.
  shared_->fetcher = std::move(fetcher);
  for (const std::string& host : image_hosts) {
    std::string lowered = host;
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (valid_image_host(lowered)) allowed_hosts_.push_back(std::move(lowered));
  }
}

// The flag is set before the queues close, so a loader woken by the closing already finds it set.
// Loaders hold their own shared pointers to the queues and the shared state, so these outlive the
// client for as long as a loader runs.
ImageClient::~ImageClient() {
  shared_->closed.store(true);
  jobs_->close();
  answers_->close();
}

std::optional<ImageSource> ImageClient::source_of(std::string_view reference) const {
  if (reference.starts_with("asset:")) {
    std::string_view name = reference.substr(6);
    if (!asset_name_ok(name)) return std::nullopt;
    // A folder only yields a path here, without a look at the disk. A table is searched at once,
    // so an unknown name is refused before any job exists.
    if (const auto* folder = std::get_if<BundleAssets::Folder>(&assets_.value))
      return ImageSource{ImageSource::File{folder->path / std::string(name)}};
    if (const auto* table = std::get_if<BundleAssets::Table>(&assets_.value)) {
      auto found = table->assets.find(std::string(name));
      if (found == table->assets.end()) return std::nullopt;
      return ImageSource{ImageSource::Bytes{found->second}};
    }
    return std::nullopt;
  }
  if (reference.starts_with("handle:")) {
    auto number = handle_number(reference.substr(7));
    if (!number) return std::nullopt;
    auto found = registered_.find(*number);
    if (found == registered_.end()) return std::nullopt;
    return ImageSource{ImageSource::Web{found->second}};
  }
  if (reference.starts_with("https://")) {
    auto url = parse_https_url(reference);
    if (!url) return std::nullopt;
    // An address whose host isn't listed leaves the loop and reaches the final refusal.
    for (const std::string& host : allowed_hosts_)
      if (host == url->host) return ImageSource{ImageSource::Web{std::move(*url)}};
  }
  return std::nullopt;
}

// On success the handle has a pending slot and counts as in flight until collect_image_results
// takes its answer. The signed 64-bit result holds every 32-bit id as well as -1. Ids only count
// up, so a freed handle's number isn't given out again.
int64_t ImageClient::request_image(std::string_view reference) {
  auto source = source_of(reference);
  if (!source) return -1;
  if (table_.size() >= IMAGES_HELD_LIMIT || in_flight_ >= JOBS_IN_FLIGHT_LIMIT || next_id_ >= IMAGE_HANDLE_END) return -1;
  const uint32_t id = next_id_++;
  // in_flight_ counts jobs whose answers haven't been collected, so it is an upper bound on busy
  // loaders. With one loader and nothing in flight no thread is started; with one loader and one
  // job in flight a second is tried.
  if (loaders_started_ < LOADER_THREADS_LIMIT && in_flight_ >= loaders_started_) {
    // A failed start is no error while another loader runs: the job then waits in the queue for
    // that one.
    if (spawner_([jobs = jobs_, answers = answers_, shared = shared_] { image_worker(jobs, answers, shared); }))
      ++loaders_started_;
  }
  if (loaders_started_ == 0) {
    // Nobody can take the job: it fails at once, through the same road.
    answers_->try_send(ImageReply{ImageOutcome{ImageOutcome::Failed{"no loader thread"}}, id});
  } else if (jobs_->try_send(ImageRequest{std::move(*source), id}) != base::SendStatus::Sent) {
    // The id is used up, but no slot was made and in_flight_ is unchanged, so the refused request
    // holds no place against the limits.
    return -1;
  }
  // A loader may have answered already. That does no harm, because answers are read only by
  // collect_image_results, on this same thread.
  table_.emplace(id, PendingImage{});
  ++in_flight_;
  return id;
}

// Matches each answer to its slot by id. A pending slot becomes a picture or is erased, with one
// event for the guest; an answer whose slot is gone makes no event.
std::vector<ImageEvent> ImageClient::collect_image_results() {
  std::vector<ImageEvent> events;
  while (auto reply = answers_->try_receive()) {
    {
      // The answer is the last word on this id, so its mark from free_image can go; otherwise the
      // set would keep growing. The lock is needed because the loaders share the set.
      std::lock_guard lock(shared_->freed_lock);
      shared_->freed_ids.erase(reply->id);
    }
    if (in_flight_ > 0) --in_flight_;
    auto slot = table_.find(reply->id);
    const bool pending = slot != table_.end() && std::holds_alternative<PendingImage>(slot->second);
    auto& outcome = reply->outcome.value;
    if (!pending) {
      // Freed meanwhile: the picture is dropped and its pixels go back.
      if (auto* loaded = std::get_if<ImageOutcome::Loaded>(&outcome))
        give_back_pixels(shared_->pixels_in_use, loaded->image.budget_pixels);
      continue;
    }
    if (auto* loaded = std::get_if<ImageOutcome::Loaded>(&outcome)) {
      std::string payload =
          fmt::format(R"({{"id":{},"width":{},"height":{}}})", reply->id, loaded->image.width, loaded->image.height);
      // The picture replaces the pending mark, and its pixels stay charged to the budget until
      // free_image.
      slot->second = std::move(loaded->image);
      events.push_back(ImageEvent{std::move(payload), reply->id, true});
    } else if (auto* failed = std::get_if<ImageOutcome::Failed>(&outcome)) {
      // The reason goes to the log only, escaped; the guest gets the fixed "load_failed" text.
      detail::log_line(detail::LogTarget::Images, detail::LogLevel::Debug,
                       fmt::format("vesk image {} didn't load: {}", reply->id, detail::escape_for_log(failed->text)));
      table_.erase(slot);
      events.push_back(ImageEvent{R"({"error":"load_failed"})", reply->id, false});
    } else {
      table_.erase(slot);
      events.push_back(ImageEvent{R"({"error":"pixel_budget_exceeded"})", reply->id, false});
    }
  }
  return events;
}

// Freeing an unknown or already freed id does nothing. A pending one is noted in freed_ids for the
// loaders, and in_flight_ stays as it is until the answer arrives, so freeing doesn't make room
// for another job at once.
void ImageClient::free_image(uint32_t id) {
  auto slot = table_.find(id);
  if (slot == table_.end()) return;
  if (const auto* image = std::get_if<DecodedImage>(&slot->second)) {
    give_back_pixels(shared_->pixels_in_use, image->budget_pixels);
  } else {
    std::lock_guard lock(shared_->freed_lock);
    shared_->freed_ids.insert(id);
  }
  table_.erase(slot);
}

int32_t ImageClient::image_ready(uint32_t id) const {
  auto slot = table_.find(id);
  if (slot == table_.end()) return -1;
  return std::holds_alternative<DecodedImage>(slot->second) ? 1 : 0;
}

// Null for an unknown or pending handle. The pointer stays good while other handles come and go,
// since map entries don't move, but ends when free_image erases this one.
const DecodedImage* ImageClient::loaded(uint32_t id) const {
  auto slot = table_.find(id);
  return slot == table_.end() ? nullptr : std::get_if<DecodedImage>(&slot->second);
}

bool ImageClient::is_pending(uint32_t id) const {
  auto slot = table_.find(id);
  return slot != table_.end() && std::holds_alternative<PendingImage>(slot->second);
}

std::shared_ptr<ImageClient> new_image_client(BundleAssets assets, std::span<const std::string> image_hosts,
                                              std::shared_ptr<ImageFetcher> fetcher) {
  return std::make_shared<ImageClient>(std::move(assets), image_hosts, std::move(fetcher));
}

// Registering a number again replaces the address it stood for.
void ImageClient::register_picture_address(uint32_t number, HttpsUrl url) { registered_[number] = std::move(url); }

}  // namespace vesk
