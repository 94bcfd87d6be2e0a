// The file services on drives that are FAT media (internal to src/platform):
// image:PATH (one image file or a block device) and images:DIR (a pile of
// image files DIR/disk001.img, disk002.img, ...). Names, attributes, dates
// and free space are those the medium's own FAT and directories hold.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/fat_volume.h"
#include "platform/host.h"
#include "platform/host_errors.h"

namespace tova::fatfs {

class FatFileSystem final : public FileSystem {
public:
    // Serves the image and images drives of `config`; every other drive is
    // no drive to it.
    explicit FatFileSystem(const DriveConfig& config);
    ~FatFileSystem() override;

    DosHandle create(std::string_view path, OpenMode mode, CreateMode how) override;
    DosHandle open(std::string_view path, OpenMode mode, bool text) override;
    std::int32_t read(DosHandle handle, std::span<std::uint8_t> buffer) override;
    std::int32_t write(DosHandle handle, std::span<const std::uint8_t> buffer) override;
    std::int32_t seek(DosHandle handle, std::int32_t offset, Whence whence) override;
    int close(DosHandle handle) override;
    int remove(std::string_view path) override;
    int rename(std::string_view from, std::string_view to) override;
    int replace(std::string_view from, std::string_view to) override;
    int makeDirectory(std::string_view path) override;
    int setFileDateTime(DosHandle handle, std::uint16_t date, std::uint16_t time) override;
    int setFileAttributes(std::string_view path, std::uint8_t attributes) override;
    int setHandleAttributes(DosHandle handle, std::uint8_t attributes) override;
    int fileIdentity(std::string_view path, FileIdentity& identity) override;
    int mediaFiles(int drive, Media which, std::vector<MediumFile>& files) override;
    int findFirst(std::string_view pattern, std::uint8_t mask, FindData& entry) override;
    int findNext(FindData& entry) override;
    int currentDrive() override { return currentDrive_; }
    int currentDirectory(int drive, std::string& directory) override;
    void diskChanged(int drive) override;
    void firstDisksIn() override;
    bool namedImagePile(int drive) override;
    std::string lastError() override { return lastError_; }

    // The device of every medium, as it is opened or made, is handed to
    // `wrap`, and the volume reads and writes through what comes back: the
    // tests' way to put a failing or write-protected device under a drive
    // (the run itself never sets one).
    using DeviceWrapper = std::function<std::unique_ptr<fat::BlockDevice>(std::unique_ptr<fat::BlockDevice>)>;
    void wrapDevices(DeviceWrapper wrap) { wrap_ = std::move(wrap); }

    // Whether the host file `device`/`inode` is an image this run has made
    // or opened a file on for writing.
    bool isWriting(dev_t device, ino_t inode) const;
    // Told the host path of every image file this backend makes.
    void onImageMade(std::function<void(const std::string&)> told) { imageMade_ = std::move(told); }

private:
    struct Disk;

    // One file that handles have open: its entry as this run keeps it.
    struct Node {
        fat::DirId dir = 0;
        std::uint32_t index = 0;
        fat::Entry entry;
        fat::Chain chain;
        int handles = 0;
        int writers = 0;
        bool removed = false;       // deleted while open: its clusters go at the last close
        std::uint64_t version = 0;  // changes when its chain is cut
    };

    // A mounted medium; handles keep it while they are open.
    struct Disk {
        fat::Volume volume;
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
        bool retired = false;  // another medium took its place under open handles
        bool written = false;  // this run made it or opened a file on it for writing
        std::map<std::pair<fat::DirId, std::uint32_t>, std::weak_ptr<Node>> open;
        explicit Disk(std::unique_ptr<fat::BlockDevice> d) : volume(std::move(d)) {}
    };

    struct OpenFile {
        std::shared_ptr<Disk> disk;
        std::shared_ptr<Node> node;
        int drive = -1;
        OpenMode mode = OpenMode::read;
        bool text = false;
        bool textEnded = false;
        bool written = false;
        bool created = false;  // by create(): a date set on it is its creation date too
        std::uint32_t position = 0;
        fat::Cursor cursor;
        std::uint64_t version = 0;
        std::optional<std::pair<std::uint16_t, std::uint16_t>> stamp;  // date, time
        std::optional<std::uint8_t> attributes;                        // given at the close
    };

