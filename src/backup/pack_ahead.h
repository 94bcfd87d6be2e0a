// A packed backup on several threads. The writing thread walks the sources,
// opens and reads the files a little ahead of their turn (every call of the
// file services stays on it) and hands each file's chunks to a worker, which
// packs the file from a fresh state of its own, exactly as it would be packed
// alone. In each file's turn the block writer takes the packed stream and
// cuts it where the volumes fill, with the CRC of every block end at hand for
// a 'T' or 'I' header, so the set is the one a single thread makes, byte for
// byte. What the walk prints while it is ahead is held back and goes out just
// before the file it came before, so the console reads as a single thread's.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pack/packer.h"
#include "platform/dos.h"
#include "run/dialogue.h"

namespace tova {

class PackAhead;
struct PackWorker;

// A place a thread sleeps in until a condition of atomics holds, after a
// short spin: most waits here are shorter than a wake-up, and a wake costs
// the waking thread nothing while nobody sleeps.
class WaitPoint {
public:
    template <class Ready>
    void waitUntil(Ready ready);
    void wakeOne();
    void wakeAll();

private:
    std::atomic<std::uint32_t> sleepers_ = 0;
    std::mutex lock_;
    std::condition_variable wake_;
};

// Console text held back while the walk is ahead: each piece with its stream.
enum class HeldStream : std::uint8_t { out, err, errHost };
using HeldText = std::vector<std::pair<HeldStream, std::string>>;

// One chunk of a file as it was read, and what its worker made of it: the
// blocks the packer wrote while it coded the chunk (each with the bytes of
// the chunk coded up to its end and the file's CRC there), or, for the end of
// the file, the bytes the final flush wrote (in `flushed` when the end came
// with the file's last chunk).
struct AheadChunk {
    std::unique_ptr<std::uint8_t[]> bytes;  // 32768, made on first use
    std::uint32_t size = 0;
    bool end = false;   // the read that gave 0
    bool last = false;  // the read after it gave 0: the file ends with this chunk

    struct Block {
        std::uint32_t begin = 0, end = 0;  // in `stream`
        std::uint32_t coded = 0;           // bytes of the chunk coded through the block
        std::uint16_t crc = 0;             // the file's CRC there
    };
    std::vector<std::uint8_t> stream;
    std::vector<Block> blocks;
    std::uint16_t crcEnd = 0;               // the file's CRC after the chunk
    std::uint8_t method = 0;                // the file's method after the chunk
    std::vector<std::uint8_t> flushed;      // for the last chunk: what the final flush wrote

    // What the file's final flush wrote, for the chunk of its end or its
    // last chunk (empty for any other, or when there was nothing to flush).
    std::span<const std::uint8_t> flushBytes() const {
        if (!end) return flushed;
        if (blocks.empty()) return {};
        return std::span(stream).subspan(blocks.front().begin, blocks.front().end - blocks.front().begin);
    }
};

// One file of the walk, from its visit to its turn.
class AheadFile {
public:
    AheadFile(PackAhead& owner, std::string_view path, const FindData& entry, bool toRead);
    AheadFile(const AheadFile&) = delete;
    AheadFile& operator=(const AheadFile&) = delete;

    const std::string& path() const { return path_; }
    const FindData& entry() const { return entry_; }

    // For the block writer, in the file's turn.
    // The file could not be opened.
    bool openFailed() const { return openFailed_; }
    // The next chunk, packed: 0 (empty at the end of the file), or -1 when
    // its read failed, with diskError as that read left it.
    int next(std::span<const std::uint8_t>& chunk);
    // After the disk-error dialogue: reading goes on from `position`. 0, or -1
    // when the file cannot be positioned there.
    int readFrom(std::int32_t position);

    // packBuffer and flushPacker over the stream packed ahead, with the same
    // results, writes and CRC: runningCrc becomes the CRC of the bytes consumed.
    std::int32_t pack(DosHandle handle, std::span<const std::uint8_t> bytes, std::uint16_t& consumed);
    std::int32_t flush(DosHandle handle);
    std::uint8_t method() const { return method_; }
    bool outputFull() const { return outputFull_; }
    void lowerOutputFull() { outputFull_ = false; }
    std::uint16_t written() const { return static_cast<std::uint16_t>(written_); }

    // The whole file packed in one chunk, with its end (in the chunk or in
    // the one after it), once its worker is through with them: its method (Lzss or Stored), CRC and size,
    // and the stream it makes, in two pieces. False when the file is not
    // such (it is larger, packing left it undecided, or a read failed): the
    // ordinary way then takes its chunks, none of them used up.
    struct Whole {
        std::uint8_t method = 0;
        std::uint16_t crc = 0;
        std::uint32_t size = 0;
        std::span<const std::uint8_t> stream, flushed;
    };
    bool whole(Whole& w);
    // The whole file went to the output: its chunk and the flush are used up.
    void tookWhole();
    // A buffer for a whole record, kept from file to file.
    std::vector<std::uint8_t>& recordBuffer();

private:
    friend class PackAhead;

