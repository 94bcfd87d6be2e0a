/*
 * Mounts one source by installing the process-wide platform services, resetting the reading code's
 * records, and then making the index, the tree and the reader in that order. Each of these rests
 * on the one before, so reader() may be called only after open has returned 0. When open fails
 * part of the way, what it installed stays in place until the destructor puts the earlier platform
 * back.
 */
#include "mount/session.h"

#include <filesystem>
#include <system_error>

#include "archive/volumes.h"
#include "mount/media.h"
#include "pack/crc.h"
#include "platform/host.h"
#include "run/blocks.h"
#include "run/dialogue.h"
#include "run/options.h"

namespace tova::mount {

namespace {
// Counted from A: as 0; it has to agree with the "T:" handed to the reader in open.
constexpr int temporaryDrive = 19;  // T:
}

std::int64_t parseSize(std::string_view text) {
    std::int64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The cap of 2^40, tested after each digit, keeps the next multiplication by ten from
        // overflowing.
        if (value > (std::int64_t{1} << 40)) return -1;
    }
    if (i == 0) return -1;
    std::int64_t unit = 1;
    // One character at most may follow the digits: "64M" stops at i = 2 and gives 64 * 1048576 =
    // 67108864, while "64MB" gives -1.
    if (i + 1 == text.size()) {
        switch (text[i] | 0x20) {
        case 'k': unit = 1024; break;
        case 'm': unit = 1024 * 1024; break;
        case 'g': unit = 1024 * 1024 * 1024; break;
        default: return -1;
        }
    } else if (i != text.size()) {
        return -1;
    }
    // Only G can fail here: 2^40 times 1024 * 1024 is 2^60, which fits, but with G the largest
    // value accepted is 8589934591.
    if (value > INT64_MAX / unit) return -1;
    return value * unit;
}

// The reader goes first, while the services it was made with are still installed. The platform
// must be put back before the members are destroyed, as it holds plain pointers to them.
Session::~Session() {
    reader_.reset();
    if (installed_) platform() = saved_;
    blocks = {};
}

int Session::open(const MountSettings& settings, std::string& error) {
    settings_ = settings;
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    DriveConfig config;
    config.currentDrive = sourceDrive;
    DriveMapping source;
    if (!driveForSource(settings.source, cwd.empty() ? "/" : cwd, source, error)) return -1;
    config.drives[sourceDrive] = source;
    std::string temporary = settings.temporaryDirectory;
    if (temporary.empty()) temporary = std::filesystem::temp_directory_path(ec).string();
    DriveMapping spill;
    std::string ignored;
    const bool haveSpill = !temporary.empty() && parseDriveValue("dir:" + temporary + ",", cwd, spill, ignored);
    // Without a usable temporary directory the mount goes on: T: stays unmapped and the reader
    // gets no temporary drive.
    if (haveSpill) config.drives[temporaryDrive] = spill;

    fileSystem_ = makeHostFileSystem(config);
    console_ = std::make_unique<AnsweringConsole>();
    clock_ = makeHostClock();
    memory_ = makeHostMemory();
    saved_ = platform();
    installed_ = true;
    Platform& p = platform();
    p.fileSystem = fileSystem_.get();
    p.console = console_.get();
    p.clock = clock_.get();
    p.memory = memory_.get();
    p.criticalErrorHook = onCriticalError;
    firstMediumIn();
    // Held as long as the set is mounted: no tova run writes there meanwhile.
    if (fileSystem_->lockDrive(sourceDrive, false) < 0) {
        error = settings.source + " is in use: a tova run is writing a set there";
        return -1;
    }

    // The reading code's records, as for a Restore from A:.
    resetOptions();
    diskError.pending = false;
    resetVolumeState();
    options.command = CommandKind::Restore;
    options.drives = {sourceDrive, -1};
    options.driveCount = 1;
    copyBuffer_.assign(copyBufferSize, 0);
    packWindow_.assign(packWindowSize, 0);
    packOutput_.assign(packOutputSize + 1, 0);
    blocks.copyBuffer = copyBuffer_;
    blocks.packWindow = packWindow_;
    blocks.packOutput = packOutput_;
    buildCrcTable();

    if (buildIndex(mediaOnDrive(source), index_) < 0) {
        error = "no backup set found in " + settings.source;
        for (const std::string& line : index_.mediaReport) error += "\n  " + line;
        return -1;
    }
    TreeSettings treeSettings;
    treeSettings.showDeleted = settings.showDeleted;
    treeSettings.source = settings.source;
    tree_ = buildTree(index_, treeSettings);
    ReaderSettings readerSettings;
    readerSettings.salvage = settings.salvage;
    readerSettings.cacheBytes = settings.cacheBytes;
    if (haveSpill) readerSettings.temporaryDrive = "T:";
    // The reader keeps references to index_ and tree_, so neither may be replaced while it exists.
    reader_ = std::make_unique<Reader>(index_, tree_, readerSettings);
    if (settings.verify) (void)reader_->verifyAll();
    return 0;
}

std::string Session::summary() const {
    std::string text;
    for (std::uint32_t s = 0; s < index_.sets.size(); ++s) {
        const BackupSet& set = index_.sets[s];
        std::size_t files = 0, bad = 0;
        for (const ArchivedFile& f : set.files) {
            if (f.deleted) continue;
            ++files;
            if (f.state != FileState::whole) ++bad;
        }
        text += "tova-mount: TOVA" + reportText(set.setName) + " " + stampName(set.date, set.time) + ": " +
                std::to_string(set.volumes.size()) + (set.volumes.size() == 1 ? " volume, " : " volumes, ") +
                std::to_string(files) + (files == 1 ? " file" : " files");
        // mediaReport belongs to the whole source, so a single line in it sends the user to the
        // report of every set.
        const bool trouble = bad > 0 || !set.report.empty() || !set.ended || !index_.mediaReport.empty();
        if (bad > 0) text += ", " + std::to_string(bad) + " incomplete";
        text += trouble ? "; see TOVA-REPORT.TXT\n" : "\n";
    }
    return text;
}

}  // namespace tova::mount
