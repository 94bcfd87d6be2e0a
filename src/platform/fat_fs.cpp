// Drives that are FAT media: image files and raw floppy devices, mounted,
// read and written in place.
#include "platform/text_mode.h"
#include "platform/fat_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/host_errors.h"
#include "platform/host_fs.h"
#include "platform/names.h"

namespace tova::fatfs {

namespace {

constexpr DosHandle firstHandle = 5;  // 0 to 4 are DOS's own
// With slots 0 to 32761 the highest handle is 32766.
constexpr std::size_t maxHandles = 0x7FFF - firstHandle;
// 2^31 - 1, so that positions and counts fit the signed 32-bit results of read(), write() and
// seek().
constexpr std::int64_t maxFileSize = 0x7FFFFFFF;

// The image file or device, read and written at positions.
class FileDevice final : public fat::BlockDevice {
public:
    // `removable`: a raw drive, whose disk the user takes out at the next
    // prompt, so what was written must be on it by then.
    FileDevice(int fd, bool writable, bool removable = false)
        : fd_(fd), writable_(writable), removable_(removable) {}
    // The object owns the descriptor from its construction on, so code that has made a FileDevice
    // must not close `fd` itself.
    ~FileDevice() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    FileDevice(const FileDevice&) = delete;
    FileDevice& operator=(const FileDevice&) = delete;

    // Returns 0 or an errno value. pread may give fewer bytes than asked for, so the loop goes on
    // from `done` until the span is full. It does not move the descriptor's file position, so
    // calls do not depend on their order.
    int readAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) {
                // Past the end of a cut or sparse image: zeros.
                std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end(), 0);
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return 0;
    }
    // Returns 0 only when all the bytes were taken. After an error the first `done` bytes are in
    // the file already, so the range may hold a mix of old and new.
    int writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            // A write that takes nothing and reports no error would keep the loop going for ever,
            // so it counts as an I/O error.
            if (n == 0) return EIO;
            done += static_cast<std::size_t>(n);
        }
        return 0;
    }
    bool writable() const override { return writable_; }
    int sync() override {
        if (!removable_) return 0;  // an image file stays where it is
        int r;
        // A signal may cut fsync short as well; only other errors are handed on.
        do r = ::fsync(fd_);
        while (r != 0 && errno == EINTR);
        return r == 0 ? 0 : errno;
    }

private:
    int fd_;
    bool writable_;
    bool removable_;
};

// An error of the image or device a medium is kept in: always a disk error.
std::uint16_t codeFor(int error, bool writing) {
    // Errors for which dosErrorOf() has no code become a general failure, so a code comes out in
    // every case.
    return dosErrorOf(error, ErrorPlace::medium, writing).value_or(dosError::generalFailure);
}

// mount() uses this to tell a drive that is not there from an image that has yet to be made.
bool isDevicePath(const std::string& path) { return path.compare(0, 5, "/dev/") == 0; }

// Tries again when a signal interrupts the open. On failure the caller finds the reason in errno.
int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// mkdir -p of the directory that holds `path`.
int makeParents(const std::string& path) {
    // Starts at 1 to pass over the leading slash, then makes each prefix that ends before a slash:
    // for "/a/b/disk001.img" these are "/a" and "/a/b". The last component is left to the caller.
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        std::string part = path.substr(0, i);
        // EEXIST is the usual answer for the upper directories. If the name is a plain file, the
        // next mkdir or the open of the image fails instead.
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

// An entry's dates as other FAT writers keep them: the access date is the
// day of the last write, and the creation date and time are those of the
// write that made the file (emulators such as DOSBox show them in DIR).
void stampWritten(fat::Entry& e, std::uint16_t date, std::uint16_t time) {
    e.date = date;
    e.time = time;
    e.accessDate = date;
}
void stampCreated(fat::Entry& e, std::uint16_t date, std::uint16_t time, std::uint8_t hundredths) {
    e.createDate = date;
    e.createTime = time;
    e.createTenths = hundredths;
}

// Written out for ASCII, so that the locale has no say in how names compare.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A floppy image by its name, as imaging tools name them.
bool isImageName(std::string_view name) {
    std::size_t dot = name.rfind('.');
    // There must be a name before the dot and just three characters after it. "a.img" has 5 - 1 =
    // 4 and passes; ".img" and "a.imgx" do not.
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot != 4) return false;
    std::string ext;
    for (char c : name.substr(dot + 1)) ext += lowerAscii(c);
    return ext == "img" || ext == "ima" || ext == "dsk" || ext == "vfd";
}

// A disk of a pile as this program names it: disk001.img, disk002.img, ...
bool isPileName(std::string_view name) {
    // Eleven characters are "disk", three digits and ".img". Seventeen leave nine digits, and the
    // largest such number, 999999999, still fits an int.
    if (name.size() < 11 || name.size() > 17 || name.substr(0, 4) != "disk" ||
        name.substr(name.size() - 4) != ".img")
        return false;
    int medium = 0;
    for (char c : name.substr(4, name.size() - 8)) {
        if (!isDigit(c)) return false;
        medium = medium * 10 + (c - '0');
    }
    char own[24];
    // Printing the number again lets only the spelling of Drive::path() through: "disk0001.img"
    // gives medium 1, which prints as "disk001.img", so that name is refused.
    std::snprintf(own, sizeof own, "disk%03d.img", medium);
    return medium >= 1 && name == own;
}

// backup-2.img before backup-10.img: runs of digits compare as numbers and
// the rest without regard to case; names alike so compare as bytes.
bool namedBefore(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
            while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
            while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
            // With the leading zeros gone, the longer run is the larger number, and runs of one
            // length compare as text. 2 comes before 10 because one digit is fewer than two.
            // Nothing is converted, so a run of any length cannot overflow.
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = ie;
            j = je;
            continue;
        }
        const auto x = static_cast<unsigned char>(lowerAscii(a[i]));
        const auto y = static_cast<unsigned char>(lowerAscii(b[j]));
        if (x != y) return x < y;
        ++i;
        ++j;
    }
    // One name has ended and the other goes on: the one with less left comes first, so "disk" goes
    // before "disk1".
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    // Reached by names that differ only in case or leading zeros, such as "a01" and "A1". The byte
    // order gives these a fixed place too, so the sorted pile does not depend on the order the
    // host lists it in.
    return a < b;
}

// Tells mount() whether the medium it finds under a known device or file is the one it had before.
// The serial number tells most disks apart, and the sizes and offsets catch a disk of another
// format that carries the same one.
bool sameLayout(const fat::Layout& a, const fat::Layout& b) {
    return a.serial == b.serial && a.totalSectors == b.totalSectors && a.media == b.media &&
           a.clusterCount == b.clusterCount && a.clusterBytes == b.clusterBytes &&
           a.fatOffset == b.fatOffset && a.rootOffset == b.rootOffset && a.dataOffset == b.dataOffset;
}

}  // namespace

bool hasFatDrives(const DriveConfig& config) {
    for (const auto& m : config.drives)
        if (m && (m->kind == DriveKind::image || m->kind == DriveKind::images)) return true;
    return false;
}

// The host path of the medium now in the drive, worked out from `medium`, which counts from 1. An
// empty result means that a named pile has no such image: with two images, medium 3 gives index 2,
// which is past the end.
std::string FatFileSystem::Drive::path() const {
    if (mapping.kind == DriveKind::image) return mapping.path;
    // A pile kept in the root directory must not get a double slash.
    const std::string folder = mapping.path + (mapping.path == "/" ? "" : "/");
    if (!named.empty()) {
        const auto index = static_cast<std::size_t>(medium - 1);
        return index < named.size() ? folder + named[index] : std::string();
    }
    char name[24];
    // Three digits are the least, not the most: medium 1000 gives disk1000.img, which isPileName()
    // takes as well.
    std::snprintf(name, sizeof name, "disk%03d.img", medium);
    return folder + name;
}

