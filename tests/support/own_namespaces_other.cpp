// Mounts and loop devices where the system has neither Linux's namespaces
// nor its loop devices (test_support.h): a test runs where it is, and one
// that needs a loop device or an exFAT drive skips, saying why.
#include "support/test_support.h"

OwnNamespaces runInOwnNamespaces() { return {}; }

std::string loopAttach() { return "false"; }

LoopDevice::LoopDevice(const std::filesystem::path&) { why = "no loop devices on this system"; }
LoopDevice::~LoopDevice() = default;

ExfatDrive::ExfatDrive(const std::filesystem::path& at) : folder(at) { why = "no loop devices on this system"; }
ExfatDrive::~ExfatDrive() = default;
