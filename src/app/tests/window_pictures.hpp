// Shared by the tests of the real window: where the program is, waiting for
// a condition, and pictures of the window taken by the program's own
// snapshot camera (a request file next to the picture), read back as pixels.
#pragma once

#include "color.hpp"

#include <stb_image.h>
#include <sys/wait.h>
#include <testkit/desktop.hpp>
#include <testkit/testkit.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::window_pictures {

// The program built beside the test binary.
inline std::filesystem::path program_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tolvane";
}

// The environment the program runs in for a test: the private X server,
// its own folders and snapshot path, a plain shell with a "$ " prompt, and
// nothing of the user's theme, text size, shell start-up file or desktop bus.
inline std::map<std::string, std::optional<std::string>> program_env(const std::filesystem::path& tolvane_home,
                                                                     const std::filesystem::path& shot,
                                                                     const std::filesystem::path& home,
                                                                     const std::string& shell = "/bin/sh") {
  return {{"DISPLAY", testkit::x_server().display()},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"TOLVANE_HOME", tolvane_home.string()},
          {"TOLVANE_SNAPSHOT", shot.string()},
          {"TOLVANE_THEME", std::nullopt},
          {"REZIZAZE_THEME", std::nullopt},
          {"TOLVANE_FONT_SIZE", std::nullopt},
          {"REZIZAZE_FONT_SIZE", std::nullopt},
          {"TOLVANE_LOG", "info"},
          {"SHELL", shell},
          {"HOME", home.string()},
          {"ENV", std::nullopt},
          {"PS1", "$ "},
          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
          {"ASAN_OPTIONS", "detect_leaks=0"}};
}

// Polls `condition` until it holds or `limit` has passed; its last answer.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit,
                       std::chrono::steady_clock::duration step = std::chrono::milliseconds(50)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

// The program's visible window ("tolvane"), or empty when the program ends
// first or `limit` passes.
inline std::string find_program_window(pid_t pid, std::chrono::steady_clock::duration limit) {
  std::string found;
  wait_until(
      [&] {
        std::string out =
            testkit::xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^tolvane$"});
        if (!out.empty()) found = out.substr(0, out.find('\n'));
        return !found.empty() || waitpid(pid, nullptr, WNOHANG) == pid;
      },
      limit);
  return found;
}

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A theme colour as the pixels on screen show it (straight alpha).
inline Rgb rgb_of(Color color) {
  Color straight = color.to_unmultiplied();
  return {straight.red, straight.green, straight.blue};
}

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  Rgb at(int x, int y) const {
    const std::uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
  bool is(int x, int y, Color color) const { return at(x, y) == rgb_of(color); }
};

// The PNG at `path`; an empty picture when it cannot be read.
inline Picture read_picture(const std::filesystem::path& path) {
  Picture picture;
  int channels = 0;
  stbi_uc* pixels = stbi_load(path.c_str(), &picture.width, &picture.height, &channels, 4);
  if (!pixels) return Picture{};
  picture.rgba.assign(pixels, pixels + static_cast<size_t>(picture.width) * picture.height * 4);
  stbi_image_free(pixels);
  return picture;
}

// Asks the running program for a picture of its window (TOLVANE_SNAPSHOT
// set to `shot`) and reads it once the program has taken the request.
inline Picture photograph(const std::filesystem::path& shot, std::chrono::steady_clock::duration limit) {
  std::filesystem::path request = shot;
  request += ".request";
  std::filesystem::remove(shot);
  testkit::write_file(request, "");
  wait_until([&] { return std::filesystem::exists(shot) && !std::filesystem::exists(request); }, limit);
  return read_picture(shot);
}

}  // namespace tolvane::window_pictures
