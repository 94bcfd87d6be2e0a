// Files read ahead by the writing thread, packed by workers, and written in
// their turn from the stream the workers made.
#include "backup/pack_ahead.h"

#include <algorithm>

#include "pack/crc.h"
#include "run/blocks.h"

namespace tova {

// The console while the walk is ahead of the files written: text is kept, in
// order and with its stream, until the file it came before has its turn.
class PackAhead::HoldingConsole final : public Console {
public:
    explicit HoldingConsole(Console& wrapped) : inner(wrapped) {}

    int readKey() override {
        release();
        return inner.readKey();
    }
    bool interrupted() override { return inner.interrupted(); }
    bool keyWaiting() override { return inner.keyWaiting(); }
    bool inputEnded() override { return inner.inputEnded(); }
    void writeOut(std::string_view text) override { put(HeldStream::out, text); }
    void writeErr(std::string_view text) override { put(HeldStream::err, text); }
    void writeErrHost(std::string_view hostText) override { put(HeldStream::errHost, hostText); }
    void progress(std::string_view item, std::int64_t done, std::int64_t total) override {
        if (!holding) inner.progress(item, done, total);
    }
    int runShell() override {
        release();
        return inner.runShell();
    }

    void put(HeldStream stream, std::string_view text) {
        if (!holding) {
            emit(stream, text);
        } else if (!held.empty() && held.back().first == stream) {
            held.back().second.append(text);
        } else {
            held.emplace_back(stream, std::string(text));
        }
    }
    void emit(HeldStream stream, std::string_view text) {
        switch (stream) {
        case HeldStream::out: inner.writeOut(text); break;
        case HeldStream::err: inner.writeErr(text); break;
        case HeldStream::errHost: inner.writeErrHost(text); break;
        }
    }
    void release(HeldText& text) {
        for (const auto& [stream, t] : text) emit(stream, t);
        text.clear();
    }
    void release() { release(held); }

    Console& inner;
    bool holding = false;
    HeldText held;
};

namespace {

// The packer's output kept in the chunk: every write takes all of it.
class Recorder final : public PackSink {
public:
    explicit Recorder(AheadChunk& chunk) : chunk_(chunk) {}
    std::int32_t write(std::span<const std::uint8_t> bytes, std::uint32_t coded) override {
        const auto begin = static_cast<std::uint32_t>(chunk_.stream.size());
        chunk_.stream.insert(chunk_.stream.end(), bytes.begin(), bytes.end());
        chunk_.blocks.push_back({begin, static_cast<std::uint32_t>(chunk_.stream.size()), coded, 0});
        return static_cast<std::int32_t>(bytes.size());
    }

private:
    AheadChunk& chunk_;
};

// A worker's packer: its state and its own two blocks.
struct WorkerPacker {
    std::array<std::uint8_t, packWindowSize> window{};
    std::array<std::uint8_t, packOutputSize + 1> output{};
    PackerState state;
    WorkerPacker() {
        state.window = window;
        state.output = output;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// One file

AheadFile::AheadFile(PackAhead& owner, std::string_view path, const FindData& entry, bool toRead)
    : owner_(owner), path_(path), entry_(entry), toRead_(toRead), method_(Undecided) {
    entry_.search.reset();  // the directory's snapshot is the walk's, not ours
}

int AheadFile::next(std::span<const std::uint8_t>& chunk) {
    PackAhead& o = owner_;
    if (current_) {
        {
            std::lock_guard l(lock_);
            chunks_.pop_front();
        }
        o.giveBack(current_);
        current_ = nullptr;
    }
    for (;;) {
        {
            std::lock_guard l(lock_);
            if (!chunks_.empty() && chunks_.front()->packed) {
                current_ = chunks_.front();
                break;
            }
        }
        if (chunks_.empty() && readFailed_) {
            diskError = failure_;
            return -1;
        }
        if (o.readAhead()) continue;
        if (chunks_.empty()) {
            // Nothing to read and nothing read: no reading can go on here.
            diskError.pending = false;
            return -1;
        }
        o.waitForWorker(*this);
    }
    nextBlock_ = 0;
    chunk = {current_->bytes.get(), current_->end ? 0 : current_->size};
    return 0;
}

int AheadFile::readFrom(std::int32_t position) {
    if (source_ == noHandle || fileSystem().seek(source_, position, Whence::set) < 0) return -1;
    readFailed_ = false;
    return 0;
}

std::int32_t AheadFile::pack(DosHandle handle, std::span<const std::uint8_t> bytes, std::uint16_t& consumed) {
    consumed = 0;
    written_ = 0;
    if (!current_) return -1;
    const AheadChunk& c = *current_;
    const std::uint32_t at = c.size - static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), c.size));
    FileSystem& fs = fileSystem();

