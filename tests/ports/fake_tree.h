// fake_tree.h: a machine's serial devices in a scratch folder, for the listing's tests: a
// source that returns a fixed list (fake_port_source.h), device files under dev/, a by-id
// folder of real relative symlinks as udev makes them, and a sysfs tree with latency timers.
// Header only.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ports/ports.h"
#include "tests/ports/ports_printers.h"
#include "tests/support/fake_port_source.h"
#include "tests/support/scratch_dir.h"

namespace portstest {

class FakeTree {
  public:
    FakeTree() {
        std::filesystem::create_directories(dir_.path() + "/dev/serial/by-id");
        std::filesystem::create_directories(dir_.path() + "/sys/class/tty");
    }

    // A device file dev/<name>; returns its path.
    std::string Device(const std::string& name) {
        const std::string path = dir_.path() + "/dev/" + name;
        std::ofstream(path).flush();
        return path;
    }
    // dev/serial/by-id/<link> -> ../../<target>, relative as udev writes it; returns its path.
    std::string ById(const std::string& link, const std::string& target) {
        const std::string path = by_id_dir() + "/" + link;
        std::filesystem::create_symlink("../../" + target, path);
        return path;
    }
    // sys/class/tty/<tty>/device/latency_timer holding `text`.
    void Latency(const std::string& tty, const std::string& text) {
        const std::string folder = dir_.path() + "/sys/class/tty/" + tty + "/device";
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/latency_timer") << text;
    }

    std::string by_id_dir() const { return dir_.path() + "/dev/serial/by-id"; }
    orvel::ports::DiscoveryOptions Options(bool check_access = false) const {
        orvel::ports::DiscoveryOptions o;
        o.by_id_dir = by_id_dir();
        o.sysfs_root = dir_.path() + "/sys";
        o.check_access = check_access;
        return o;
    }
    const std::string& root() const { return dir_.path(); }

  private:
    testing_support::ScratchDir dir_;
};

}  // namespace portstest
