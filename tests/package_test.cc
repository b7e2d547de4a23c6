// The programs of the Debian package, unpacked from it, on the real queue "zenq_control".
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "queue_fixture.h"

namespace {

// Each test unpacks the package into a fresh folder under /tmp, without installing it, and runs
// the programs from there. One test passes a value from the unpacked sender to the unpacked
// listener. The other reads each program's dynamic section to see which shared libraries it asks
// for.
class unpacked_package : public sender_process {
 protected:
  void SetUp() override {
    sender_process::SetUp();
    char name[] = "/tmp/control-sender-package-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    ASSERT_EQ(run_to_end({"/usr/bin/dpkg-deb", "-x", CONTROL_SENDER_DEB, root_.string()}), 0);
  }
  void TearDown() override {
    sender_process::TearDown();
    // GoogleTest calls this even after a failed SetUp; root_ is still empty if mkdtemp failed.
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::string program(const char* name) const { return (root_ / "usr/bin" / name).string(); }

 private:
  std::filesystem::path root_;
};

TEST_F(unpacked_package, sender_delivers_a_value_to_the_listener) {
  auto listener = start_listener({"--count", "1"}, program("control_listen"));
  child_process sender({program("control_sender"), "0.5"});
  EXPECT_EQ(sender.wait(), 0);
  EXPECT_EQ(sender.remaining_output() + sender.error_output(), "");
  // 0.5f is 0x3f000000, so its little-endian bytes end in 3f, after four zero bytes of code.
  EXPECT_EQ(listener->read_line(),
            "length 8 priority 0 code 0 value 0.5 bytes 00 00 00 00 00 00 00 3f");
  EXPECT_EQ(listener->wait(), 0);
}

TEST_F(unpacked_package, programs_link_the_system_c_library_alone) {
  for (const char* name : {"control_sender", "control_listen"}) {
    child_process reader({"/usr/bin/readelf", "--dynamic", program(name)});
    ASSERT_EQ(reader.wait(), 0) << name;
    const std::string dynamic = reader.remaining_output();
    // Finding libc also proves that readelf listed something, so the two absences below cannot
    // pass on empty output.
    EXPECT_NE(dynamic.find("[libc.so.6]"), std::string::npos) << name << "\n" << dynamic;
    EXPECT_EQ(dynamic.find("libstdc++"), std::string::npos) << name << "\n" << dynamic;
    EXPECT_EQ(dynamic.find("libgcc_s"), std::string::npos) << name << "\n" << dynamic;
  }
}

}  // namespace
