// Files read ahead by the writing thread, packed by workers, and written in
// their turn from the stream the workers made.
#include "backup/pack_ahead.h"

#include <algorithm>
#include <chrono>
#include <system_error>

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

// The final flush of a file kept beside its last chunk.
class FlushRecorder final : public PackSink {
public:
    explicit FlushRecorder(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::int32_t write(std::span<const std::uint8_t> bytes, std::uint32_t coded) override {
        (void)coded;
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return static_cast<std::int32_t>(bytes.size());
    }

private:
    std::vector<std::uint8_t>& bytes_;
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
        if (current_->last && !endGiven_) {
            endGiven_ = true;
            chunk = {current_->bytes.get(), 0};
            return 0;
        }
        ring_[taken_ % perFile] = nullptr;
        ++taken_;
        o.giveBack(current_);
        current_ = nullptr;
    }
    for (;;) {
        if (ready()) {
            current_ = ring_[taken_ % perFile];
            break;
        }
        if (inFlight() == 0 && readFailed_) {
            diskError = failure_;
            return -1;
        }
        if (o.readAhead()) continue;
        if (inFlight() == 0) {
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

bool AheadFile::whole(Whole& w) {
    PackAhead& o = owner_;
    if (current_) return false;
    // The first chunk packed, and the end with it or in the chunk after it.
    for (std::uint32_t need = 1;;) {
        if (through(need)) {
            const AheadChunk& first = *ring_[taken_ % perFile];
            if (first.end || first.last || need == 2) break;
            need = 2;
            continue;
        }
        if (inFlight() < need) {
            if (readFailed_ || !o.readAhead()) return false;
            continue;
        }
        if (o.readAhead()) continue;
        o.waitForWorker(*this, need);
    }
    const AheadChunk& c = *ring_[taken_ % perFile];
    const AheadChunk* end = c.last ? nullptr : ring_[(taken_ + 1) % perFile];
    if (c.end || (end && !end->end)) return false;
    w.size = c.size;
    w.method = c.method;
    w.crc = c.crcEnd;
    if (c.method == Lzss) {
        w.stream = c.stream;
        w.flushed = (end ? *end : c).flushBytes();
        return true;
    }
    if (c.method == Stored) {
        w.stream = {c.bytes.get(), c.size};
        w.flushed = {};
        return true;
    }
    return false;
}

void AheadFile::tookWhole() {
    current_ = ring_[taken_ % perFile];
    method_ = current_->method;
    endGiven_ = flushTaken_ = true;
}

std::vector<std::uint8_t>& AheadFile::recordBuffer() { return owner_.record_; }

int AheadFile::readFrom(std::int32_t position) {
    if (source_ == noHandle || fileSystem().seek(source_, position, Whence::set) < 0) return -1;
    readFailed_ = false;
    readSoFar_ = position;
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
        if (flushTaken_ || !current_ || !(current_->end || endGiven_)) return 0;
        const std::span<const std::uint8_t> rest = current_->flushBytes();
        if (rest.empty()) return 0;
        pending_ = rest.data();
        pendingLeft_ = static_cast<std::uint32_t>(rest.size());
        flushTaken_ = true;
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
// Waiting

namespace {

// How long a thread spins before it sleeps: about what packing a small file
// takes, and well under what putting a thread to sleep and waking it costs.
constexpr auto spinFor = std::chrono::microseconds(50);

}  // namespace

// The conditions are of atomics that the waking side changes before it
// wakes (sequentially consistent on both sides: either the sleeper sees the
// change, or the waker sees the sleeper).
template <class Ready>
void WaitPoint::waitUntil(Ready ready) {
    if (ready()) return;
    const auto until = std::chrono::steady_clock::now() + spinFor;
    for (unsigned i = 0;; ++i) {
        spinPause();
        if (ready()) return;
        if (i % 16 == 15 && std::chrono::steady_clock::now() > until) break;
    }
    std::unique_lock l(lock_);
    sleepers_.fetch_add(1);
    wake_.wait(l, ready);
    sleepers_.fetch_sub(1);
}

void WaitPoint::wakeOne() {
    if (sleepers_.load() == 0) return;
    { std::lock_guard l(lock_); }
    wake_.notify_one();
}

void WaitPoint::wakeAll() {
    if (sleepers_.load() == 0) return;
    { std::lock_guard l(lock_); }
    wake_.notify_all();
}

struct PackWorker {
    WaitPoint chunks;  // for the chunks of its file
    std::thread thread;
};

// ---------------------------------------------------------------------------
// The files in flight

PackAhead::PackAhead(unsigned workers, std::function<int(AheadFile&)> write) : write_(std::move(write)) {
    workers = std::max(workers, 2u);
    lag_ = std::min<std::size_t>(8 * workers, 96);
    // Every file walked ahead can be read whole when it is small (one chunk
    // that carries its end), a few chunks more for larger ones and the
    // oldest.
    const std::size_t chunks = lag_ + 2 * AheadFile::perFile;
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
    for (unsigned i = 0; i < workers; ++i) {
        workers_.push_back(std::make_unique<PackWorker>());
        PackWorker& w = *workers_.back();
        try {
            w.thread = std::thread([this, &w] { work(w); });
        } catch (const std::system_error&) {
            // The host starts no more threads (limits on processes or
            // memory): the workers started share the files.
            workers_.pop_back();
            break;
        }
    }
}

PackAhead::~PackAhead() {
    stopping_ = true;
    newFile_.wakeAll();
    for (auto& w : workers_) w->chunks.wakeAll();
    for (auto& w : workers_) w->thread.join();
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
    files_.push_back(std::move(file));
    (void)readAhead();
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
    bool claimed;
    {
        std::lock_guard l(lock_);
        claimed = file.assigned_;
        if (!claimed && file.offered_) {
            unassigned_.erase(std::find(unassigned_.begin(), unassigned_.end(), &file));
            waiting_ = unassigned_.size();
        }
    }
    if (claimed) {
        file.cancelled_ = true;
        // Its worker may be on another file already: it is woken only when
        // it may still wait for this one.
        if (PackWorker* w = file.worker_.load(); w && !file.workerDone_) w->chunks.wakeAll();
        turn_.waitUntil([&] { return file.workerDone_.load(); });
    }
    for (AheadChunk* c : file.ring_)
        if (c) giveBack(c);
    file.ring_ = {};
    if (file.source_ != noHandle) (void)fileSystem().close(file.source_);
    file.source_ = noHandle;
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
    chunk->flushed.clear();
    chunk->end = false;
    chunk->last = false;
    chunk->size = 0;
    free_.push_back(chunk);
}

// Reads what may be read now, oldest file first and a chunk of each file in
// turn: a file has at most perFile chunks in flight, and the last perFile
// free chunks are kept for the oldest file, which so can always go on.
bool PackAhead::readAhead() {
    constexpr std::size_t perFile = AheadFile::perFile;
    bool any = false;
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < files_.size(); ++i) {
            AheadFile& f = *files_[i];
            if (!f.toRead_ || f.openFailed_ || f.readEnded_ || f.readFailed_) continue;
            if (f.inFlight() >= perFile) continue;
            const std::size_t keep = i == 0 ? 0 : perFile;
            if (free_.size() <= keep) continue;
            if (readOne(f, keep)) progress = any = true;
        }
    }
    // The workers hear of the chunks once, after the reads. A file is
    // offered to them once it has its first chunk: a worker that took it
    // earlier would only wait.
    if (!any) return false;
    bool wake = false;
    {
        std::lock_guard l(lock_);
        unassigned_.insert(unassigned_.end(), fresh_.begin(), fresh_.end());
        waiting_ = unassigned_.size();
        // A sleeping worker is woken for a few files at a time: waking costs
        // this thread more than the wait costs the files.
        wake = !unassigned_.empty() &&
               (unassigned_.size() >= lag_ / 2 || unassigned_.front() == files_.front().get());
    }
    fresh_.clear();
    if (wake) newFile_.wakeOne();
    for (auto& f : files_) {
        if (!f->nudge_) continue;
        f->nudge_ = false;
        if (PackWorker* w = f->worker_.load(); w && !f->workerDone_) w->chunks.wakeOne();
    }
    return true;
}

// One read of a file, as the block writer would make it, with the disk-error
// state as it was around it: a failure is kept for the file's turn. A short
// read is the file's last; a full one that reaches the listed size is
// followed at once by the next, into a spare buffer: when that one finds the
// end, the chunk carries it too. Either way its worker packs the whole file
// at once. `keep`: free chunks that must stay free.
bool PackAhead::readOne(AheadFile& f, std::size_t keep) {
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
    c->size = static_cast<std::uint32_t>(std::min<std::int32_t>(got, copyBufferSize));
    c->end = got == 0;
    AheadChunk* more = nullptr;
    if (!c->end) {
        f.readSoFar_ += c->size;
        // A read short of what it asked ends the file, as the block writer
        // takes it.
        c->last = c->size < copyBufferSize;
        if (!c->last && f.readSoFar_ == f.entry_.size && f.inFlight() + 2 <= AheadFile::perFile &&
            free_.size() > keep) {
            if (!probe_) probe_ = std::make_unique_for_overwrite<std::uint8_t[]>(copyBufferSize);
            diskError.pending = false;
            const std::int32_t next = fs.read(f.source_, {probe_.get(), copyBufferSize});
            if (next < 0) {
                f.readFailed_ = true;
                f.failure_ = diskError;
            } else if (next == 0) {
                c->last = true;
            } else {
                // The file grew: what came is its next chunk.
                more = takeChunk();
                std::swap(more->bytes, probe_);
                more->size = static_cast<std::uint32_t>(std::min<std::int32_t>(next, copyBufferSize));
                f.readSoFar_ += more->size;
            }
        }
    }
    diskError = saved;
    if (c->end || c->last) {
        f.readEnded_ = true;
        (void)fs.close(f.source_);
        f.source_ = noHandle;
    }
    for (AheadChunk* chunk : {c, more}) {
        if (!chunk) continue;
        const std::uint32_t n = f.read_.load(std::memory_order_relaxed);
        f.ring_[n % AheadFile::perFile] = chunk;
        f.read_.store(n + 1);
    }
    f.nudge_ = true;
    if (!f.offered_) {
        f.offered_ = true;
        fresh_.push_back(&f);
    }
    return true;
}

void PackAhead::waitForWorker(AheadFile& file, std::uint32_t need) {
    bool claimed;
    {
        std::lock_guard l(lock_);
        claimed = file.assigned_;
    }
    // Workers are woken a few files at a time: this one may wait alone.
    if (!claimed) newFile_.wakeOne();
    turn_.waitUntil([&] { return file.through(need); });
}

// The oldest file that no worker has taken yet, once there is one; null
// when the workers stop.
AheadFile* PackAhead::claim(PackWorker& me) {
    for (;;) {
        newFile_.waitUntil([&] { return stopping_.load() || waiting_.load() > 0; });
        if (stopping_) return nullptr;
        AheadFile* file = nullptr;
        bool more = false;
        {
            std::lock_guard l(lock_);
            if (unassigned_.empty()) continue;
            file = unassigned_.front();
            unassigned_.pop_front();
            waiting_ = unassigned_.size();
            file->assigned_ = true;
            file->worker_ = &me;
            more = unassigned_.size() >= wakeAfter;
        }
        // The files behind this one call another worker: the walk does not
        // wake workers while they keep up.
        if (more) newFile_.wakeOne();
        return file;
    }
}

void PackAhead::work(PackWorker& me) {
    auto packer = std::make_unique<WorkerPacker>();
    PackerState& state = packer->state;
    while (AheadFile* file = claim(me)) {
        state.currentMethod = Undecided;
        resetPacker(state);
        std::uint16_t crc = 0;
        for (std::uint32_t n = 0;; ++n) {
            me.chunks.waitUntil([&] { return stopping_.load() || file->cancelled_.load() || file->read_.load() > n; });
            if (stopping_ || file->cancelled_) break;
            AheadChunk& chunk = *file->ring_[n % AheadFile::perFile];
            packChunk(state, chunk, crc);
            // The rest of a stored file is written as it is read.
            const bool done = chunk.end || chunk.last || chunk.method == Stored;
            if (chunk.method == Stored) file->stored_ = true;
            file->packed_ = n + 1;
            if (done) break;
            turn_.wakeOne();
        }
        // The last this worker does with the file.
        file->workerDone_ = true;
        turn_.wakeOne();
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
        // The block writer writes the chunk itself; its CRC is worked out
        // here for a file written whole, off the writing thread.
        chunk.stream.clear();
        chunk.blocks.clear();
        chunk.crcEnd = crcFold(crc, bytes);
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
    if (chunk.last && state.currentMethod == Lzss) {
        FlushRecorder flush(chunk.flushed);
        (void)flushPacker(state, flush);
    }
}

}  // namespace tova