// The floppy images in `folder` (regular files with an image's name), and
// whether every one of them is named as this program names a pile's disks.
std::vector<std::string> imagesIn(const std::string& folder, bool& ownNames) {
    std::vector<std::string> images;
    ownNames = true;
    hostfs::DirStream dir(folder);
    if (!dir.isOpen()) return images;  // no pile yet: its disks are made as diskNNN.img
    while (const char* entry = dir.next()) {
        std::string_view name = entry;
        if (!isImageName(name)) continue;
        struct stat st;
        // stat() follows links, so a link to a regular file counts as an image. A name that cannot
        // be looked up is left out.
        if (::stat(hostfs::join(folder, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!isPileName(name)) ownNames = false;
        images.emplace_back(name);
    }
    return images;
}

// Leaves `named` empty for a pile in this program's own naming, whose paths path() works out by
// number. As soon as one image has another name, `named` holds all of them in sorted order, and
// that order decides which image is which medium.
void FatFileSystem::scanPile(Drive& d) {
    d.named.clear();
    if (d.mapping.kind != DriveKind::images) return;
    bool ownNames = true;
    std::vector<std::string> images = imagesIn(d.mapping.path, ownNames);
    // A missing or empty folder counts as own naming too, so that a new pile can be started there.
    if (ownNames) return;
    std::sort(images.begin(), images.end(), namedBefore);
    d.named = std::move(images);
}

// Goes by what the last scanPile() found and does not look at the folder itself, so it is called
// within mount() or after it. Returns 0 when the pile has no names of its own.
int FatFileSystem::refuseNamedPile(int drive) {
    const Drive* d = driveFor(drive);
    if (d && !d->named.empty())
        return fail("the images of this pile have names of their own (not diskNNN.img), so it is only read");
    return 0;
}

int pileMedia(const std::string& folder) {
    bool ownNames = true;
    const std::vector<std::string> images = imagesIn(folder, ownNames);
    if (!ownNames) return static_cast<int>(images.size());
    int last = 0;
    for (const std::string& name : images) {
        int medium = 0;
        // Cuts off "disk" and ".img"; isPileName() has made sure that only digits lie between
        // them.
        for (char c : std::string_view(name).substr(4, name.size() - 8)) medium = medium * 10 + (c - '0');
        last = std::max(last, medium);
    }
    return last;
}

// Scans the folder at each call, so the answer is that of the moment, and `named` is brought up to
// date with it.
bool FatFileSystem::namedImagePile(int drive) {
    Drive* d = driveFor(drive);
    if (!d || d->mapping.kind != DriveKind::images) return false;
    scanPile(*d);
    return !d->named.empty();
}

FatFileSystem::FatFileSystem(const DriveConfig& config) : currentDrive_(config.currentDrive) {
    for (std::size_t i = 0; i < drives_.size(); ++i) {
        const auto& m = config.drives[i];
        if (!m || (m->kind != DriveKind::image && m->kind != DriveKind::images)) continue;
        Drive d;
        d.mapping = *m;
        // The format is looked up by its free bytes, the figure that parseDriveValue() put into
        // the capacity. A capacity that fits no format falls back to fd1440, so that makeImage()
        // has a format to work with.
        if (m->capacity) d.format = fat::formatWithFreeBytes(m->capacity->bytes);
        if (!d.format) d.format = fat::formatNamed("fd1440");
        drives_[i] = std::move(d);
    }
}

FatFileSystem::~FatFileSystem() = default;

// Looks among the media this run has made or opened a file on for writing. Raw devices are kept
// under inode 0 and so never match. An entry of disks_ whose Disk is gone gives null from lock()
// and is passed over.
bool FatFileSystem::isWriting(dev_t device, ino_t inode) const {
    if (inode == 0) return false;
    for (const auto& w : disks_)
        if (auto disk = w.lock(); disk && disk->written && disk->device == device && disk->inode == inode)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Errors

Failed FatFileSystem::fail(const char* message) {
    // The Failed returned here turns into the failing result of whatever the caller returns, so
    // `return fail(...)` serves methods that give an int and those that give a handle.
    lastError_ = message;
    return {};
}

Failed FatFileSystem::diskError(int drive, std::uint16_t code, std::string message) {
    lastError_ = std::move(message);
    // A dialogue follows, and the user may change the medium.
    if (Drive* d = driveFor(drive)) d->stale = true;
    // Comes after the message and the stale flag are set, so that both are in place whatever the
    // dialogue leads to.
    raiseDiskError(drive, code);
    return {};
}

// Sorts a volume's status into two groups. What lies with the request, such as a missing file or a
// full disk, only sets the message. Trouble with the medium goes through diskError(), which also
// marks the drive stale and raises the DOS error.
Failed FatFileSystem::failure(int drive, fat::Status status, Disk* disk, bool writing) {
    using fat::Status;
    switch (status) {
    case Status::ok: break;  // never given
    case Status::notFound: return fail("file not found");
    case Status::exists: return fail("the name exists already");
    case Status::denied: return fail("access denied");
    case Status::badName: return fail("not a DOS file name (8.3)");
    case Status::full: return fail("the disk is full");
    case Status::rootFull: return fail("the root directory is full");
    case Status::damaged:
        return diskError(drive, dosError::generalFailure, "the file system on the disk is damaged");
    case Status::writeProtect:
        return diskError(drive, dosError::writeProtect, "the disk cannot be written");
    case Status::readFault:
    case Status::writeFault: {
        // The volume keeps the errno of its device; where the caller has no disk to ask, EIO is
        // used.
        int e = disk ? disk->volume.hostError() : EIO;
        return diskError(drive, codeFor(e, status == Status::writeFault || writing), std::strerror(e));
    }
    }
    return {};
}

void FatFileSystem::warn(const std::string& dosPath, PassedOver why) {
    // insert() tells whether the path is new to the set, so a file is reported once, however many
    // searches pass over it.
    if (!warned_.insert(dosPath).second) return;
    reportPassedOver(dosPath, false, why);
}

FatFileSystem::Stamp FatFileSystem::now() const {
    LocalTime t;
    if (Clock* c = platform().clock) {
        t = c->now();
    } else {
        std::time_t s = std::time(nullptr);
        std::tm tm{};
        if (::localtime_r(&s, &tm)) {
            t.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
            t.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
            t.day = static_cast<std::uint8_t>(tm.tm_mday);
            t.hour = static_cast<std::uint8_t>(tm.tm_hour);
            t.minute = static_cast<std::uint8_t>(tm.tm_min);
            t.second = static_cast<std::uint8_t>(tm.tm_sec);
        }
    }
    // A FAT date has seven bits for the year, counted from 1980, so 1980 + 127 = 2107 is the last.
    // Anything outside becomes 1 January 1980 at midnight.
    if (t.year < 1980 || t.year > 2107) return Stamp{(1 << 5) | 1, 0, 0};
    // 5 March 2024, 13:37:43, gives the date 44 << 9 | 3 << 5 | 5 = 0x5865 and the time 13 << 11 |
    // 37 << 5 | 21 = 0x6CB5. The time counts in steps of two seconds, so the odd second goes into
    // the hundredths as 100.
    return Stamp{static_cast<std::uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day),
                 static_cast<std::uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2)),
                 static_cast<std::uint8_t>(t.second % 2 * 100)};
}

// ---------------------------------------------------------------------------
// Drives and media

