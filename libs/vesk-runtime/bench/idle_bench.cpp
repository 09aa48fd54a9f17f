// What idle vesks cost: eight instances are started and hidden, then left
// alone for a while (30 s unless a number of seconds is given); the epoch
// ticker's ticks and the context switches of the instance threads over
// that time are printed. Hidden vesks should cost neither. For contrast the
// same is then measured for eight shown vesks that draw nothing, which
// fall to two frames a second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vesk/bundle.hpp"
#include "vesk/engine.hpp"
#include "vesk/instance.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<uint8_t> assemble(const std::string& text) {
  std::string pattern = (fs::temp_directory_path() / "vesk-idle-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  std::ofstream(dir / "m.wat") << text;
  std::string command = "wat2wasm " + (dir / "m.wat").string() + " -o " + (dir / "m.wasm").string();
  if (std::system(command.c_str()) != 0) std::abort();
  std::ifstream in(dir / "m.wasm", std::ios::binary);
  std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  fs::remove_all(dir);
  return bytes;
}

// Context switches of this process's "vesk-" threads so far.
uint64_t vesk_thread_switches() {
  uint64_t total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("vesk-") || name == "vesk-epoch") continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
  }
  return total;
}

uint64_t epoch_now() {
  auto engine = vesk::engine_for_kind(vesk::EngineKind::Main);
  return engine ? (*engine)->epoch() : 0;
}

void measure(const char* what, bool visible, std::shared_ptr<const vesk::PreparedVesk> build, int seconds) {
  std::vector<vesk::VeskHandle> handles;
  for (int i = 0; i < 8; ++i)
    handles.push_back(vesk::start_instance(vesk::StartRequest{.prepared = build, .granted = {vesk::VeskCapability::Canvas}}));
  if (!visible)
    for (auto& h : handles) h.send(vesk::command::SetVisible{false});
  std::this_thread::sleep_for(1500ms);  // started, hidden or fallen to the idle rate
  for (auto& h : handles) (void)h.drain();
  const uint64_t ticks_before = epoch_now();
  const uint64_t switches_before = vesk_thread_switches();
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(1s);
    for (auto& h : handles) (void)h.drain();  // the host's per-frame drain
  }
  const uint64_t ticks = epoch_now() - ticks_before;
  const uint64_t switches = vesk_thread_switches() - switches_before;
  std::printf("%s, %d s: %llu epoch ticks, %llu context switches of the 8 instance threads (%.1f per thread per second)\n", what,
              seconds, static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(switches),
              static_cast<double>(switches) / 8.0 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string manifest =
      R"({"slug":"idle","version":"1.0.0","title":"Idle","capabilities":["CANVAS"],"canvas":{"width":720,"height":420}})";
  auto module = assemble(R"((module (memory (export "memory") 1)
    (func (export "oa_init") (param i32 i32 f32 i32))
    (func (export "oa_frame") (param f32))))");
  auto prepared = vesk::prepare_vesk(std::vector<uint8_t>(manifest.begin(), manifest.end()), module, {},
                                     vesk::sha256_digest_hex(module), {vesk::BundleOrigin::Pulled{"bench"}});
  if (!prepared) return 1;
  auto build = std::make_shared<const vesk::PreparedVesk>(std::move(*prepared));
  measure("8 hidden idle vesks", false, build, seconds);
  measure("8 shown vesks drawing nothing", true, build, std::min(seconds, 10));
  return 0;
}
