// The boot note: how a machine last started, kept with the machine and
// read back at its next start.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tazuri_kernel {

enum class BootKind : std::uint8_t { Boot = 0, First = 1, Reboot = 2, Trap = 3 };

struct BootNote {
  BootKind kind = BootKind::First;
  std::uint32_t count = 1;  // 1 to 10,000
  bool lost = false;
  bool operator==(const BootNote&) const = default;
};

std::string write_boot_note(BootKind kind, std::uint32_t count, bool lost);
// Nothing when the bytes are not a readable note (a "boot" note included).
std::optional<BootNote> read_boot_note(std::span<const std::uint8_t> bytes);

}  // namespace tazuri_kernel
