// Viewers and dropped files in the real program under a private X server.
// Files are dragged onto the window by a small drag source of the test's
// own that speaks the X drag-and-drop protocol (enter, position, drop, and
// the selection with the list of file addresses), so the program gets its
// drops through the window system's own path, as from a file manager. The
// pictures come from the program's snapshot camera.
#include "config/theme.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include "app/tests/program_window.hpp"

#include <testkit/desktop.hpp>
#include <testkit/testkit.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Last: the X11 headers define common words (None, Bool) as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto patience = 30s;

using testkit::spawn;
using testkit::stop;
using testkit::x_server;
using testkit::xdotool;
using program_window::Picture;
using program_window::program_path;
using program_window::Rgb;
using program_window::rgb_of;

bool wait_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = patience) {
  return program_window::wait_until(condition, limit, 50ms);
}

// A file address for a path: every byte outside the unreserved set and
// "/" percent-encoded, so blanks, quotes, line feeds and bytes that are
// not UTF-8 travel intact.
std::string file_uri(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The source side of an X drag and drop: a window of its own that owns the
// drag's selection and answers the target's request for the file list.
class DragSource {
public:
  explicit DragSource(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    aware_ = atom("XdndAware");
    enter_ = atom("XdndEnter");
    position_ = atom("XdndPosition");
    leave_ = atom("XdndLeave");
    drop_ = atom("XdndDrop");
    finished_ = atom("XdndFinished");
    selection_ = atom("XdndSelection");
    copy_ = atom("XdndActionCopy");
    uri_list_ = atom("text/uri-list");
  }
  ~DragSource() {
    if (display_) XCloseDisplay(display_);
  }
  bool ready() const { return display_ != nullptr; }

  void enter(Window target, int x, int y) {
    send(target, enter_, {static_cast<long>(window_), 5L << 24, static_cast<long>(uri_list_), 0, 0});
    send(target, position_, {static_cast<long>(window_), 0, (static_cast<long>(x) << 16) | y, CurrentTime,
                             static_cast<long>(copy_)});
  }

  void leave(Window target) { send(target, leave_, {static_cast<long>(window_), 0, 0, 0, 0}); }

  // Drops the files and serves the target's request for them; true once
  // the target said it finished.
  bool drop(Window target, const std::vector<std::string>& paths) {
    payload_.clear();
    for (const std::string& path : paths) payload_ += file_uri(path) + "\r\n";
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    send(target, drop_, {static_cast<long>(window_), 0, CurrentTime, 0, 0});
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
        if (event.type == ClientMessage && event.xclient.message_type == finished_) return true;
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, 50);
    }
    return false;
  }

private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  void send(Window target, Atom type, std::array<long, 5> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display_;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
    XSendEvent(display_, target, False, NoEventMask, &event);
    XFlush(display_);
  }

  void answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    if (request.target == uri_list_) {
      XChangeProperty(display_, request.requestor, request.property, uri_list_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(payload_.data()), static_cast<int>(payload_.size()));
      reply.xselection.property = request.property;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  Atom aware_ = 0, enter_ = 0, position_ = 0, leave_ = 0, drop_ = 0, finished_ = 0, selection_ = 0, copy_ = 0,
       uri_list_ = 0;
  std::string payload_;
};

// A solid picture of a colour no theme uses, to find it on screen.
constexpr Rgb picture_colour{23, 201, 87};

void write_png(const fs::path& path, int width, int height) {
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < width * height; ++i) rgba.insert(rgba.end(), {picture_colour.r, picture_colour.g, picture_colour.b, 255});
  ASSERT_TRUE(stbi_write_png(path.c_str(), width, height, 4, rgba.data(), width * 4));
}

int count_colour(const Picture& picture, Rgb colour, int tolerance, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) {
  if (x1 < 0) x1 = picture.width;
  if (y1 < 0) y1 = picture.height;
  int n = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, picture.height); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, picture.width); ++x) {
      Rgb p = picture.at(x, y);
      if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
          std::abs(p.b - colour.b) <= tolerance)
        ++n;
    }
  return n;
}

// Pixels of a hue: thin anti-aliased text rarely hits a theme colour
// exactly, but keeps its hue.
int count_hue(const Picture& picture, const std::function<bool(Rgb)>& hue, int x0 = 0, int y0 = 0, int x1 = -1,
              int y1 = -1) {
  if (x1 < 0) x1 = picture.width;
  if (y1 < 0) y1 = picture.height;
  int n = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, picture.height); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, picture.width); ++x)
      if (hue(picture.at(x, y))) ++n;
  return n;
}
bool reddish(Rgb p) { return p.r - p.g > 60 && p.r - p.b > 60; }
bool magentaish(Rgb p) { return p.r - p.g > 40 && p.b - p.g > 20; }
bool cyanish(Rgb p) { return p.g - p.r > 60 && p.b - p.r > 60; }

class ViewerWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(x_server().display().empty()) << "Xvfb did not start";
    home_ = dir_.path() / "home";
    files_ = dir_.path() / "files";
    fs::create_directories(home_);
    fs::create_directories(files_);
    fs::create_directories(config_dir());
    auto theme = theme_from_toml(builtin_theme_text(default_theme_name));
    ASSERT_TRUE(theme.has_value());
    theme_ = *theme;
  }
  void TearDown() override {
    stop(pid_);
    // Keep the pictures for a person to look at when asked to.
    if (const char* keep = std::getenv("TOLVANE_TEST_PICTURES"))
      for (const auto& entry : fs::directory_iterator(dir_.path()))
        if (entry.path().extension() == ".png")
          fs::copy_file(entry.path(), fs::path(keep) / entry.path().filename(), fs::copy_options::overwrite_existing);
  }

  fs::path config_dir() const { return dir_.path() / "tolvane" / "config" / "tolvane"; }

  void start(const std::string& config) {
    // The first-start welcome would stand over the tiles.
    testkit::write_file(config_dir() / "config.toml", program_window::with_app_key(config, "onboarded", "true"));
    auto env = program_window::program_env(dir_.path() / "tolvane", shot_, home_);
    env["EDITOR"] = "cat";
    env["VISUAL"] = std::nullopt;
    pid_ = spawn({program_path().string()}, env, log_);
    ASSERT_GT(pid_, 0);
    window_ = program_window::find_window("tolvane", pid_, patience);
    ASSERT_FALSE(window_.empty()) << log_text();
    xdotool({"windowfocus", "--sync", window_});
    ASSERT_TRUE(wait_until([&] { return photograph().width > 0; })) << log_text();
  }

  std::string log_text() const { return testkit::read_file(log_); }
  std::string config_text() const { return testkit::read_file(config_dir() / "config.toml"); }
  Picture photograph() { return program_window::photograph(shot_, patience); }
  Picture keep(const Picture& picture, const std::string& name) {
    fs::copy_file(shot_, dir_.path() / name, fs::copy_options::overwrite_existing);
    return picture;
  }
  Window target() const { return static_cast<Window>(std::stoul(window_)); }

  testkit::TempDir dir_;
  fs::path home_, files_;
  fs::path log_ = dir_.path() / "log.txt";
  fs::path shot_ = dir_.path() / "shot.png";
  Theme theme_;
  pid_t pid_ = -1;
  std::string window_;
};

const char* const markdown_document =
    "# Viewer check\n"
    "Some *italic*, **bold** and `code` with a [link](https://example.com).\n"
    "> a quoted line\n"
    "- first\n"
    "  - nested\n"
    "10. tenth\n"
    "---\n"
    "```sh\n"
    "echo unclosed\n";

