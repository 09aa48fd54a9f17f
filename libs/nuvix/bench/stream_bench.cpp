// How much the client adds to a streamed reply: a local server sends 10,000
// small OpenAI-style deltas, each stamped with the time it was written, and
// the consumer notes when each one reaches it as a TextDelta. The server
// paces the events so the figure is the client's own delay, not a backlog. Reported: the
// added latency per event (mean and 99th percentile) and the CPU time the
// client spent (the process's CPU time minus the server thread's).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "nuvix_providers/openai.hpp"

namespace {

constexpr int event_count = 10000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Serves one streamed reply per connection until stopped.
class StampingServer {
public:
  StampingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~StampingServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  double cpu() const { return cpu_.load(); }

private:
  void run() {
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const auto cl = request.find("content-length: ");
      const std::size_t body_len = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
      while (request.size() - (request.find("\r\n\r\n") + 4) < body_len) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n";
      (void)!write(c, head.data(), head.size());
      for (int i = 0; i < event_count; ++i) {
        // Paced like a model's tokens (every 100 us, far faster than real
        // ones), so latency measures the client rather than a queue.
        const std::int64_t due = now_ns() + 100'000;
        while (now_ns() < due) std::this_thread::sleep_for(std::chrono::microseconds(20));
        const std::string e = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::to_string(now_ns()) + "\"}}]}\n\n";
        (void)!write(c, e.data(), e.size());
      }
      const std::string done = "data: [DONE]\n\n";
      (void)!write(c, done.data(), done.size());
      close(c);
      cpu_ = cpu_.load() + cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_{0};
  std::thread thread_;
};

void BM_StreamTenThousandDeltas(benchmark::State& state) {
  StampingServer server;
  nuvix_ai::ProviderConfig config("bench", nuvix_ai::NoCredentials{});
  config.base_url = "http://127.0.0.1:" + std::to_string(server.port());
  auto provider = *nuvix_providers::openai_provider_new(config);
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(event_count) * 8);
  double client_cpu = 0;
  std::int64_t events = 0;
  for (auto _ : state) {
    const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double server_start = server.cpu();
    nuvix_ai::AiRequest request;
    request.messages.push_back(nuvix_ai::AiMessage::user("go"));
    auto stream = provider->stream(request);
    while (auto item = stream->next()) {
      if (!item->has_value()) {
        state.SkipWithError("stream failed");
        return;
      }
      if (const auto* d = std::get_if<nuvix_ai::TextDelta>(&**item); d != nullptr && !d->text.empty()) {
        latencies.push_back(static_cast<double>(now_ns() - std::stoll(d->text)) / 1000.0);
        ++events;
      }
    }
    stream.reset();
    client_cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start - (server.cpu() - server_start);
  }
  std::sort(latencies.begin(), latencies.end());
  double sum = 0;
  for (double l : latencies) sum += l;
  state.counters["latency_mean_us"] = latencies.empty() ? 0 : sum / static_cast<double>(latencies.size());
  state.counters["latency_p50_us"] = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  state.counters["latency_p99_us"] = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  state.counters["client_cpu_us_per_event"] = events == 0 ? 0 : client_cpu * 1e6 / static_cast<double>(events);
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_StreamTenThousandDeltas)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
