// The loader side of a vesk's pictures: the jobs an instance hands its
// loader threads, the answers they send back, the state they share with
// the instance (the pixel budget, the handles freed while pending, the
// closed flag) and the body of one loader thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "vesk/bundle.hpp"
#include "vesk/images.hpp"

namespace vesk {

inline constexpr uint64_t PIXEL_BUDGET = 32000000;  // per instance: the sum of width × height it holds
inline constexpr uint32_t LOADER_THREADS_LIMIT = 4;
inline constexpr size_t IMAGES_HELD_LIMIT = 64;
inline constexpr uint64_t JOBS_IN_FLIGHT_LIMIT = 128;
inline constexpr uint32_t IMAGE_HANDLE_END = 2147483647;  // the counter stops here
inline constexpr auto FETCH_DEADLINE = std::chrono::seconds(10);

struct ImageSource {
  struct Web {
    HttpsUrl url;
  };
  struct File {
    std::filesystem::path path;
  };
  struct Bytes {
    SharedBytes bytes;  // a bundle asset, shared with the instance's asset map
  };
  std::variant<Web, File, Bytes> value;
};

struct ImageRequest {
  ImageSource source;
  uint32_t id = 0;
};

struct DecodedImage {
  std::vector<uint8_t> pixels;  // width × height × 4, straight RGBA8, rows top to bottom
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t budget_pixels = 0;  // width × height, given back when the picture goes
};

struct ImageOutcome {
  struct Loaded {
    DecodedImage image;
  };
  struct Failed {
    std::string text;
  };
  struct OverBudget {};
  std::variant<Loaded, Failed, OverBudget> value;
};

struct ImageReply {
  ImageOutcome outcome;
  uint32_t id = 0;
};

// Jobs and answers of one instance. Both are bounded by the jobs in
// flight (each job holds its place until its answer is drained), so the
// capacity never makes a sender wait.
inline constexpr size_t IMAGE_QUEUE_CAPACITY = JOBS_IN_FLIGHT_LIMIT + 1;
using ImageJobQueue = base::Channel<ImageRequest>;
using ImageReplyQueue = base::Channel<ImageReply>;

// Shared by an instance's image side and all its loader threads.
struct ImageShared {
  std::shared_ptr<ImageFetcher> fetcher;
  std::atomic<uint64_t> pixels_in_use{0};  // held or reserved; changed by compare-and-swap only
  std::mutex freed_lock;                   // guards freed_ids: one insert, test or removal at a time
  std::set<uint32_t> freed_ids;            // freed by the guest while their job was queued or running
  std::atomic<bool> closed{false};         // the instance's image side has gone
};

// Reserves `pixels` unless the total would overflow or pass the budget.
bool reserve_pixels(std::atomic<uint64_t>& in_use, uint64_t pixels);
// Gives `pixels` back, never going below zero.
void give_back_pixels(std::atomic<uint64_t>& in_use, uint64_t pixels);

// One job, start to finish (the freed test, the bytes, the format, the
// header, the reservation, the pixels). Runs on a loader thread.
ImageOutcome load_image(const ImageRequest& job, ImageShared& shared);

// The body of one loader thread: jobs until the job queue is closed and
// empty, or until the answer queue is closed.
void image_worker(std::shared_ptr<ImageJobQueue> jobs, std::shared_ptr<ImageReplyQueue> answers,
                  std::shared_ptr<ImageShared> shared);

}  // namespace vesk