TEST_F(ViewerWindowTest, DroppedFilesOpenWhereTheyBelong) {
  start("[app]\ncommand_bar = false\nagents_panel = false\nactivity_panel = false\nmetrics_panel = false\n");
  const fs::path folder = files_ / "proj dir";
  fs::create_directories(folder);
  testkit::write_file(files_ / "notes.MD", markdown_document);
  write_png(files_ / "pic.png", 40, 30);
  write_png(files_ / "whole.png", 40, 30);
  std::string png = testkit::read_file(files_ / "whole.png");
  testkit::write_file(files_ / "cut.png", png.substr(0, png.size() / 2));
  // `cat` shows these; each says where it was read through a folder report,
  // which the session file then keeps as the tab's folder.
  const fs::path readme_mark = files_ / "readme-was-shown";
  const fs::path quoted_mark = files_ / "quoted-was-shown";
  fs::create_directories(readme_mark);
  fs::create_directories(quoted_mark);
  testkit::write_file(files_ / "README", "\x1b]7;file://" + readme_mark.string() + "\x07readme\n");
  testkit::write_file(files_ / "it's a b.txt", "\x1b]7;file://" + quoted_mark.string() + "\x07quoted\n");
  testkit::write_file(files_ / "new\nline.txt", "never typed\n");

  DragSource source(x_server().display());
  ASSERT_TRUE(source.ready());
  source.enter(target(), 300, 300);
  // The hint: the veil darkens the window and a neon frame runs 6 points in.
  Picture hint;
  const Rgb neon = rgb_of(theme_.neon);
  ASSERT_TRUE(wait_until([&] {
    hint = photograph();
    return hint.width > 0 && count_colour(hint, neon, 40, 5, 100, 9, hint.height - 100) > 100;
  })) << log_text();
  keep(hint, "drop-hint.png");

  ASSERT_TRUE(source.drop(target(), {folder.string(), (files_ / "notes.MD").string(), (files_ / "pic.png").string(),
                                     (files_ / "cut.png").string(), (files_ / "README").string(),
                                     (files_ / "it's a b.txt").string(), (files_ / "new\nline.txt").string()}))
      << log_text();

  ASSERT_TRUE(wait_until([&] { return log_text().find("drop :: not opening") != std::string::npos; })) << log_text();
  // The picture's texture is made when its tile first draws, which may be
  // a frame or more after the drop was taken in.
  const std::string uploaded = "viewer: uploaded texture `viewer:pic.png` :: 40×30 (4800 bytes)";
  EXPECT_TRUE(wait_until([&] { return log_text().find(uploaded) != std::string::npos; })) << log_text();
  const std::string log = log_text();
  EXPECT_NE(log.find("drop :: \"" + folder.string() + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("drop :: \"" + files_.string() + "/new\\nline.txt\""), std::string::npos) << log;
  EXPECT_NE(log.find(uploaded), std::string::npos) << log;

  // The shells: one in the folder, and the editor (cat) given each name as
  // one argument, the quoted one too.
  const fs::path session = config_dir() / "session.json";
  EXPECT_TRUE(wait_until([&] {
    std::string text = fs::exists(session) ? testkit::read_file(session) : "";
    return text.find(folder.string()) != std::string::npos && text.find(readme_mark.string()) != std::string::npos &&
           text.find(quoted_mark.string()) != std::string::npos;
  })) << (fs::exists(session) ? testkit::read_file(session) : "no session") << log_text();

  // The picture shows, and the truncated one says why it does not.
  Picture tiles;
  EXPECT_TRUE(wait_until([&] {
    tiles = photograph();
    return count_colour(tiles, picture_colour, 6) > 200 && count_hue(tiles, reddish) > 20;
  }));
  keep(tiles, "drops.png");
}

TEST_F(ViewerWindowTest, MarkdownViewerDrawsItsPieces) {
  start("[app]\ncommand_bar = false\nagents_panel = false\nactivity_panel = false\nmetrics_panel = false\n");
  testkit::write_file(files_ / "notes.md", markdown_document);
  DragSource source(x_server().display());
  ASSERT_TRUE(source.ready());
  source.enter(target(), 200, 200);
  ASSERT_TRUE(source.drop(target(), {(files_ / "notes.md").string()})) << log_text();
  // Fill the deck with the viewer's tile (⌘↵ here: Ctrl+Shift+Enter).
  ASSERT_TRUE(wait_until([&] { return log_text().find("drop :: ") != std::string::npos; }));
  std::this_thread::sleep_for(300ms);
  xdotool({"key", "--window", window_, "ctrl+shift+Return"});
  Picture page;
  EXPECT_TRUE(wait_until([&] {
    page = photograph();
    // The heading in neon; the quote's bar and the code in cyan; the list
    // markers in magenta (the zoomed tile's content starts near 20, 60).
    return count_hue(page, cyanish, 20, 60, 400, 130) > 300 && count_hue(page, cyanish, 20, 150, 45, 190) > 15 &&
           count_hue(page, magentaish, 20, 185, 60, 255) > 20 && count_hue(page, cyanish, 20, 260, 200, 300) > 80;
  })) << log_text();
  keep(page, "markdown.png");
}

TEST_F(ViewerWindowTest, PictureHeaderAndItsFitToggle) {
  start("[app]\ncommand_bar = false\nagents_panel = false\nactivity_panel = false\nmetrics_panel = false\n");
  write_png(files_ / "wide.png", 3000, 400);
  DragSource source(x_server().display());
  ASSERT_TRUE(source.ready());
  source.enter(target(), 200, 200);
  ASSERT_TRUE(source.drop(target(), {(files_ / "wide.png").string()})) << log_text();
  ASSERT_TRUE(wait_until([&] { return log_text().find("viewer: uploaded texture") != std::string::npos; }))
      << log_text();
  xdotool({"key", "--window", window_, "ctrl+shift+Return"});
  // Fitted, the picture is scaled down to the tile's width.
  int fitted = 0;
  Picture page;
  EXPECT_TRUE(wait_until([&] {
    page = photograph();
    fitted = count_colour(page, picture_colour, 2);
    return fitted > 1000 && count_hue(page, cyanish, 0, 0, page.width, 60) > 0;
  })) << log_text();
  keep(page, "viewer-header.png");
  // "1:1" under the path line shows it one pixel per point: wider than the tile.
  xdotool({"mousemove", "--window", window_, "29", "97"});
  photograph();
  xdotool({"click", "1"});
  EXPECT_TRUE(wait_until([&] {
    page = photograph();
    return count_colour(page, picture_colour, 2) > fitted * 2;
  })) << fitted;
  keep(page, "viewer-one-to-one.png");
}

TEST_F(ViewerWindowTest, DockSectionsFoldAndGauges) {
  start("[app]\ncommand_bar = false\nagents_panel = false\n");
  const Rgb panel = rgb_of(theme_.bg_panel);
  Picture shown = photograph();
  ASSERT_GT(shown.width, 0);
  const int w = shown.width;
  // The dock: the panel colour down the right-hand side, 340 wide.
  auto dock_column = [&](const Picture& p, int x) { return count_colour(p, panel, 4, x, 100, x + 1, p.height - 100); };
  EXPECT_GT(dock_column(shown, w - 20), (shown.height - 200) / 2);
  keep(shown, "dock.png");

  xdotool({"key", "--window", window_, "alt+shift+y"});
  EXPECT_TRUE(wait_until([&] { return config_text().find("activity_panel = false") != std::string::npos; }))
      << config_text();
  xdotool({"key", "--window", window_, "alt+shift+u"});
  EXPECT_TRUE(wait_until([&] { return config_text().find("metrics_panel = false") != std::string::npos; }));
  // Both sections off: no dock.
  EXPECT_TRUE(wait_until([&] { return dock_column(photograph(), w - 20) < 20; }));
  xdotool({"key", "--window", window_, "alt+shift+u"});
  EXPECT_TRUE(wait_until([&] { return config_text().find("metrics_panel = true") != std::string::npos; }));
  EXPECT_TRUE(wait_until([&] { return dock_column(photograph(), w - 20) > 100; }));

  // Drag the fold grip on the dock's left edge below 110 points: it folds.
  const int edge = w - 340;
  const int middle = shown.height / 2;
  xdotool({"mousemove", "--window", window_, std::to_string(edge + 1), std::to_string(middle)});
  photograph();  // a frame has seen the pointer over the grip
  xdotool({"mousedown", "1"});
  for (int x = edge + 40; x <= w - 60; x += 40) {
    xdotool({"mousemove", "--window", window_, std::to_string(x), std::to_string(middle)});
    std::this_thread::sleep_for(40ms);
  }
  xdotool({"mousemove", "--window", window_, std::to_string(w - 60), std::to_string(middle)});
  photograph();  // "release to fold" shows
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(wait_until([&] { return config_text().find("dock_collapsed = true") != std::string::npos; }))
      << config_text() << log_text();

  // Folded: a 50-point rail with the three gauges' tracks; resting on the
  // first opens its card, 260 points wide, beside it.
  Picture folded;
  const Rgb deep = rgb_of(theme_.bg_deep);
  EXPECT_TRUE(wait_until([&] {
    folded = photograph();
    return dock_column(folded, w - 60) < 20 && dock_column(folded, w - 25) > 50 &&
           count_colour(folded, deep, 4, w - 50, 40, w - 40, 200) > 40;
  }));
  keep(folded, "dock-folded.png");
  xdotool({"mousemove", "--window", window_, std::to_string(w - 25), "60"});
  Picture card;
  auto changed = [&](const Picture& a, const Picture& b) {
    int n = 0;
    for (int y = 40; y < std::min(400, a.height); ++y)
      for (int x = std::max(w - 340, 0); x < w - 50; ++x)
        if (!(a.at(x, y) == b.at(x, y))) ++n;
    return n;
  };
  EXPECT_TRUE(wait_until([&] {
    xdotool({"mousemove", "--window", window_, std::to_string(w - 24), "62"});
    card = photograph();
    return card.width == folded.width && changed(folded, card) > 2000;
  }));
  keep(card, "dock-card.png");
}

}  // namespace
}  // namespace tolvane