    // The next volume: first the bytes that did not fit in the last one.
    if (outputFull_) {
        const std::int32_t n = fs.write(handle, {pending_, pendingLeft_});
        if (n < 0) return -1;
        const auto put = std::min(static_cast<std::uint32_t>(n), pendingLeft_);
        written_ += put;
        pending_ += put;
        pendingLeft_ -= put;
        if (pendingLeft_ > 0) return static_cast<std::int32_t>(written_);
        outputFull_ = false;
    }
    if (method_ == Undecided && c.method == Stored) {
        // Packing did not pay: the file is stored from its first byte.
        method_ = Stored;
        const std::int32_t n = fs.write(handle, bytes);
        if (n < 0) return -1;
        written_ = std::min(static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(bytes.size()));
        consumed = static_cast<std::uint16_t>(written_);
        crcUpdate(bytes.first(written_));
        return static_cast<std::int32_t>(written_);
    }
    method_ = c.method;
    while (nextBlock_ < c.blocks.size()) {
        const AheadChunk::Block& b = c.blocks[nextBlock_++];
        const std::uint32_t length = b.end - b.begin;
        const std::int32_t n = fs.write(handle, {c.stream.data() + b.begin, length});
        const std::uint32_t put = n < 0 ? 0 : std::min(static_cast<std::uint32_t>(n), length);
        if (n < 0 || put < length) {
            // The rest of the block waits for the next call; the bytes coded
            // into it are consumed, with the CRC up to its end.
            pending_ = c.stream.data() + b.begin + put;
            pendingLeft_ = length - put;
            outputFull_ = true;
            consumed = static_cast<std::uint16_t>(b.coded - std::min(b.coded, at));
            runningCrc = b.crc;
            if (n < 0) return -1;
            written_ += put;
            return static_cast<std::int32_t>(written_);
        }
        written_ += put;
    }
    consumed = static_cast<std::uint16_t>(c.size - at);
    runningCrc = c.crcEnd;
    return static_cast<std::int32_t>(written_);
}

std::int32_t AheadFile::flush(DosHandle handle) {
    if (pendingLeft_ == 0) {
        if (flushTaken_ || !current_ || !current_->end || current_->blocks.empty()) return 0;
        flushTaken_ = true;
        const AheadChunk::Block& b = current_->blocks.front();
        pending_ = current_->stream.data() + b.begin;
        pendingLeft_ = b.end - b.begin;
    }
    const std::int32_t n = fileSystem().write(handle, {pending_, pendingLeft_});
    if (n < 0) return -1;
    const auto put = std::min(static_cast<std::uint32_t>(n), pendingLeft_);
    pending_ += put;
    pendingLeft_ -= put;
    if (pendingLeft_ > 0) outputFull_ = true;
    return static_cast<std::int32_t>(put);
}

// ---------------------------------------------------------------------------
// The files in flight

PackAhead::PackAhead(unsigned workers, std::function<int(AheadFile&)> write) : write_(std::move(write)) {
    workers = std::max(workers, 2u);
    lag_ = std::min<std::size_t>(3 * workers, 48);
    perFile_ = 4;
    // Every file walked ahead can be read whole when it is small (its chunk
    // and the read that ends it), one more file's worth for the oldest.
    const std::size_t chunks = 2 * lag_ + perFile_;
    pool_.reserve(chunks);
    for (std::size_t i = 0; i < chunks; ++i) {
        pool_.push_back(std::make_unique<AheadChunk>());
        free_.push_back(pool_.back().get());
    }
    if (Console* inner = platform().console) {
        console_ = std::make_unique<HoldingConsole>(*inner);
        platform().console = console_.get();
    }
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

PackAhead::~PackAhead() {
    {
        std::lock_guard l(lock_);
        stopping_ = true;
        for (auto& f : files_) {
            std::lock_guard fl(f->lock_);
            f->moreChunks_.notify_all();
        }
    }
    newFile_.notify_all();
    for (auto& t : workers_) t.join();
    for (auto& f : files_)
        if (f->source_ != noHandle) (void)fileSystem().close(f->source_);
    if (console_ && platform().console == console_.get()) platform().console = &console_->inner;
}

int PackAhead::add(std::string_view path, const FindData& entry, bool toRead) {
    auto file = std::make_unique<AheadFile>(*this, path, entry, toRead);
    if (console_) {
        file->heldBefore_ = std::move(console_->held);
        console_->held.clear();
    }
    bool wake;
    {
        std::lock_guard l(lock_);
        files_.push_back(std::move(file));
        if (toRead) ++unassigned_;
        // A worker is woken for a few files at a time, with their chunks
        // read: waking costs this thread more than the wait costs the files.
        wake = unassigned_ >= wakeAfter || (unassigned_ > 0 && !files_.front()->assigned_ && files_.front()->toRead_);
    }
    (void)readAhead();
    if (wake) newFile_.notify_one();
    while (files_.size() > lag_)
        if (turnOfOldest() < 0) return -1;
    if (console_) console_->holding = true;
    return 0;
}

int PackAhead::drain() {
    while (!files_.empty())
        if (turnOfOldest() < 0) return -1;
    if (console_) {
        console_->holding = false;
        console_->release();
    }
    return 0;
}

int PackAhead::turnOfOldest() {
    AheadFile& file = *files_.front();
    if (console_) {
        console_->holding = false;
        console_->release(file.heldBefore_);
    }
    if (write_(file) < 0) return -1;
    retire(file);
    return 0;
}

// A file whose turn is over: its worker has let it go, its chunks are free.
void PackAhead::retire(AheadFile& file) {
    {
        std::unique_lock l(file.lock_);
        file.cancelled_ = true;
        file.moreChunks_.notify_all();
        file.packed_.wait(l, [&] { return !file.assigned_ || file.workerDone_; });
        for (AheadChunk* c : file.chunks_) giveBack(c);
        file.chunks_.clear();
    }
    if (file.source_ != noHandle) (void)fileSystem().close(file.source_);
    file.source_ = noHandle;
    std::lock_guard l(lock_);
    files_.pop_front();
}

AheadChunk* PackAhead::takeChunk() {
    AheadChunk* c = free_.back();
    free_.pop_back();
    return c;
}

void PackAhead::giveBack(AheadChunk* chunk) {
    chunk->stream.clear();
    chunk->blocks.clear();
    chunk->packed = false;
    chunk->end = false;
    chunk->size = 0;
    free_.push_back(chunk);
}

// Reads what may be read now, oldest file first and a chunk of each file in
// turn: a file has at most perFile_ chunks in flight, and the last perFile_
// free chunks are kept for the oldest file, which so can always go on.
bool PackAhead::readAhead() {
    bool any = false;
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < files_.size(); ++i) {
            AheadFile& f = *files_[i];
            if (!f.toRead_ || f.openFailed_ || f.readEnded_ || f.readFailed_) continue;
            if (f.chunks_.size() >= perFile_) continue;
            if (free_.size() <= (i == 0 ? 0 : perFile_)) continue;
            if (readOne(f)) progress = any = true;
        }
    }
    // The workers hear of the chunks once, after the reads.
    if (any)
        for (auto& f : files_) {
            std::lock_guard l(f->lock_);
            if (f->nudge_) {
                f->nudge_ = false;
                f->moreChunks_.notify_one();
            }
        }
    return any;
}