FatFileSystem::Drive* FatFileSystem::driveFor(int drive) {
    // A drive that is mapped but not to FAT media gives nullptr as well, since the constructor
    // leaves its place empty.
    if (drive < 0 || drive >= static_cast<int>(drives_.size()) || !drives_[static_cast<std::size_t>(drive)])
        return nullptr;
    return &*drives_[static_cast<std::size_t>(drive)];
}

// Takes the drive off the front of `path`, which is changed for the caller, so that resolve() goes
// on with the rest. "b:x" gives 1 and leaves "x"; a character that is no letter gives -1, which
// driveFor() answers with nullptr.
int FatFileSystem::parseDrive(std::string_view& path) {
    if (path.size() >= 2 && path[1] == ':') {
        char c = path[0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        path.remove_prefix(2);
        return c >= 'A' && c <= 'Z' ? c - 'A' : -1;
    }
    return currentDrive_;
}

// Makes, formats and mounts the image of a disk that is still empty; mount() comes here only for a
// write. d.disk is set at the end, so a failure on the way leaves the drive without a disk.
int FatFileSystem::makeImage(Drive& d, int drive, const std::string& path) {
    if (int e = makeParents(path); e != 0)
        return diskError(drive, codeFor(e, true), "cannot make " + path + ": " + std::strerror(e));
    // There is no O_EXCL, because mount() also sends files here that exist with a size of 0.
    // O_NOFOLLOW refuses a link at this name.
    int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
    if (fd < 0) {
        int e = errno;
        return diskError(drive, codeFor(e, true), "cannot make " + path + ": " + std::strerror(e));
    }
    // From here on the device owns `fd`, and an early return closes it. The plain number is still
    // good for the calls below while the device lives.
    std::unique_ptr<fat::BlockDevice> device = std::make_unique<FileDevice>(fd, true);
    if (wrap_) device = wrap_(std::move(device));
    // Told as soon as the file exists and before the checks, as a failure further down does not
    // remove the file.
    if (imageMade_) imageMade_(path);
    struct stat st;
    // The file may have changed between mount()'s look and this open, so the opened file itself is
    // checked before anything is written over it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
        return diskError(drive, dosError::generalFailure, path + " is not an empty image");
    // As a fresh floppy: the full size (sparse), the file system written over it.
    if (::ftruncate(fd, static_cast<off_t>(d.format->imageBytes())) != 0) {
        int e = errno;
        return diskError(drive, codeFor(e, true), std::strerror(e));
    }
    const Stamp t = now();
    // Made of the date, the time and the disk number, so that disks made within the same two
    // seconds still differ: medium 2 gets 0x10001 more than medium 1. sameLayout() compares this
    // number.
    const std::uint32_t serial =
        (std::uint32_t{t.date} << 16 | t.time) + static_cast<std::uint32_t>(d.medium) * 0x10001u;
    if (fat::Status s = fat::formatDevice(*device, *d.format, serial); s != fat::Status::ok) {
        int e = s == fat::Status::writeProtect ? EROFS : EIO;
        return diskError(drive, codeFor(e, true), std::strerror(e));
    }
    auto disk = std::make_shared<Disk>(std::move(device));
    disk->path = path;
    disk->device = st.st_dev;
    disk->inode = st.st_ino;
    // isWriting() has to know a new image at once, before a file is opened on it.
    disk->written = true;
    if (fat::Status s = disk->volume.mount(); s != fat::Status::ok)
        return failure(drive, s, disk.get(), true);
    disks_.push_back(disk);
    d.disk = std::move(disk);
    d.stale = false;
    return 0;
}

// Tells whether this run has the raw device open itself. Devices are the disks with inode 0, and
// their `device` is st_rdev, the number mount() passes in.
bool FatFileSystem::heldHere(dev_t device) {
    for (const auto& w : disks_)
        if (auto disk = w.lock(); disk && disk->inode == 0 && disk->device == device) return true;
    return false;
}

// Brings the drive's medium into `out`. A result of 0 with `out` empty means an empty disk and
// comes only when forWrite is false, since a write makes the image instead. While the drive is not
// stale the host is asked nothing if the cached state will do.
int FatFileSystem::mount(int drive, bool forWrite, std::shared_ptr<Disk>& out) {
    out.reset();
    Drive* d = driveFor(drive);
    if (!d) return fail("no such drive");
    // The images may have come or gone since the drive was last looked at.
    if (d->stale) scanPile(*d);
    if (forWrite && refuseNamedPile(drive) < 0) return -1;
    // A drive known to be empty is answer enough for a read, but a write goes on to make the
    // image.
    if (!d->stale && (d->disk || !forWrite)) {
        out = d->disk;
        return 0;
    }
    const std::string path = d->path();
    struct stat st;
    bool empty = false;
    if (path.empty()) {
        empty = true;  // past the last image of the pile
    } else if (::stat(path.c_str(), &st) != 0) {
        int e = errno;
        // A missing name under /dev is a drive that is not there, never an empty disk; otherwise a
        // write would make a plain file in its place.
        if (e != ENOENT || isDevicePath(path))
            return diskError(drive, e == ENOENT ? dosError::notReady : codeFor(e, false),
                             "drive not ready (" + path + ": " + std::strerror(e) + ")");
        empty = true;  // an image not made yet is an empty disk
    } else if (S_ISDIR(st.st_mode)) {
        return diskError(drive, dosError::generalFailure, path + " is a directory, not a disk image");
    } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
        empty = true;
    }
    // Every way through this block returns, which matters because `st` is not filled when the path
    // is empty or stat() failed, and the code below uses it.
    if (empty) {
        // Only the drive lets go of the old disk here; handles still open on it keep it alive.
        d->disk.reset();
        d->stale = false;
        if (!forWrite) return 0;
        if (makeImage(*d, drive, path) < 0) return -1;
        out = d->disk;
        return 0;
    }

    const bool blockDevice = S_ISBLK(st.st_mode);
    // O_EXCL keeps a block device the kernel has mounted out of our hands.
    const int exclusive = blockDevice ? O_EXCL : 0;
    bool writable = true;
    int fd = openRetrying(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | exclusive);
    // Only errors that speak of missing rights to write lead to a second try for reading. open()
    // then refuses write modes by asking writable().
    if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
        writable = false;
        fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | exclusive);
    }
    if (fd < 0 && errno == EBUSY && exclusive && heldHere(st.st_rdev)) {
        // The claim is this run's own: a disk change or a retry on the same
        // device, whose earlier open a handle or the drive still keeps.
        fd = openRetrying(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 && writable && (errno == EROFS || errno == EACCES || errno == EPERM)) {
            writable = false;
            fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        }
    }
    if (fd < 0) {
        int e = errno;
        if (e == EBUSY)
            return diskError(drive, dosError::generalFailure, path + " is in use (mounted?)");
        return diskError(drive, codeFor(e, false), "drive not ready (" + path + ": " + std::strerror(e) + ")");
    }
    // Block and character devices count as removable, which makes FileDevice::sync() do its fsync
    // for them; an image file gets none.
    std::unique_ptr<fat::BlockDevice> device =
        std::make_unique<FileDevice>(fd, writable, S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
    if (wrap_) device = wrap_(std::move(device));
    // The stat() above went by name. This one describes the file really opened, and its numbers
    // identify the disk from here on.
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        return diskError(drive, codeFor(e, false), std::strerror(e));
    }
    // A device goes by its own number, so that two names for one drive lead to the same Disk.
    // Inode 0 marks it as a device for heldHere() and isWriting().
    const dev_t id = blockDevice || S_ISCHR(st.st_mode) ? st.st_rdev : st.st_dev;
    const ino_t inode = blockDevice || S_ISCHR(st.st_mode) ? 0 : st.st_ino;

    // A medium already mounted (handles keep it, or another letter maps it)
    // is read again in place, so that one FAT of it lives in memory.
    std::shared_ptr<Disk> known;
    // disks_ holds weak pointers and keeps no disk alive; the entries of those that are gone are
    // cleared out here.
    std::erase_if(disks_, [](const std::weak_ptr<Disk>& w) { return w.expired(); });
    // A Disk keeps its image file open, so the host cannot give that inode number to another file
    // while the Disk lives. Equal numbers therefore mean the same file.
    for (const auto& w : disks_) {
        auto disk = w.lock();
        if (disk && !disk->retired && disk->device == id && disk->inode == inode) known = disk;
    }
    if (known) {
        // A copy, since the mount below reads the layout anew.
        const fat::Layout before = known->volume.layout();
        const bool wasMounted = known->volume.mounted();
        fat::Status s = known->volume.mount();
        if (s != fat::Status::ok) return failure(drive, s, known.get(), false);
        // The medium is the one known, so the nodes and handles open on it stay good. The device
        // opened above is not needed then and closes on return.
        if (!wasMounted || sameLayout(before, known->volume.layout())) {
            d->disk = known;
            d->stale = false;
            out = known;
            return 0;
        }
        // Another disk under the same name: what is open on the old one is gone.
        known->retired = true;
    }
    auto disk = std::make_shared<Disk>(std::move(device));
    disk->path = path;
    disk->device = id;
    disk->inode = inode;
    if (fat::Status s = disk->volume.mount(); s != fat::Status::ok)
        return failure(drive, s, disk.get(), false);
    // Entered only after a mount that worked, so a medium that could not be read is not found as
    // `known` later.
    disks_.push_back(disk);
    d->disk = disk;
    d->stale = false;
    out = std::move(disk);
    return 0;
}

