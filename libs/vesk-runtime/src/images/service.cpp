// One loader thread of a vesk: takes a job, gets its bytes (the host's
// download, an asset file, or a bundle asset read in place), recognises
// the format, reads the size from the header, reserves the pixels in the
// instance's budget, and only then decodes. Every failure is an answer;
// none stops the thread.
#include "images/service.hpp"

#include <fmt/format.h>

#include <system_error>

#include "images/decode.hpp"

namespace vesk {

std::expected<std::vector<uint8_t>, std::string> ImageFetcher::fetch_image(const HttpsUrl&, uint64_t,
                                                                           std::chrono::steady_clock::time_point) {
  return std::unexpected(std::string("this host doesn't fetch pictures"));
}

bool reserve_pixels(std::atomic<uint64_t>& in_use, uint64_t pixels) {
  uint64_t now = in_use.load();
  while (true) {
    if (pixels > PIXEL_BUDGET || now > PIXEL_BUDGET - pixels) return false;
    if (in_use.compare_exchange_weak(now, now + pixels)) return true;
  }
}

void give_back_pixels(std::atomic<uint64_t>& in_use, uint64_t pixels) {
  uint64_t now = in_use.load();
  while (!in_use.compare_exchange_weak(now, now - std::min(now, pixels))) {
  }
}

namespace {

const std::string too_large = fmt::format("larger than {} bytes", IMAGE_BYTES_LIMIT);

ImageOutcome failed(std::string text) { return ImageOutcome{ImageOutcome::Failed{std::move(text)}}; }

// The job's bytes: owned (a download or a file) or borrowed (a bundle
// asset, shared with the instance and never copied).
struct JobBytes {
  std::vector<uint8_t> owned;
  SharedBytes shared;
  std::span<const uint8_t> view() const {
    return shared ? std::span<const uint8_t>(*shared) : std::span<const uint8_t>(owned);
  }
};

std::expected<JobBytes, std::string> job_bytes(const ImageSource& source, ImageShared& shared) {
  if (const auto* web = std::get_if<ImageSource::Web>(&source.value)) {
    if (!shared.fetcher) return std::unexpected(std::string("this host doesn't fetch pictures"));
    auto body = shared.fetcher->fetch_image(web->url, IMAGE_BYTES_LIMIT, std::chrono::steady_clock::now() + FETCH_DEADLINE);
    if (!body) return std::unexpected(std::move(body.error()));
    if (body->size() > IMAGE_BYTES_LIMIT) return std::unexpected(too_large);
    return JobBytes{std::move(*body), nullptr};
  }
  if (const auto* file = std::get_if<ImageSource::File>(&source.value)) {
    auto read = read_regular_file(file->path, IMAGE_BYTES_LIMIT);
    if (read) return JobBytes{std::move(*read), nullptr};
    switch (read.error().kind) {
      case FileReadError::Kind::NotRegular: return std::unexpected(std::string("not a regular file"));
      case FileReadError::Kind::TooLarge: return std::unexpected(too_large);
      case FileReadError::Kind::System: break;
    }
    return std::unexpected(std::generic_category().message(read.error().error));
  }
  const auto& asset = std::get<ImageSource::Bytes>(source.value);
  if (!asset.bytes) return std::unexpected(std::string("the asset is missing"));
  if (asset.bytes->size() > IMAGE_BYTES_LIMIT) return std::unexpected(too_large);
  return JobBytes{{}, asset.bytes};
}

// The pixels under the size's allowance. A decoder that throws (our own
// code inside it, or an allocation) is caught here; a crash of a C decoder
// cannot be caught in-process, which is why they are fuzzed.
ImageOutcome decode_reserved(images::ImageFormat format, std::span<const uint8_t> bytes, images::PictureSize size) {
  try {
    auto decoded = images::decode_pixels(format, bytes, size, images::pixel_allowance(size));
    if (!decoded) return failed(std::move(decoded.error()));
    if (decoded->width != size.width || decoded->height != size.height ||
        decoded->rgba.size() != uint64_t{size.width} * size.height * 4)
      return failed("the decoded size isn't the header's");
    const uint64_t pixels = uint64_t{size.width} * size.height;
    return ImageOutcome{ImageOutcome::Loaded{DecodedImage{std::move(decoded->rgba), size.width, size.height, pixels}}};
  } catch (...) {
    return failed("the decoder panicked");
  }
}

}  // namespace

ImageOutcome load_image(const ImageRequest& job, ImageShared& shared) {
  {
    std::lock_guard lock(shared.freed_lock);
    const bool freed = shared.freed_ids.erase(job.id) > 0;
    if (freed || shared.closed.load()) return failed("freed before it loaded");
  }
  auto bytes = job_bytes(job.source, shared);
  if (!bytes) return failed(std::move(bytes.error()));
  const std::span<const uint8_t> data = bytes->view();
  auto format = images::sniff_format(data);
  if (!format) return failed("not a picture");
  if (!images::format_drawn(*format)) return failed(fmt::format("{} isn't a format a browser draws", images::format_name(*format)));
  std::expected<images::PictureSize, std::string> size = std::unexpected(std::string());
  try {
    size = images::read_picture_size(*format, data, images::HEADER_ALLOWANCE);
  } catch (...) {
    return failed("the decoder panicked");
  }
  if (!size) return failed(fmt::format("reading the size: {}", size.error()));
  const uint64_t pixels = uint64_t{size->width} * size->height;
  if (pixels == 0) return failed("an empty picture");
  // The budget is reserved from the header's size before a single pixel
  // is decoded: a small file declaring a huge picture costs nothing.
  if (!reserve_pixels(shared.pixels_in_use, pixels)) return ImageOutcome{ImageOutcome::OverBudget{}};
  ImageOutcome outcome = decode_reserved(*format, data, *size);
  if (!std::holds_alternative<ImageOutcome::Loaded>(outcome.value)) give_back_pixels(shared.pixels_in_use, pixels);
  return outcome;
}

void image_worker(std::shared_ptr<ImageJobQueue> jobs, std::shared_ptr<ImageReplyQueue> answers,
                  std::shared_ptr<ImageShared> shared) {
  while (auto job = jobs->receive()) {
    ImageReply reply{load_image(*job, *shared), job->id};
    auto* loaded = std::get_if<ImageOutcome::Loaded>(&reply.outcome.value);
    const uint64_t held = loaded ? loaded->image.budget_pixels : 0;
    if (answers->send(std::move(reply)) != base::SendStatus::Sent) {
      // Nobody will take the picture: its reservation goes with it.
      give_back_pixels(shared->pixels_in_use, held);
      return;
    }
  }
}

}  // namespace vesk
