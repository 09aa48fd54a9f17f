// kromet-check on real files: one line per issue, the written form with
// --write, and the exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Runs the built kromet-check binary through a shell and compares its printed text and exit status
// exactly. `write_temp` puts a document on disk and returns its path, `run` hands the arguments to
// the tool, and each test removes the files it wrote. A status of -1 means the tool could not be
// started or did not exit normally, so it matches none of the expected 0, 1 and 2.
struct ToolRun {
  int status = -1;
  std::string out;
};

ToolRun run(const std::string& args) {
  ToolRun r;
  FILE* p = popen((std::string(KROMET_CHECK_PATH) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The output is read to its end before this wait; a tool still writing to a closed pipe would be
  // ended by a signal and give -1.
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string write_temp(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() / ("kromet_check_" + std::to_string(getpid()) + "_" + name);
  // The temporary stream closes at the end of this statement, so the text is written before the
  // tool opens the path.
  std::ofstream(path) << text;
  return path.string();
}

TEST(KrometCheck, PrintsIssuesAndTheWrittenForm) {
  const std::string path = write_temp("a.kroml", "kromet 1\nsize 2x1\nsprite a 2x1\nkQ\nanim i\nstep a\nstep a\n");
  const ToolRun r = run(path + " --write");
  EXPECT_EQ(r.status, 0);  // read leniently: the unknown key is a repaired warning
  // Issues come first, then the document with the repaired row `k.` and the defaults `palette
  // aurora` and `loop` spelled out.
  EXPECT_EQ(r.out,
            "E105 4:2 warning unknown color key `Q` at column 2\n"
            "  fix: `Q` is not in the `aurora` palette. Valid keys: kKwWrRoOyYgGcCbBmMnNsSpPjJlLaAvV (and `.` for "
            "transparent). Remember: lowercase is the shade, uppercase is the bright version of the same color.\n"
            "A407 5:1 advice every frame of anim `i` is identical — it will look frozen\n"
            "  fix: make the frames differ: give a step a transform like `[dim]` or `@0,-1`, use a second drawing, or "
            "replace the steps with a `tween <sprite> bob` line\n"
            "kromet 1\nsize 2x1\npalette aurora\n\nsprite a 2x1\nk.\n\nanim i loop\nstep a\nstep a\n");
  std::filesystem::remove(path);
}

TEST(KrometCheck, ExitStatus) {
  const std::string bad = write_temp("b.kroml", "kromet 2\nsize 2x1\n");
  // Format 2 stays an error even in a lenient reading, hence 1; an unreadable path or no argument
  // gives 2.
  EXPECT_EQ(run(bad).status, 1);
  std::filesystem::remove(bad);
  EXPECT_EQ(run("/nonexistent/kromet/file").status, 2);
  EXPECT_EQ(run("").status, 2);
}

}  // namespace