// One read of a file, as the block writer would make it, with the disk-error
// state as it was around it: a failure is kept for the file's turn.
bool PackAhead::readOne(AheadFile& f) {
    FileSystem& fs = fileSystem();
    const DiskErrorState saved = diskError;
    if (!f.opened_) {
        f.opened_ = true;
        f.source_ = fs.open(f.path_, OpenMode::read);
        if (f.source_ < 0) {
            f.source_ = noHandle;
            f.openFailed_ = true;
            diskError = saved;
            return true;
        }
    }
    AheadChunk* c = takeChunk();
    if (!c->bytes) c->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(copyBufferSize);
    diskError.pending = false;
    const std::int32_t got = fs.read(f.source_, {c->bytes.get(), copyBufferSize});
    if (got < 0) {
        f.readFailed_ = true;
        f.failure_ = diskError;
        diskError = saved;
        giveBack(c);
        return true;
    }
    diskError = saved;
    c->size = static_cast<std::uint32_t>(std::min<std::int32_t>(got, copyBufferSize));
    c->end = got == 0;
    if (c->end) {
        f.readEnded_ = true;
        (void)fs.close(f.source_);
        f.source_ = noHandle;
    }
    {
        std::lock_guard l(f.lock_);
        c->seq = f.nextSeq_++;
        if (f.stored_) c->packed = true;
        f.chunks_.push_back(c);
        f.nudge_ = true;
    }
    return true;
}