// Mounts the path's drive and walks to the directory that holds the last component. That component
// is not looked for here; lookup() does it. An empty name means the root. On an empty disk a
// single component still gives 0, with no disk set, so that the caller can tell that the file is
// missing.
int FatFileSystem::resolve(std::string_view path, bool forWrite, Where& out) {
    out = Where{};
    int drive = parseDrive(path);
    if (!driveFor(drive)) return fail("no such drive");
    out.drive = drive;
    if (mount(drive, forWrite, out.disk) < 0) return -1;
    std::vector<std::string_view> comps;
    names::resolvePath(path, comps);
    out.dosPath = std::string(1, static_cast<char>('A' + drive)) + ":";
    for (auto c : comps) {
        out.dosPath += '\\';
        out.dosPath += upperPath(c);
    }
    if (out.dosPath.size() == 2) out.dosPath += '\\';
    if (comps.empty()) return 0;
    out.name = std::string(comps.back());
    // An empty disk has a root but no directories in it: one component passes and is not found
    // later, while two or more already fail here.
    if (!out.disk) return comps.size() > 1 ? fail("path not found") : 0;
    fat::DirId dir = fat::rootDir;
    // Of three components this looks up the first two; the third is in out.name and may or may not
    // exist.
    for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
        fat::ShortName n;
        // A name that does not fit 8.3 cannot be on the disk, so this is a missing directory and
        // not a bad name.
        if (!fat::packName(comps[i], n, false)) return fail("path not found");
        std::uint32_t index;
        fat::Entry e;
        fat::Status s = out.disk->volume.find(dir, n, index, e);
        if (s == fat::Status::notFound) return fail("path not found");
        if (s != fat::Status::ok) return failure(drive, s, out.disk.get(), false);
        if (!(e.attributes & attr::directory)) return fail("path not found");
        // No subdirectory starts at cluster 0, and going on with it would read the wrong place as
        // a directory.
        if (e.cluster == 0) return failure(drive, fat::Status::damaged, out.disk.get(), false);
        dir = e.cluster;
    }
    out.dir = dir;
    return 0;
}

// Gives 1 when the name is there, 0 when it is not and -1 after a disk error; `index` and `entry`
// are to be used only after 1. An empty disk, the root and a name outside 8.3 count as not there.
int FatFileSystem::lookup(const Where& w, std::uint32_t& index, fat::Entry& entry) {
    if (!w.disk || w.name.empty()) return 0;
    fat::ShortName n;
    if (!fat::packName(w.name, n, false)) return 0;
    fat::Status s = w.disk->volume.find(w.dir, n, index, entry);
    if (s == fat::Status::ok) return 1;
    if (s == fat::Status::notFound) return 0;
    return failure(w.drive, s, w.disk.get(), false);
}

// The Node that all handles on one file share, or nullptr when nobody has it open. The map goes by
// the place of the entry, not by its name, and holds weak pointers; the handles keep the Node
// alive.
std::shared_ptr<FatFileSystem::Node> FatFileSystem::nodeFor(Disk& disk, fat::DirId dir,
                                                            std::uint32_t index) const {
    auto it = disk.open.find({dir, index});
    return it == disk.open.end() ? nullptr : it->second.lock();
}

// ---------------------------------------------------------------------------
// Handles

FatFileSystem::OpenFile* FatFileSystem::handleFor(DosHandle handle) {
    if (handle < firstHandle) return nullptr;
    std::size_t i = static_cast<std::size_t>(handle - firstHandle);
    if (i >= handles_.size() || !handles_[i]) return nullptr;
    return &*handles_[i];
}

int FatFileSystem::openHandle(int drive, std::shared_ptr<Disk> disk, std::shared_ptr<Node> node,
                              OpenMode mode, bool text) {
    std::size_t slot = 0;
    while (slot < handles_.size() && handles_[slot]) ++slot;
    // Refused before anything is counted, so a full table leaves the node's counts as they were.
    if (slot >= maxHandles) return fail("too many open files");
    if (slot == handles_.size()) handles_.emplace_back();
    ++node->handles;
    if (mode != OpenMode::read) {
        ++node->writers;
        // From here on isWriting() names this image, and a host search of this run can pass over
        // it.
        disk->written = true;
    }
    disk->open[{node->dir, node->index}] = node;
    OpenFile f;
    f.disk = std::move(disk);
    f.node = std::move(node);
    f.drive = drive;
    f.mode = mode;
    f.text = text;
    // The handle starts level with its node; ready() compares the two numbers to see whether the
    // file was cut in between.
    f.version = f.node->version;
    handles_[slot] = std::move(f);
    return static_cast<DosHandle>(slot + firstHandle);
}

int FatFileSystem::settle(int drive, Disk& disk) {
    fat::Status s = disk.volume.sync();
    return s == fat::Status::ok ? 0 : failure(drive, s, &disk, true);
}

// While a file is open its chain is ahead of its entry, so the size and first cluster are copied
// over just before the entry is written.
int FatFileSystem::storeEntry(OpenFile& f) {
    Node& n = *f.node;
    // The slot of a removed file may belong to another file by now and must not be written. The
    // volume is still flushed, since a write may have changed more than the entry.
    if (n.removed) {
        fat::Status s = f.disk->volume.flush();
        return s == fat::Status::ok ? 0 : failure(f.drive, s, f.disk.get(), true);
    }
    n.entry.size = n.chain.size;
    n.entry.cluster = static_cast<std::uint16_t>(n.chain.first);
    fat::Status s = f.disk->volume.update(n.dir, n.index, n.entry);
    return s == fat::Status::ok ? 0 : failure(f.drive, s, f.disk.get(), true);
}

