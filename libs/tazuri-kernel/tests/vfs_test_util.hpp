// A machine disk in memory with a Vfs opened over it, for the file-system
// tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <tazuri_kernel/vfs.hpp>

#include "memory_kv.hpp"

namespace kernel_test {

inline tazuri_kernel::Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(const tazuri_kernel::Bytes& b) { return {b.begin(), b.end()}; }

struct Disk {
  std::shared_ptr<MemoryKv> kv = std::make_shared<MemoryKv>();
  std::shared_ptr<tazuri_kernel::Vfs> vfs;

  explicit Disk(std::vector<std::string> bin = {}) {
    auto opened = tazuri_kernel::vfs_open(kv, std::move(bin), 1000);
    EXPECT_TRUE(opened.has_value());
    vfs = opened->vfs;
    kv->calls.clear();
  }
  tazuri_kernel::Vfs& v() { return *vfs; }
};

}  // namespace kernel_test