    struct Drive {
        DriveMapping mapping;
        const fat::Format* format = nullptr;  // of the media it makes
        int medium = 1;
        std::shared_ptr<Disk> disk;
        bool stale = true;  // the medium must be looked at again
        // The image files of an images: pile that carry names of their own,
        // in the order of their names; empty for a pile of diskNNN.img.
        std::vector<std::string> named;
        // The host file of the medium in the drive; empty past the last
        // image of a pile of named images (an empty disk).
        std::string path() const;
    };

    // Where a DOS path leads on a medium.
    struct Where {
        int drive = -1;
        std::shared_ptr<Disk> disk;  // none: an empty medium (no image yet)
        fat::DirId dir = fat::rootDir;
        std::string name;  // the last component; empty for the root
        std::string dosPath;  // for messages: X:\DIR\NAME
    };

    struct Search {
        std::vector<FindData> entries;
    };

    // The failure of a service, its words kept for lastError(): an ordinary
    // one, a disk error raised on `drive`, or what a status that is not ok
    // stands for.
    Failed fail(const char* message);
    Failed diskError(int drive, std::uint16_t code, std::string message);
    Failed failure(int drive, fat::Status status, Disk* disk, bool writing);
    void warn(const std::string& dosPath, PassedOver why);

    Drive* driveFor(int drive);
    // Looks at the images of a pile's folder again (they may have come since).
    void scanPile(Drive& d);
    // An ordinary failure for a change to a pile of named images.
    int refuseNamedPile(int drive);
    int parseDrive(std::string_view& path);
    // The medium in the drive, mounted; with `forWrite` a missing image is
    // made first. `disk` stays empty for an image not made yet.
    int mount(int drive, bool forWrite, std::shared_ptr<Disk>& disk);
    int makeImage(Drive& d, int drive, const std::string& path);
    // Whether a medium this run has mounted is the block device `device`.
    bool heldHere(dev_t device);
    int resolve(std::string_view path, bool forWrite, Where& out);
    // 1 when the final component is there (index and entry set), 0 when it is not.
    int lookup(const Where& w, std::uint32_t& index, fat::Entry& entry);
    // The entry that `path` names, which must be there; `atRoot` (if given)
    // is the failure for a path that names the root itself.
    int findExisting(std::string_view path, const char* atRoot, Where& w, std::uint32_t& index, fat::Entry& e);
    std::shared_ptr<Node> nodeFor(Disk& disk, fat::DirId dir, std::uint32_t index) const;
    // The entry `found` (open as `node`, or not open) under the new name `name`.
    static fat::Entry movedEntry(const Node* node, const fat::Entry& found, const fat::ShortName& name);
    // The open file `node` is now the entry `entry` at `index` of `dir`.
    static void moveNode(Disk& disk, const std::shared_ptr<Node>& node, fat::DirId dir, std::uint32_t index,
                         const fat::Entry& entry);
    int openHandle(int drive, std::shared_ptr<Disk> disk, std::shared_ptr<Node> node, OpenMode mode,
                   bool text);
    OpenFile* handleFor(DosHandle handle);
    // A handle's disk looked at again after a change, and its place in the
    // chain found again if the file was changed through another handle.
    int ready(DosHandle handle, OpenFile*& f);
    // The entry of an open file written back (size, first cluster, attributes, date).
    int storeEntry(OpenFile& f);
    // What a change wrote is on the medium before the program can ask for
    // another disk: a raw drive's disk is taken out at the next prompt.
    int settle(int drive, Disk& disk);
    // The clock as a directory entry keeps it: date, time of the even second,
    // and the hundredths a creation time adds for an odd one.
    struct Stamp {
        std::uint16_t date = 0, time = 0;
        std::uint8_t hundredths = 0;
    };
    Stamp now() const;

    std::array<std::optional<Drive>, 26> drives_;
    int currentDrive_ = 2;
    std::vector<std::weak_ptr<Disk>> disks_;
    std::vector<std::optional<OpenFile>> handles_;
    std::set<std::string> warned_;
    std::string lastError_;
    DeviceWrapper wrap_;
    std::function<void(const std::string&)> imageMade_;
};

// Every image and images drive of `config`.
bool hasFatDrives(const DriveConfig& config);

// The disks of the pile in `folder` as an images drive takes them: the
// number of its last diskNNN.img, or the number of images that carry names
// of their own; 0 when it holds no image.
int pileMedia(const std::string& folder);

}  // namespace tova::fatfs
