// The code generator of the engine's native tier is a large library that
// runs in a helper process, started only when a guest grows hot, and the
// program itself never maps it. A terminal that sits idle, even with a vesk
// drawing in a tile, must not start that helper: it would add its pages to
// every idle terminal for nothing.
#include <gtest/gtest.h>
#include "app/tests/program_window.hpp"
#include "testkit/testkit.hpp"

#include <fstream>
#include <string>

namespace tolvane {
namespace {

class IdleMemoryWindowTest : public program_window::ProgramWindowTest {
protected:
  // The mapped files of the program whose names hold `part`.
  std::vector<std::string> mapped(std::string_view part) const {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    std::vector<std::string> found;
    for (std::string line; std::getline(maps, line);)
      if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
  }
};

TEST_F(IdleMemoryWindowTest, AnIdleTerminalWithAVeskCarriesNoCodeGenerator) {
  write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n");
  start({{"TOLVANE_LOG", "info,tolvane::app::vesks=debug"}, {"TZ", "UTC"}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return logged("vesks :: 17 vesk(s) in"); })) << log_text();
  move_pointer(100, 300);
  open_included_vesk("countdown");
  ASSERT_FALSE(HasFatalFailure());
  // A few frames of the clock, drawn by its guest code.
  for (int i = 0; i < 3; ++i) (void)photograph();
  // The graphics driver may bring a code generator of its own (a software
  // renderer under a virtual display does); the engine's is version 19.
  EXPECT_EQ(mapped("libLLVM.so.19"), std::vector<std::string>{});
  EXPECT_EQ(testkit::children_named(pid_, "tolvane-jit"), 0u);
}

}  // namespace
}  // namespace tolvane