// Makes a new file or cuts an existing one to nothing; unless `how` is replace, a name that exists
// is refused. resolve() is asked for writing, so an empty disk gets its image here, and w.disk is
// set after it.
DosHandle FatFileSystem::create(std::string_view path, OpenMode mode, CreateMode how) {
    Where w;
    if (resolve(path, true, w) < 0) return -1;
    if (w.name.empty()) return fail("is a directory");
    fat::ShortName name;
    // Packed with true where a name is to be stored, as here, and with false where one is only
    // looked up.
    if (!fat::packName(w.name, name, true)) return fail("not a DOS file name (8.3)");
    fat::Volume& v = w.disk->volume;
    std::uint32_t index;
    fat::Entry e;
    int found = lookup(w, index, e);
    if (found < 0) return -1;
    const Stamp t = now();
    std::shared_ptr<Node> node;
    if (found) {
        if (e.attributes & attr::directory) return fail("is a directory");
        if (how != CreateMode::replace) return fail("the name exists already");
        if (e.attributes & attr::readOnly) return fail("the file is read-only");
        // Cut to nothing: the entry first, then its clusters, so that an
        // interruption leaves lost clusters rather than a file on free ones.
        node = nodeFor(*w.disk, w.dir, index);
        // For a file already open the node's chain is the current one, so it goes before the
        // cluster in the entry.
        std::uint32_t first = node ? node->chain.first : e.cluster;
        // The old attributes do not survive; only archive is left.
        e.attributes = attr::archive;
        e.size = 0;
        e.cluster = 0;
        stampWritten(e, t.date, t.time);
        // Cut to nothing, it is the file it was; an entry that never had a
        // creation date gets this one.
        if (e.createDate == 0) stampCreated(e, t.date, t.time, t.hundredths);
        if (fat::Status s = v.update(w.dir, index, e); s != fat::Status::ok)
            return failure(w.drive, s, w.disk.get(), true);
        if (node) {
            node->entry = e;
            node->chain = {};
            // Other handles on this file hold cursors into the old clusters. ready() sees the new
            // number and drops them.
            ++node->version;
        }
        // A damaged old chain may not be freed in full, but the new file does not hang on it, so
        // the call goes on.
        if (fat::Status s = v.release(first); s != fat::Status::ok && s != fat::Status::damaged)
            return failure(w.drive, s, w.disk.get(), true);
    } else {
        e = fat::Entry{};
        e.name = name;
        e.attributes = attr::archive;
        stampWritten(e, t.date, t.time);
        stampCreated(e, t.date, t.time, t.hundredths);
        if (fat::Status s = v.add(w.dir, e, index); s != fat::Status::ok)
            return failure(w.drive, s, w.disk.get(), true);
    }
    if (!node) {
        node = std::make_shared<Node>();
        node->dir = w.dir;
        node->index = index;
        node->entry = e;
    }
    const int handle = openHandle(w.drive, w.disk, std::move(node), mode, false);
    // With this set, close() copies a date given to the handle into the creation date too.
    if (handle >= 0) handleFor(static_cast<DosHandle>(handle))->created = true;
    return static_cast<DosHandle>(handle);
}

// atRoot is the message for a path that names the root. With nullptr the root goes on to lookup(),
// which has no name to look for, and the answer is "file not found".
int FatFileSystem::findExisting(std::string_view path, const char* atRoot, Where& w, std::uint32_t& index,
                                fat::Entry& e) {
    if (resolve(path, false, w) < 0) return -1;
    if (atRoot && w.name.empty()) return fail(atRoot);
    int found = lookup(w, index, e);
    if (found < 0) return -1;
    if (!found) return fail("file not found");
    return 0;
}

DosHandle FatFileSystem::open(std::string_view path, OpenMode mode, bool text) {
    Where w;
    std::uint32_t index;
    fat::Entry e;
    if (findExisting(path, "is a directory", w, index, e) < 0) return -1;
    if (e.attributes & attr::directory) return fail("is a directory");
    if (mode != OpenMode::read) {
        if (refuseNamedPile(w.drive) < 0) return -1;
        if (e.attributes & attr::readOnly) return fail("the file is read-only");
        if (!w.disk->volume.device().writable())
            return failure(w.drive, fat::Status::writeProtect, w.disk.get(), true);
    }
    // Handles on one file share its Node, so each sees the size and clusters as the others have
    // made them.
    auto node = nodeFor(*w.disk, w.dir, index);
    if (!node) {
        node = std::make_shared<Node>();
        node->dir = w.dir;
        node->index = index;
        node->entry = e;
        node->chain = {e.cluster, e.size};
    }
    return static_cast<DosHandle>(openHandle(w.drive, w.disk, std::move(node), mode, text));
}

int FatFileSystem::ready(DosHandle handle, OpenFile*& f) {
    if (f->disk->retired) return fail("the disk was changed while the file was open");
    if (driveFor(f->drive)->stale) {
        std::shared_ptr<Disk> current;
        if (mount(f->drive, false, current) < 0) return -1;
        f = handleFor(handle);
    }
    // The file was cut by create() since this handle last used it, and its cursor points into
    // clusters that were given back. The position stays as it was and may lie past the new end.
    if (f->version != f->node->version) {
        f->cursor = {};
        f->version = f->node->version;
    }
    return 0;
}

std::int32_t FatFileSystem::read(DosHandle handle, std::span<std::uint8_t> buffer) {
    OpenFile* f = handleFor(handle);
    if (!f) return fail("invalid handle");
    if (f->mode == OpenMode::write) return fail("not open for reading");
    if (ready(handle, f) < 0) return -1;
    // Text mode may keep nothing of a block. The loop then reads the next one, because a result of
    // 0 would look like the end of the file.
    for (;;) {
        // Once keepText() has set this, the handle stays at its end until seek() clears it.
        if (f->textEnded) return 0;
        // Byte 2^31 - 1 is the end of every file.
        std::int64_t room = maxFileSize - f->position;
        // At position 2147483637 there are 10 bytes of room, so a buffer of 512 asks for 10; at
        // the limit it asks for none.
        std::size_t want = static_cast<std::size_t>(
            std::clamp<std::int64_t>(room, 0, static_cast<std::int64_t>(buffer.size())));
        std::uint32_t got = 0;
        fat::Status s = f->disk->volume.read(f->node->chain, f->cursor, f->position, buffer.first(want), got);
        if (s != fat::Status::ok) return failure(f->drive, s, f->disk.get(), false);
        // Counts the bytes taken from the disk, not those kept, so in text mode too the position
        // is a true place in the file.
        f->position += got;
        if (!f->text) return static_cast<std::int32_t>(got);
        std::size_t out = tova::keepText(buffer, got, f->textEnded);
        if (out > 0 || got == 0 || f->textEnded) return static_cast<std::int32_t>(out);
    }
}

std::int32_t FatFileSystem::write(DosHandle handle, std::span<const std::uint8_t> buffer) {
    OpenFile* f = handleFor(handle);
    if (!f) return fail("invalid handle");
    if (f->mode == OpenMode::read) return fail("not open for writing");
    if (ready(handle, f) < 0) return -1;
    // Cut so that no file passes 2^31 - 1 bytes. At that limit, or with an empty buffer, the
    // result is 0 and no failure.
    const std::size_t want = static_cast<std::size_t>(std::clamp<std::int64_t>(
        maxFileSize - f->position, 0, static_cast<std::int64_t>(buffer.size())));
    if (want == 0) return 0;
    Node& n = *f->node;
    fat::Volume& v = f->disk->volume;
    std::uint32_t stored = 0;
    // The clusters taken are recorded with the entry's new size, in one
    // device write where the FATs and the entry's slot lie together.
    fat::Status s = v.write(n.chain, f->cursor, f->position, buffer.first(want), stored, false);
    if (s != fat::Status::ok) {
        // Nothing of a failed write counts: the clusters it took go back.
        (void)v.trim(n.chain);
        (void)storeEntry(*f);
        return failure(f->drive, s, f->disk.get(), true);
    }
    f->position += stored;
    f->written = true;
    n.entry.attributes = static_cast<std::uint8_t>(n.entry.attributes | attr::archive);
    // Stored with each write and not only at the close, so that a run that breaks off leaves an
    // entry with the size reached so far.
    if (storeEntry(*f) < 0) return -1;
    return static_cast<std::int32_t>(stored);
}

