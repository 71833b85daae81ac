#pragma once
// A small fake of the system's disk facts in a temporary folder: a mount
// table (proc/self/mountinfo), sysfs block devices with the kernel's links
// (sys/class/block, sys/dev/block, sys/devices) and udev database entries
// (run/udev/data). The disk layer reads it through its roots.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace test_support {

class FakeDiskTree {
 public:
  explicit FakeDiskTree(std::filesystem::path root);

  std::filesystem::path proc() const { return root_ / "proc"; }
  std::filesystem::path sys() const { return root_ / "sys"; }
  std::filesystem::path udev() const { return root_ / "run" / "udev"; }

  struct Block {
    std::string name;                          // "nvme0n1", "sda1", "dm-0"
    std::string dev;                           // "259:0"
    std::string parent;                        // device folder below sys/devices ("pci0000:00/.../nvme/nvme0")
    std::map<std::string, std::string> attrs;  // files below the device's folder ("queue/rotational" -> "0")
    std::map<std::string, std::string> udev;   // E: properties
    std::vector<std::string> slaves;           // names of the devices below a dm/md device
  };
  // Adds the device folder, its links and its udev entry. A partition's
  // parent is its disk's folder (`folder_of(disk)`), and it gets a
  // "partition" file.
  void add_block(const Block& block);
  std::string folder_of(const std::string& name) const;  // the device's folder below sys/devices

  // Appends one mountinfo line.
  void add_mount(const std::string& dev, const std::string& mount_point, const std::string& fstype,
                 const std::string& source);

  // Nine volumes of a sample machine, mounted below `base` (the device
  // numbers of the unnamed ones are far from any real one):
  //   base/media/nvme  ext4 on nvme0n1p2, label Music, NVMe SSD
  //   base/srv/sata    xfs on sda1, label "Media Drive", SATA SSD
  //   base/media/usb   exfat on sdb1, label BACKUP, USB disk (rotating, removable)
  //   base/home/crypt  ext4 on dm-0 ("luks-7f3a", on nvme1n1p3), label home
  //   base/mnt/pool    btrfs on sdc2 (unnamed device number), label pool, SATA disk
  //   base/mnt/nas     nfs4 "nas:/export/music"
  //   base/mnt/smb     cifs "//nas/share"
  //   base/mnt/ssh     fuse.sshfs "user@host:/music"
  //   base/mnt/ram     tmpfs "tmpfs"
  void add_sample_volumes(const std::string& base);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::string> folders_;
  int next_mount_id_ = 20;
};

}  // namespace test_support