void PackAhead::waitForWorker(AheadFile& file) {
    {
        // Workers are woken a few files at a time: this one may wait alone.
        std::lock_guard l(lock_);
        if (!file.assigned_) newFile_.notify_one();
    }
    std::unique_lock l(file.lock_);
    file.packed_.wait(l, [&] { return file.chunks_.empty() || file.chunks_.front()->packed; });
}

void PackAhead::work() {
    auto packer = std::make_unique<WorkerPacker>();
    PackerState& state = packer->state;
    for (;;) {
        AheadFile* file = nullptr;
        {
            std::unique_lock l(lock_);
            newFile_.wait(l, [&] {
                if (stopping_) return true;
                if (unassigned_ == 0) return false;
                for (auto& f : files_)
                    if (f->toRead_ && !f->assigned_) {
                        file = f.get();
                        return true;
                    }
                return false;
            });
            if (stopping_) return;
            --unassigned_;
            std::lock_guard fl(file->lock_);
            file->assigned_ = true;
        }
        state.currentMethod = Undecided;
        resetPacker(state);
        std::uint16_t crc = 0;
        for (;;) {
            AheadChunk* chunk = nullptr;
            {
                std::unique_lock l(file->lock_);
                file->moreChunks_.wait(l, [&] {
                    if (stopping_ || file->cancelled_) return true;
                    if (file->chunks_.empty()) return false;
                    const std::uint64_t first = file->chunks_.front()->seq;
                    if (file->nextToPack_ < first || file->nextToPack_ - first >= file->chunks_.size()) return false;
                    chunk = file->chunks_[static_cast<std::size_t>(file->nextToPack_ - first)];
                    return true;
                });
                if (stopping_ || file->cancelled_) {
                    file->workerDone_ = true;
                    file->packed_.notify_all();
                    if (stopping_) return;
                    break;
                }
            }
            packChunk(state, *chunk, crc);
            bool done;
            {
                std::lock_guard l(file->lock_);
                chunk->packed = true;
                ++file->nextToPack_;
                if (chunk->method == Stored) {
                    // The rest of the file is written as it is read.
                    file->stored_ = true;
                    for (AheadChunk* c : file->chunks_) c->packed = true;
                }
                done = chunk->end || file->stored_;
                if (done) file->workerDone_ = true;
                file->packed_.notify_all();
            }
            if (done) break;
        }
    }
}

// The chunk through the worker's packer, as the block writer would pack it
// into a volume that never fills, with the file's CRC at every block end.
void PackAhead::packChunk(PackerState& state, AheadChunk& chunk, std::uint16_t& crc) {
    Recorder out(chunk);
    if (chunk.end) {
        if (state.currentMethod == Lzss) (void)flushPacker(state, out);
        chunk.method = state.currentMethod;
        chunk.crcEnd = crc;
        return;
    }
    const std::span<const std::uint8_t> bytes(chunk.bytes.get(), chunk.size);
    std::uint16_t consumed = 0;
    (void)packBuffer(state, out, bytes, consumed);
    chunk.method = state.currentMethod;
    if (chunk.method == Stored) {
        // The block writer writes the chunk itself.
        chunk.stream.clear();
        chunk.blocks.clear();
        return;
    }
    std::uint32_t at = 0;
    for (auto& b : chunk.blocks) {
        crc = crcFold(crc, bytes.subspan(at, b.coded - at));
        b.crc = crc;
        at = b.coded;
    }
    crc = crcFold(crc, bytes.subspan(at));
    chunk.crcEnd = crc;
}

}  // namespace tova