std::int32_t FatFileSystem::seek(DosHandle handle, std::int32_t offset, Whence whence) {
    OpenFile* f = handleFor(handle);
    if (!f) return fail("invalid handle");
    std::int64_t base = 0;
    if (whence == Whence::current) base = f->position;
    // The size in the shared chain, which takes in what other handles have written.
    if (whence == Whence::end) base = std::min<std::int64_t>(f->node->chain.size, maxFileSize);
    // Worked out in 64 bits, as 2^31 - 1 plus a large offset does not fit 32. From position 100 an
    // offset of -101 gives -1 and is refused, while a target past the end of the file is let
    // through.
    std::int64_t target = base + offset;
    if (target < 0 || target > maxFileSize) return fail("seek out of range");
    f->position = static_cast<std::uint32_t>(target);
    // An end met in text mode holds only for the place where it was met, so reading may go on from
    // here.
    f->textEnded = false;
    return static_cast<std::int32_t>(target);
}

// Stores what the handle has still to put into the entry, then gives up the handle whatever came
// of that, and returns the first failure. The last handle on a file also takes the Node out of the
// map and frees the clusters of a file removed while open.
int FatFileSystem::close(DosHandle handle) {
    OpenFile* f = handleFor(handle);
    if (!f) return fail("invalid handle");
    int result = 0;
    if (!f->disk->retired && (f->stamp || f->written || f->attributes)) {
        if (driveFor(f->drive)->stale) {
            std::shared_ptr<Disk> current;
            result = mount(f->drive, false, current);
            f = handleFor(handle);
        }
        if (result == 0) {
            // The date the program set holds whatever the handle wrote; a
            // written file otherwise takes the time of its close, as DOS does.
            // A file this handle created takes the date set on it as its
            // creation date as well (a restored file, a stamped volume).
            Node& n = *f->node;
            if (f->stamp) {
                stampWritten(n.entry, f->stamp->first, f->stamp->second);
                if (f->created) stampCreated(n.entry, f->stamp->first, f->stamp->second, 0);
            } else if (f->written) {
                const Stamp t = now();
                stampWritten(n.entry, t.date, t.time);
            }
            // After the writes, which mark the file changed, so that the
            // attributes given are the ones it keeps.
            if (f->attributes)
                n.entry.attributes = static_cast<std::uint8_t>(
                    (*f->attributes & names::settableAttributes) |
                    (n.entry.attributes & attr::directory));
            result = storeEntry(*f);
            if (result == 0) result = settle(f->drive, *f->disk);
        }
    }
    // Copied, as the reset below destroys the OpenFile that `f` points to while the rest of the
    // method still needs these.
    auto node = f->node;
    auto disk = f->disk;
    const int drive = f->drive;
    if (f->mode != OpenMode::read) --node->writers;
    --node->handles;
    handles_[static_cast<std::size_t>(handle - firstHandle)].reset();
    if (node->handles == 0) {
        auto it = disk->open.find({node->dir, node->index});
        // A file removed while open has given up its slot, and another file may be open under the
        // same key by now. That file's node must stay in the map.
        if (it != disk->open.end() && it->second.lock() == node) disk->open.erase(it);
        // remove() and replace() left these clusters taken for the handles still open, and this
        // was the last of them.
        if (node->removed && !disk->retired && node->chain.first != 0) {
            fat::Status s = disk->volume.release(node->chain.first);
            if (s != fat::Status::ok && s != fat::Status::damaged && result == 0)
                result = failure(drive, s, disk.get(), true);
        }
    }
    return result;
}

int FatFileSystem::setFileDateTime(DosHandle handle, std::uint16_t date, std::uint16_t time) {
    OpenFile* f = handleFor(handle);
    if (!f) return fail("invalid handle");
    f->stamp = std::make_pair(date, time);
    // For a handle open only for reading the date waits in f->stamp until close() stores it.
    if (f->mode == OpenMode::read || f->disk->retired) return 0;
    // The entry carries it at once, and every write stores the entry as it
    // is: a run that ends before the close leaves the date there.
    if (ready(handle, f) < 0) return -1;
    f->node->entry.date = date;
    f->node->entry.time = time;
    return storeEntry(*f);
}

// Only noted here. close() applies them after all writes of the handle, each of which sets the
// archive bit.
int FatFileSystem::setHandleAttributes(DosHandle handle, std::uint8_t attributes) {
    OpenFile* f = handleFor(handle);
    if (!f) return fail("invalid handle");
    f->attributes = attributes;
    return 0;
}

// ---------------------------------------------------------------------------
// Names in directories

int FatFileSystem::remove(std::string_view path) {
    Where w;
    std::uint32_t index;
    fat::Entry e;
    if (findExisting(path, nullptr, w, index, e) < 0) return -1;
    if (refuseNamedPile(w.drive) < 0) return -1;
    if (e.attributes & attr::directory) return fail("is a directory");
    if (e.attributes & attr::readOnly) return fail("the file is read-only");
    fat::Volume& v = w.disk->volume;
    // The entry goes before its clusters: if the run breaks off between the two, clusters are
    // lost, but no entry points at clusters another file may take.
    if (fat::Status s = v.erase(w.dir, index); s != fat::Status::ok)
        return failure(w.drive, s, w.disk.get(), true);
    if (auto node = nodeFor(*w.disk, w.dir, index)) {
        // Still open here: its clusters stay its own until the last close.
        node->removed = true;
        // A new file may get this slot, and nodeFor() must not hand it the node of the removed
        // one.
        w.disk->open.erase({w.dir, index});
        return settle(w.drive, *w.disk);
    }
    // The entry is gone; a damaged chain only leaves clusters lost.
    fat::Status s = v.release(e.cluster);
    if (s != fat::Status::ok && s != fat::Status::damaged) return failure(w.drive, s, w.disk.get(), true);
    return settle(w.drive, *w.disk);
}

fat::Entry FatFileSystem::movedEntry(const Node* node, const fat::Entry& found, const fat::ShortName& name) {
    // An open file's entry as its handles have it: its size and clusters so far.
    fat::Entry moved = node ? node->entry : found;
    moved.name = name;
    moved.caseFlags = 0;
    if (node) {
        moved.size = node->chain.size;
        moved.cluster = static_cast<std::uint16_t>(node->chain.first);
    }
    return moved;
}

// Files the node under its new slot. Without this, later storeEntry() calls of its handles would
// write to the old slot, which is free for other files by then.
void FatFileSystem::moveNode(Disk& disk, const std::shared_ptr<Node>& node, fat::DirId dir, std::uint32_t index,
                             const fat::Entry& entry) {
    disk.open.erase({node->dir, node->index});
    node->dir = dir;
    node->index = index;
    node->entry = entry;
    disk.open[{dir, index}] = node;
}