    PackAhead& owner_;
    std::string path_;
    FindData entry_;
    bool toRead_;
    HeldText heldBefore_;  // what the walk printed just before this file

    // The writing thread's side of the reading.
    DosHandle source_ = noHandle;
    bool opened_ = false, openFailed_ = false, readEnded_ = false, readFailed_ = false;
    std::int64_t readSoFar_ = 0;
    DiskErrorState failure_;

    // Shared with its worker. The writing thread puts chunk number n in
    // ring_[n % perFile] before it raises read_ past n; the worker packs them
    // in order and raises packed_ past each; the writing thread takes chunk
    // number taken_ once packed_ is past it, or once the worker found that
    // the file is stored (stored_), and gives it back before it reuses the
    // slot. The claim (assigned_) is made under the owner's lock. No lock
    // is taken for a chunk: a handover costs a store and, only when the
    // other side sleeps, a wake.
    static constexpr std::size_t perFile = 4;  // chunks of one file in flight
    std::array<AheadChunk*, perFile> ring_{};
    std::atomic<std::uint32_t> read_ = 0, packed_ = 0;
    std::uint32_t taken_ = 0;  // the writing thread's own
    std::atomic<bool> stored_ = false, cancelled_ = false, workerDone_ = false;
    std::atomic<PackWorker*> worker_ = nullptr;
    bool assigned_ = false;
    bool offered_ = false;  // in the owner's unassigned_ (the writing thread's own)
    bool nudge_ = false;  // chunks came that its worker may wait for
    std::uint32_t inFlight() const { return read_.load(std::memory_order_relaxed) - taken_; }
    // The worker is through with the next `need` chunks (a stored file's
    // chunks need no worker once read).
    bool through(std::uint32_t need) const {
        return packed_.load() >= taken_ + need || (stored_.load() && read_.load() >= taken_ + need);
    }
    bool ready() const { return through(1); }

    // The turn's replay of the stream.
    AheadChunk* current_ = nullptr;
    std::uint8_t method_ = 0;
    bool outputFull_ = false;
    std::uint32_t written_ = 0;
    const std::uint8_t* pending_ = nullptr;  // what a block write left
    std::uint32_t pendingLeft_ = 0;
    std::uint32_t nextBlock_ = 0;
    bool flushTaken_ = false;
    bool endGiven_ = false;  // the end of the file, after its last chunk
};

class PackAhead {
public:
    // `workers` threads (2 or more) pack; `write` puts a file into the archive
    // in its turn: 0, or -1 when the command ends.
    PackAhead(unsigned workers, std::function<int(AheadFile&)> write);
    // Stops and joins the workers and closes every file still open; text held
    // for files that never had their turn is dropped with them.
    ~PackAhead();
    PackAhead(const PackAhead&) = delete;
    PackAhead& operator=(const PackAhead&) = delete;
    // The workers the host started: none leaves the packing to the writing thread.
    std::size_t workers() const { return workers_.size(); }

    // A file the walk found; `toRead`: it goes into the archive (else its
    // turn only prints the line that says why not). Older files have their
    // turns once enough are ahead. 0, or -1 when a turn ended the command.
    int add(std::string_view path, const FindData& entry, bool toRead);
    // Every file still waiting has its turn, and the text held after the last
    // goes out. 0 or -1.
    int drain();

private:
    friend class AheadFile;
    class HoldingConsole;

    int turnOfOldest();
    bool readAhead();
    bool readOne(AheadFile& file, std::size_t keep);
    AheadChunk* takeChunk();
    void giveBack(AheadChunk* chunk);
    // Until the worker is through with `need` more chunks of the file.
    void waitForWorker(AheadFile& file, std::uint32_t need = 1);
    void work(PackWorker& me);
    AheadFile* claim(PackWorker& me);
    static void packChunk(PackerState& state, AheadChunk& chunk, std::uint16_t& crc);
    void retire(AheadFile& file);

    std::function<int(AheadFile&)> write_;
    std::unique_ptr<HoldingConsole> console_;
    std::deque<std::unique_ptr<AheadFile>> files_;  // the writing thread's own
    std::size_t lag_;  // files walked ahead of the one in its turn

    std::vector<std::unique_ptr<AheadChunk>> pool_;
    std::vector<AheadChunk*> free_;
    std::unique_ptr<std::uint8_t[]> probe_;  // the read that looks for the end of a file
    std::vector<std::uint8_t> record_;       // a whole record, for the block writer

    std::mutex lock_;                 // unassigned_ and the claims
    std::deque<AheadFile*> unassigned_;  // files to read that no worker has taken yet
    std::atomic<std::size_t> waiting_ = 0;  // unassigned_.size()
    std::vector<AheadFile*> fresh_;  // first chunks read since the workers last heard
    std::atomic<bool> stopping_ = false;
    WaitPoint newFile_;  // for the workers without a file
    WaitPoint turn_;     // for the writing thread
    static constexpr std::size_t wakeAfter = 3;
    std::vector<std::unique_ptr<PackWorker>> workers_;
};

}  // namespace tova
