// The bodies of the drawing and text imports of module `host`: guest
// numbers in, the instance's canvas changed, nothing reported back except
// `measure_text`'s width. The import bridge has already charged fuel and
// tested the CANVAS capability.
#pragma once

#include <expected>
#include <span>
#include <string>

namespace vesk {

struct HostState;

namespace canvas_imports {

using Answer = std::expected<double, std::string>;

Answer clear(HostState& host, std::span<const double> args);
Answer set_fill(HostState& host, std::span<const double> args);
Answer set_stroke(HostState& host, std::span<const double> args);
Answer set_line_width(HostState& host, std::span<const double> args);
Answer set_font(HostState& host, std::span<const double> args);
Answer fill_rect(HostState& host, std::span<const double> args);
Answer stroke_rect(HostState& host, std::span<const double> args);
Answer fill_circle(HostState& host, std::span<const double> args);
Answer stroke_circle(HostState& host, std::span<const double> args);
Answer begin_path(HostState& host, std::span<const double> args);
Answer move_to(HostState& host, std::span<const double> args);
Answer line_to(HostState& host, std::span<const double> args);
Answer close_path(HostState& host, std::span<const double> args);
Answer stroke(HostState& host, std::span<const double> args);
Answer fill(HostState& host, std::span<const double> args);
Answer fill_text(HostState& host, std::span<const double> args);
Answer measure_text(HostState& host, std::span<const double> args);

}  // namespace canvas_imports
}  // namespace vesk