// Within one directory only the name in the slot changes. Between directories the file gets a new
// slot, and its clusters stay where they are.
int FatFileSystem::rename(std::string_view from, std::string_view to) {
    Where a, b;
    if (resolve(from, false, a) < 0) return -1;
    std::uint32_t index;
    fat::Entry e;
    int found = lookup(a, index, e);
    if (found < 0) return -1;
    if (!found) return fail("file not found");
    if (refuseNamedPile(a.drive) < 0) return -1;
    if (resolve(to, false, b) < 0) return -1;
    // Two letters that map one medium still count as different drives.
    if (b.drive != a.drive || b.disk != a.disk) return fail("not the same drive");
    if (b.name.empty()) return fail("the name exists already");
    fat::ShortName name;
    if (!fat::packName(b.name, name, true)) return fail("not a DOS file name (8.3)");
    std::uint32_t other;
    fat::Entry taken;
    int exists = lookup(b, other, taken);
    if (exists < 0) return -1;
    if (exists) {
        // The new name leads to the very entry that is to be renamed, so there is nothing to do.
        if (b.dir == a.dir && other == index) return 0;  // the same name
        return fail("the name exists already");
    }
    fat::Volume& v = a.disk->volume;
    auto node = nodeFor(*a.disk, a.dir, index);
    if (a.dir == b.dir) {
        if (fat::Status s = v.rename(a.dir, index, name); s != fat::Status::ok)
            return failure(a.drive, s, a.disk.get(), true);
        if (node) node->entry.name = name;
        return settle(a.drive, *a.disk);
    }
    // DOS moves files between directories, never directories.
    if (e.attributes & attr::directory) return fail("access denied");
    const fat::Entry moved = movedEntry(node.get(), e, name);
    std::uint32_t newIndex;
    // Added before the old entry is erased: if the run breaks off between the two, the file is
    // there under both names and not lost from both.
    if (fat::Status s = v.add(b.dir, moved, newIndex); s != fat::Status::ok)
        return failure(a.drive, s, a.disk.get(), true);
    if (fat::Status s = v.erase(a.dir, index); s != fat::Status::ok)
        return failure(a.drive, s, a.disk.get(), true);
    if (node) moveNode(*a.disk, node, b.dir, newIndex, moved);
    return settle(a.drive, *a.disk);
}

int FatFileSystem::replace(std::string_view from, std::string_view to) {
    Where a, b;
    if (resolve(from, false, a) < 0) return -1;
    std::uint32_t index;
    fat::Entry e;
    int found = lookup(a, index, e);
    if (found < 0) return -1;
    if (!found) return fail("file not found");
    if (e.attributes & attr::directory) return fail("access denied");
    if (resolve(to, false, b) < 0) return -1;
    if (b.drive != a.drive || b.disk != a.disk) return fail("not the same drive");
    if (b.name.empty()) return fail("is a directory");
    fat::ShortName name;
    if (!fat::packName(b.name, name, true)) return fail("not a DOS file name (8.3)");
    std::uint32_t other;
    fat::Entry old;
    int exists = lookup(b, other, old);
    if (exists < 0) return -1;
    // With nothing to replace this is a plain rename, which resolves both paths anew.
    if (!exists) return rename(from, to);
    if (b.dir == a.dir && other == index) return 0;  // the same file
    if (old.attributes & attr::directory) return fail("is a directory");
    if (old.attributes & attr::readOnly) return fail("the file is read-only");

    // The old file's slot takes the new file in one write, then the new
    // file's old slot goes: a look at the directory finds one of the two.
    fat::Volume& v = a.disk->volume;
    auto node = nodeFor(*a.disk, a.dir, index);
    const fat::Entry moved = movedEntry(node.get(), e, name);
    if (fat::Status s = v.update(b.dir, other, moved); s != fat::Status::ok)
        return failure(a.drive, s, a.disk.get(), true);
    if (fat::Status s = v.erase(a.dir, index); s != fat::Status::ok)
        return failure(a.drive, s, a.disk.get(), true);
    if (auto replaced = nodeFor(*a.disk, b.dir, other)) {
        // Still open here: its clusters stay its own until the last close.
        replaced->removed = true;
        a.disk->open.erase({b.dir, other});
    } else if (fat::Status s = v.release(old.cluster); s != fat::Status::ok && s != fat::Status::damaged) {
        return failure(a.drive, s, a.disk.get(), true);
    }
    // Has to come after the replaced file's node has left the map, because the moved one takes the
    // same key. The other way round, the erase above would drop the moved node.
    if (node) moveNode(*a.disk, node, b.dir, other, moved);
    return settle(a.drive, *a.disk);
}

// As in create(), asking resolve() for writing gives an empty disk its image first. The entry goes
// to the volume without a cluster, which is left for Volume::makeDirectory() to see to.
int FatFileSystem::makeDirectory(std::string_view path) {
    Where w;
    if (resolve(path, true, w) < 0) return -1;
    if (w.name.empty()) return fail("the name exists already");
    fat::ShortName name;
    if (!fat::packName(w.name, name, true)) return fail("not a DOS file name (8.3)");
    std::uint32_t index;
    fat::Entry e;
    int found = lookup(w, index, e);
    if (found < 0) return -1;
    if (found) return fail("the name exists already");
    e = fat::Entry{};
    e.name = name;
    e.attributes = attr::directory;
    const Stamp t = now();
    stampWritten(e, t.date, t.time);
    stampCreated(e, t.date, t.time, t.hundredths);
    if (fat::Status s = w.disk->volume.makeDirectory(w.dir, e, index); s != fat::Status::ok)
        return failure(w.drive, s, w.disk.get(), true);
    return settle(w.drive, *w.disk);
}

int FatFileSystem::setFileAttributes(std::string_view path, std::uint8_t attributes) {
    Where w;
    std::uint32_t index;
    fat::Entry e;
    if (findExisting(path, "the root has no attributes", w, index, e) < 0) return -1;
    if (refuseNamedPile(w.drive) < 0) return -1;
    // Only the settable bits come from the caller. The directory bit is kept from the entry, since
    // a change of it would make a file of a directory or a directory of a file.
    const auto wanted = static_cast<std::uint8_t>(
        (attributes & names::settableAttributes) |
        (e.attributes & attr::directory));
    // The node of an open file has to learn the attributes too, or the next storeEntry() would
    // write the old ones back. Its size and first cluster come from the chain, as in storeEntry().
    if (auto node = nodeFor(*w.disk, w.dir, index)) {
        node->entry.attributes = wanted;
        e = node->entry;
        e.size = node->chain.size;
        e.cluster = static_cast<std::uint16_t>(node->chain.first);
    } else {
        e.attributes = wanted;
    }
    if (fat::Status s = w.disk->volume.update(w.dir, index, e); s != fat::Status::ok)
        return failure(w.drive, s, w.disk.get(), true);
    return settle(w.drive, *w.disk);
}

namespace {

// A file inside a medium: the medium's host file, and the place of its entry.
FileIdentity entryIdentity(dev_t device, ino_t inode, fat::DirId dir, std::uint32_t index) {
    // The third number keeps three kinds apart: 0 is the host file itself, 1 the root directory of
    // the medium, and an entry has dir + 1 in the upper half and so starts at 2^32. Directory 5
    // with slot 3 gives 0x600000003.
    return FileIdentity{static_cast<std::uint64_t>(device), static_cast<std::uint64_t>(inode),
                        (std::uint64_t{dir} + 1) << 32 | index};
}

// stat() follows links, so the identity is that of the file a link leads to. On false `identity`
// is left as it was, and mediaFiles() leaves the file out.
bool hostIdentity(const std::string& path, FileIdentity& identity) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0};
    return true;
}

}  // namespace

int FatFileSystem::fileIdentity(std::string_view path, FileIdentity& identity) {
    Where w;
    if (resolve(path, false, w) < 0) return -1;
    if (!w.disk) return fail("file not found");
    if (w.name.empty()) {
        identity = FileIdentity{static_cast<std::uint64_t>(w.disk->device),
                                static_cast<std::uint64_t>(w.disk->inode), 1};
        return 0;
    }
    std::uint32_t index;
    fat::Entry e;
    int found = lookup(w, index, e);
    if (found < 0) return -1;
    if (!found) return fail("file not found");
    identity = entryIdentity(w.disk->device, w.disk->inode, w.dir, index);
    return 0;
}

// Lists host files first, with an empty name, and after them the files in the root of the medium
// in the drive. The second part is left out without an error when the disk is empty or cannot be
// read, so 0 does not promise a full list.
int FatFileSystem::mediaFiles(int drive, Media which, std::vector<MediumFile>& files) {
    files.clear();
    Drive* d = driveFor(drive);
    if (!d) return fail("no such drive");
    FileIdentity id;
    if (d->mapping.kind == DriveKind::images && which == Media::all) {
        // Every image of the pile, whatever it is named.
        if (hostfs::DirStream dir(d->mapping.path); dir.isOpen()) {
            std::vector<std::string> images;
            while (const char* name = dir.next())
                if (isImageName(name)) images.emplace_back(name);
            // The host gives directory entries in no fixed order, so they are sorted to make the
            // list the same each time.
            std::sort(images.begin(), images.end());
            for (const std::string& image : images)
                if (hostIdentity(hostfs::join(d->mapping.path, image), id)) files.push_back(MediumFile{{}, id});
        }
    } else if (hostIdentity(d->path(), id)) {
        files.push_back(MediumFile{{}, id});
    }
    // The files of the medium in the drive: the only ones a path can reach.
    std::shared_ptr<Disk> disk;
    if (mount(drive, false, disk) < 0 || !disk) return 0;
    std::span<const std::uint8_t> slots;
    if (disk->volume.entries(fat::rootDir, slots) != fat::Status::ok) return 0;
    // A FAT directory is a row of 32-byte slots, and the condition leaves out a cut one at the
    // end. i / 32 is the slot number by which nodes and identities go.
    for (std::size_t i = 0; i + 32 <= slots.size(); i += 32) {
        const std::uint8_t* p = slots.data() + i;
        // A first byte of 0 means that this slot and all that follow were never used.
        if (p[0] == 0) break;
        // Byte 11 holds the attributes. Long name slots are known by a fixed combination of the
        // low six bits, so those are compared as a whole.
        const std::uint8_t a = p[11];
        if (p[0] == fat::deletedMark || (a & 0x3F) == fat::longNameAttributes ||
            (a & (attr::label | attr::directory)))
            continue;
        const fat::Entry e = fat::Entry::decode(p);
        files.push_back(MediumFile{upperPath(fat::unpackName(e.name)),
                                   entryIdentity(disk->device, disk->inode, fat::rootDir,
                                                 static_cast<std::uint32_t>(i / 32))});
    }
    return 0;
}

// Reads the whole directory at once and keeps the matches in a Search that `entry` shares.
// findNext() then needs no disk, and changes made to the directory meanwhile do not disturb a
// search under way.
int FatFileSystem::findFirst(std::string_view pattern, std::uint8_t mask, FindData& entry) {
    std::string_view dirPath, last;
    names::splitPattern(pattern, dirPath, last);
    if (last.empty()) return fail("no file name");

    Where w;
    if (resolve(dirPath, false, w) < 0) return -1;
    if (!w.disk) return fail("no more files");  // an empty disk
    fat::DirId dir = w.dir;
    if (!w.name.empty()) {
        std::uint32_t index;
        fat::Entry e;
        int found = lookup(w, index, e);
        if (found < 0) return -1;
        if (!found || !(e.attributes & attr::directory)) return fail("path not found");
        if (e.cluster == 0) return failure(w.drive, fat::Status::damaged, w.disk.get(), false);
        dir = e.cluster;
    }
    std::span<const std::uint8_t> slots;
    if (fat::Status s = w.disk->volume.entries(dir, slots); s != fat::Status::ok)
        return failure(w.drive, s, w.disk.get(), false);

    const bool wild = names::hasWildcard(last);
    fat::ShortName wanted;
    // Without wildcards packed names are compared. A name that does not fit 8.3 leaves `named`
    // false and so matches nothing.
    const bool named = !wild && fat::packName(last, wanted, false);
    // resolve() ends the path of the root in a backslash and that of a subdirectory without one,
    // so it is added where it is missing.
    const std::string where = w.dosPath.back() == '\\' ? w.dosPath : w.dosPath + "\\";
    auto search = std::make_shared<Search>();
    for (std::size_t i = 0; i + 32 <= slots.size(); i += 32) {
        const std::uint8_t* p = slots.data() + i;
        if (p[0] == 0) break;
        const std::uint8_t a = p[11];
        if (p[0] == fat::deletedMark || (a & 0x3F) == fat::longNameAttributes) continue;
        // The label bit makes a volume label only where the directory bit is clear.
        const bool isLabel = (a & (attr::label | attr::directory)) == attr::label;
        // A label comes up only when the mask asks for labels, and a mask of the label bit alone
        // asks for nothing else, which shuts out files and directories.
        if (isLabel ? !(mask & attr::label)
                    : mask == attr::label || !names::maskTakes(mask, a))
            continue;
        fat::Entry e = fat::Entry::decode(p);
        std::string name = upperPath(fat::unpackName(e.name));
        if (wild ? !names::wildcardMatch(last, name) : !(named && fat::foldedName(p) == wanted)) continue;
        if (!isLabel && !(a & attr::directory)) {
            auto node = nodeFor(*w.disk, dir, static_cast<std::uint32_t>(i / 32));
            // A file that this run has open for writing would be found half done, so it is passed
            // over, with a warning.
            if (node && node->writers > 0) {
                warn(where + name, PassedOver::writtenByRun);
                continue;
            }
        }
        FindData d;
        d.name = std::move(name);
        d.attributes = static_cast<std::uint8_t>(a & 0x3F);
        d.time = e.time;
        d.date = e.date;
        d.size = (a & (attr::directory | attr::label)) ? 0 : e.size;
        search->entries.push_back(std::move(d));
    }
    if (search->entries.empty()) return fail("no more files");
    entry = search->entries[0];
    entry.search = search;
    // The index of the entry findNext() gives next. With three matches it goes 1, 2, 3, and at 3
    // the search is over.
    entry.next = 1;
    return 0;
}

int FatFileSystem::findNext(FindData& entry) {
    auto search = std::static_pointer_cast<const Search>(entry.search);
    if (!search || entry.next >= search->entries.size()) return fail("no more files");
    // The assignment below overwrites the whole entry, and the stored entries carry no search of
    // their own. It is therefore saved here and put back after.
    auto keep = std::move(entry.search);
    std::size_t next = entry.next + 1;
    entry = search->entries[next - 1];
    entry.search = std::move(keep);
    entry.next = next;
    return 0;
}

int FatFileSystem::currentDirectory(int drive, std::string& directory) {
    directory.clear();
    if (!driveFor(drive)) return fail("no such drive");
    return 0;  // an image drive is always at its root
}

// All drives go stale, since several letters may share one medium, and each is mounted again at
// its next use. Only a pile moves on to its next image. Other drives keep their Disk, so that
// mount() can find it again and compare its layout with what is there now.
void FatFileSystem::diskChanged(int drive) {
    for (auto& d : drives_)
        if (d) d->stale = true;
    Drive* d = driveFor(drive);
    if (d && d->mapping.kind == DriveKind::images) {
        ++d->medium;
        // The next image is another file, so the drive lets go of the old Disk; handles still open
        // keep it alive.
        d->disk.reset();
    }
}

// Puts every pile back to its first image. A pile already at medium 1 keeps its Disk and, like the
// other drives, is only looked at anew.
void FatFileSystem::firstDisksIn() {
    for (auto& d : drives_) {
        if (!d) continue;
        d->stale = true;
        if (d->mapping.kind == DriveKind::images && d->medium != 1) {
            d->medium = 1;
            d->disk.reset();
        }
    }
}

}  // namespace tova::fatfs
