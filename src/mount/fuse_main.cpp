// tova-mount: a backup set as a read-only file system. The libfuse glue: the
// one file outside src/platform/ that includes a system header, libfuse's.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "mount/session.h"
#include "platform/host.h"

namespace {

using tova::mount::NodeKind;
using tova::mount::Session;

constexpr const char* versionText = "tova-mount 1.0.0\n";
constexpr const char* usageText =
    "usage: tova-mount SOURCE MOUNTPOINT [-o OPTION[,OPTION...]] [-f] [-d]\n"
    "\n"
    "Shows the backup sets in SOURCE read-only at MOUNTPOINT; fusermount3 -u MOUNTPOINT ends it.\n"
    "SOURCE: a directory of volume files, a stack folder (disk001, disk002, ...), a folder of\n"
    "floppy images, one image or device, or KIND:PATH with KIND dir, stack, images or image.\n"
    "\n"
    "tova-mount options:\n"
    "    -o deleted      show deleted files under .deleted/ at the set's folder\n"
    "    -o salvage      serve damaged and incomplete files as far as they came, without EIO\n"
    "    -o verify       read every file at mount time, so that every CRC error is known at once\n"
    "    -o cache=SIZE   memory for unpacked files (K, M or G; default 64M)\n"
    "    -f              stay in the foreground\n"
    "Other -o options go to FUSE (see fuse(8)).\n";

// Filled by fuse_opt_parse through byte offsets, which is why the flags are int and the strings
// plain char pointers. Both strings are heap copies, released at the end of main.
struct Config {
    char* source = nullptr;
    int deleted = 0, salvage = 0, verify = 0;
    char* cache = nullptr;
    int help = 0, version = 0;
    int positional = 0;
};

// An entry that stores the int 1 at the offset of field p when the option t is met.
#define TOVA_OPT(t, p) {t, offsetof(Config, p), 1}
// Options matched here are taken out of the argument list and never reach FUSE; what matches
// nothing, such as -f, goes to takeArgument. The %s entry makes libfuse store an allocated copy of
// the text after "cache=".
const fuse_opt optionSpecs[] = {
    TOVA_OPT("deleted", deleted), TOVA_OPT("salvage", salvage), TOVA_OPT("verify", verify),
    {"cache=%s", offsetof(Config, cache), 0}, TOVA_OPT("-h", help), TOVA_OPT("--help", help),
    TOVA_OPT("-V", version), TOVA_OPT("--version", version), FUSE_OPT_END,
};
#undef TOVA_OPT

// Called by fuse_opt_parse for each argument optionSpecs did not match; 0 drops the argument and 1
// keeps it for FUSE. The counter moves only on arguments that are no options: with "src /mnt -f",
// src is met at 0 and taken, /mnt at 1 and kept, and -f leaves the count at 2.
int takeArgument(void* data, const char* arg, int key, fuse_args*) {
    auto* config = static_cast<Config*>(data);
    if (key == FUSE_OPT_KEY_NONOPT && config->positional++ == 0) {
        config->source = strdup(arg);
        return 0;  // SOURCE is ours; MOUNTPOINT goes on to FUSE
    }
    return 1;
}

// Works only inside a FUSE callback, where the context belongs to the current request. The pointer
// is the one main gave to fuse_main, passed on by init.
Session* session() { return static_cast<Session*>(fuse_get_context()->private_data); }

// The node a path names, or noNode.
std::uint32_t nodeAt(const char* path) {
    const auto& byPath = session()->tree().byPath;
    const auto it = byPath.find(path);
    return it == byPath.end() ? tova::mount::noNode : it->second;
}

// libfuse replaces private_data with what this returns, so it must hand the same pointer back;
// with a null return session() would fail in every later callback.
void* init(fuse_conn_info*, fuse_config* cfg) {
    // Nothing changes but a packed file's length once it is unpacked (when
    // its record announced another), and the report's: both are read
    // through the program every time (direct_io), whatever the kernel
    // still holds of their length.
    cfg->entry_timeout = 60;
    // A name that was not found may be remembered as long as one that was.
    cfg->negative_timeout = 60;
    cfg->attr_timeout = 1;
    // Makes the kernel show the st_ino that describe sets instead of numbers libfuse makes up.
    cfg->use_ino = 1;
    return fuse_get_context()->private_data;
}

// Fills all of st for a valid node index; getattr and readdir share it, so a listing and a single
// lookup agree. For a file it takes the reader's lock itself.
void describe(std::uint32_t node, struct stat* st) {
    Session& s = *session();
    const tova::mount::Node& n = s.tree().nodes[node];
    // Asked of the host once: every entry of a listing shows it.
    static const tova::HostOwner owner = tova::processOwner();
    std::memset(st, 0, sizeof *st);
    // Node 0 becomes inode 1, since programs commonly take inode 0 for an unused entry.
    st->st_ino = node + 1;
    st->st_uid = owner.user;
    st->st_gid = owner.group;
    // The node carries one time, which serves for all three.
    st->st_mtime = st->st_ctime = st->st_atime = static_cast<time_t>(n.mtime);
    switch (n.kind) {
    case NodeKind::directory:
        st->st_mode = S_IFDIR | 0555;
        // A fixed count, whatever the number of subdirectories.
        st->st_nlink = 2;
        break;
    case NodeKind::file: {
        // The size can change when a read unpacks the file, so it is fetched under the lock that
        // reads hold.
        std::lock_guard guard(s.reader().lock());
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = s.reader().runtime(node).size;
        break;
    }
    case NodeKind::report:
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        // The length at this moment; the report may be longer by the time it is read.
        st->st_size = static_cast<off_t>(s.reader().report(n.set).size());
        break;
    }
    st->st_blksize = 4096;
    // st_blocks counts units of 512 bytes whatever st_blksize says, rounded up: 1000 bytes give
    // (1000 + 511) / 512 = 2. A directory's size stays 0, and so does its count.
    st->st_blocks = (st->st_size + 511) / 512;
}

int getattr(const char* path, struct stat* st, fuse_file_info*) {
    const std::uint32_t node = nodeAt(path);
    if (node == tova::mount::noNode) return -ENOENT;
    describe(node, st);
    return 0;
}

// Gives the whole directory in one call: fill always gets offset 0, which tells libfuse to gather
// the entries itself, so the offset parameter can be ignored.
int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags flags) {
    const std::uint32_t node = nodeAt(path);
    if (node == tova::mount::noNode) return -ENOENT;
    const auto& tree = session()->tree();
    if (tree.nodes[node].kind != NodeKind::directory) return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    // With the attributes of each entry, the kernel looks none of them up again.
    const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    struct stat st;
    // st is filled and passed only in plus mode; otherwise fill gets a null pointer, so the unset
    // structure is never read. A nonzero result from fill means it takes no more entries.
    for (std::uint32_t c : tree.nodes[node].children) {
        if (plus) describe(c, &st);
        if (fill(buffer, tree.nodes[c].name.c_str(), plus ? &st : nullptr, 0,
                 plus ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    return 0;
}

// Refuses a missing path, any access but reading, and a directory, in that order. It then leaves
// the node in fh for read and chooses how far the kernel may cache the contents.
int open(const char* path, fuse_file_info* fi) {
    const std::uint32_t node = nodeAt(path);
    if (node == tova::mount::noNode) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    Session& s = *session();
    const tova::mount::Node& n = s.tree().nodes[node];
    if (n.kind == NodeKind::directory) return -EISDIR;
    // Set before the branch on the kind, because read relies on it for reports and files alike.
    fi->fh = node;
    if (n.kind == NodeKind::report) {
        fi->direct_io = 1;  // it grows as reads find problems
        return 0;
    }
    // Held to the end, so that opening the node and both questions about it see the same state.
    std::lock_guard guard(s.reader().lock());
    const int opened = s.reader().open(node);
    // A file whose reads can still change (bad, or not unpacked) is read
    // through the program every time, so that its end always fails alike.
    fi->direct_io = s.reader().known(node) ? 0 : 1;
    // The counterpart of direct_io: pages from an earlier open are kept only for a file whose
    // reads can no longer change. For the others the kernel drops them.
    fi->keep_cache = s.reader().known(node) ? 1 : 0;
    return opened;
}

// Takes the node from fh, so it must follow a successful open; the path is not looked at.
int read(const char*, char* out, size_t size, off_t offset, fuse_file_info* fi) {
    Session& s = *session();
    const auto node = static_cast<std::uint32_t>(fi->fh);
    const tova::mount::Node& n = s.tree().nodes[node];
    if (n.kind == NodeKind::report) {
        // A local copy, so the length checked and the bytes copied belong to the same text even if
        // the report grows meanwhile.
        const std::string text = s.reader().report(n.set);
        // Returning 0 means end of file. The check also keeps the subtraction below from wrapping:
        // with 100 bytes of text and offset 90, a request for 50 gets 10.
        if (offset >= static_cast<off_t>(text.size())) return 0;
        const std::size_t k = std::min(size, text.size() - static_cast<std::size_t>(offset));
        std::memcpy(out, text.data() + offset, k);
        return static_cast<int>(k);
    }
    std::lock_guard guard(s.reader().lock());
    // The request is cut to 1 << 30 bytes so that the count fits the int result. A shorter answer
    // is allowed.
    const std::int64_t got =
        s.reader().read(node, offset, {reinterpret_cast<std::uint8_t*>(out), std::min<size_t>(size, 1 << 30)});
    return static_cast<int>(got);
}

constexpr const char* dosAttribName = "user.DOSATTRIB";
constexpr const char* statusName = "user.tova.status";

// Follows the convention of the xattr calls: size 0 asks only for the length, and a buffer too
// small gets -ERANGE and no bytes. For "incomplete" that is 10 at size 0, -ERANGE at size 8, and
// 10 with the bytes copied at size 16. No terminator is added.
int giveValue(const std::string& value, char* out, size_t size) {
    if (size == 0) return static_cast<int>(value.size());
    if (size < value.size()) return -ERANGE;
    std::memcpy(out, value.data(), value.size());
    return static_cast<int>(value.size());
}

// Only files carry attributes; directories and reports answer -ENODATA for every name. The DOS
// attributes come straight from the index, the status partly from the reader.
int getxattr(const char* path, const char* name, char* out, size_t size) {
    const std::uint32_t node = nodeAt(path);
    if (node == tova::mount::noNode) return -ENOENT;
    Session& s = *session();
    const tova::mount::Node& n = s.tree().nodes[node];
    if (n.kind != NodeKind::file) return -ENODATA;
    const tova::mount::ArchivedFile& f = s.index().sets[n.set].files[n.file];
    if (std::strcmp(name, dosAttribName) == 0) return giveValue(tova::dosAttribValue(f.attributes), out, size);
    if (std::strcmp(name, statusName) == 0) {
        std::string status;
        // An incomplete file is known from the index alone. For a whole one the reader is asked at
        // each call, under its lock, as its status can depend on reads made so far.
        switch (f.state) {
        case tova::mount::FileState::incomplete: status = "incomplete"; break;
        case tova::mount::FileState::whole: {
            std::lock_guard guard(s.reader().lock());
            status = s.reader().runtime(node).status();
            break;
        }
        }
        return giveValue(status, out, size);
    }
    return -ENODATA;
}

// Must name the same attributes that getxattr answers. A node that is no file has an empty list,
// which is no error.
int listxattr(const char* path, char* out, size_t size) {
    const std::uint32_t node = nodeAt(path);
    if (node == tova::mount::noNode) return -ENOENT;
    if (session()->tree().nodes[node].kind != NodeKind::file) return 0;
    // The names stand one after another, each closed by a zero byte. append stops before a C
    // string's zero, so it is pushed separately: 14 + 1 and 16 + 1 bytes make 32.
    std::string names;
    names.append(dosAttribName).push_back('\0');
    names.append(statusName).push_back('\0');
    return giveValue(names, out, size);
}

// The block counts stay 0 from the memset, so the mount shows no free space. f_files counts all
// nodes, directories and reports included.
int statfs(const char*, struct statvfs* st) {
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_namemax = 255;
    st->f_files = session()->tree().nodes.size();
    return 0;
}

// Nothing is ever written: the set stays as it lies.
int refuse() { return -EROFS; }
// One wrapper for each parameter list, because a callback's type must match its slot in
// fuse_operations. Operations with the same parameters share one, as unlink and rmdir do here.
int refusePath(const char*) { return refuse(); }
int refuseMode(const char*, mode_t) { return refuse(); }
int refuseTwo(const char*, const char*) { return refuse(); }
int refuseRename(const char*, const char*, unsigned int) { return refuse(); }
int refuseChmod(const char*, mode_t, fuse_file_info*) { return refuse(); }
int refuseChown(const char*, uid_t, gid_t, fuse_file_info*) { return refuse(); }
int refuseTruncate(const char*, off_t, fuse_file_info*) { return refuse(); }
int refuseWrite(const char*, const char*, size_t, off_t, fuse_file_info*) { return refuse(); }
int refuseSetxattr(const char*, const char*, const char*, size_t, int) { return refuse(); }
int refuseCreate(const char*, mode_t, fuse_file_info*) { return refuse(); }
int refuseMknod(const char*, mode_t, dev_t) { return refuse(); }
int refuseUtimens(const char*, const timespec*, fuse_file_info*) { return refuse(); }

// The braces set every slot not assigned below to null, which libfuse treats as not supported. The
// changing operations get refusals of their own so that callers see EROFS, a read-only file
// system, rather than ENOSYS.
fuse_operations operations() {
    fuse_operations ops{};
    ops.init = init;
    ops.getattr = getattr;
    ops.readdir = readdir;
    ops.open = open;
    ops.read = read;
    ops.getxattr = getxattr;
    ops.listxattr = listxattr;
    ops.statfs = statfs;
    ops.mknod = refuseMknod;
    ops.mkdir = refuseMode;
    ops.unlink = refusePath;
    ops.rmdir = refusePath;
    ops.symlink = refuseTwo;
    ops.link = refuseTwo;
    ops.rename = refuseRename;
    ops.chmod = refuseChmod;
    ops.chown = refuseChown;
    ops.truncate = refuseTruncate;
    ops.write = refuseWrite;
    ops.setxattr = refuseSetxattr;
    // Takes a path and an attribute name, the same types as the two paths of link, so refuseTwo
    // fits.
    ops.removexattr = refuseTwo;
    ops.create = refuseCreate;
    ops.utimens = refuseUtimens;
    return ops;
}

// The mount's own options: read-only, and fsname=tova:SOURCE with the commas
// and backslashes of SOURCE escaped for -o.
std::string fsnameOption(const std::string& source) {
    // max_idle_threads given: libfuse 3.14 passes its own default on as a
    // thread count it then warns about.
    std::string value = "-oro,max_idle_threads=10,subtype=tova,fsname=tova:";
    // An unescaped comma would end the fsname value and turn the rest of SOURCE into further
    // options. A source a,b\c is passed as a\,b\\c.
    for (char c : source) {
        if (c == ',' || c == '\\') value += '\\';
        value += c;
    }
    return value;
}

}  // namespace

// Parses the program's own options, opens the session, and only then hands the remaining arguments
// to fuse_main, which runs until the mount ends. The session lives on this stack frame, so it
// outlasts every callback that uses it.
int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    Config config;
    if (fuse_opt_parse(&args, &config, optionSpecs, takeArgument) != 0) return 1;
    if (config.version) {
        std::fputs(versionText, stdout);
        return 0;
    }
    // positional is below 2 when MOUNTPOINT is missing, which would otherwise show only inside
    // fuse_main. Help that was asked for goes to stdout with status 0, a wrong call to stderr with
    // 1.
    if (config.help || !config.source || config.positional < 2) {
        std::fputs(usageText, config.help ? stdout : stderr);
        return config.help ? 0 : 1;
    }
    tova::mount::MountSettings settings;
    settings.source = config.source;
    settings.showDeleted = config.deleted != 0;
    settings.salvage = config.salvage != 0;
    settings.verify = config.verify != 0;
    if (config.cache) {
        settings.cacheBytes = tova::mount::parseSize(config.cache);
        if (settings.cacheBytes <= 0) {
            std::fprintf(stderr, "tova-mount: cache=%s: not a size (bytes, with an optional K, M or G)\n", config.cache);
            return 1;
        }
    }
    Session session;
    std::string error;
    // Done before fuse_main, which moves to the background unless told to stay: a source that
    // cannot be opened still gives its message and exit status 1 to the caller.
    if (session.open(settings, error) < 0) {
        std::fprintf(stderr, "tova-mount: %s\n", error.c_str());
        return 1;
    }
    std::fputs(session.summary().c_str(), stderr);
    const std::string fsname = fsnameOption(settings.source);
    // Added after parsing, so optionSpecs and takeArgument never see it and it goes to FUSE
    // untouched.
    fuse_opt_add_arg(&args, fsname.c_str());
    const fuse_operations ops = operations();
    // The last argument becomes private_data, from which session() fetches it in each callback.
    const int result = fuse_main(args.argc, args.argv, &ops, &session);
    fuse_opt_free_args(&args);
    // Allocated by strdup in takeArgument and by libfuse for cache=; the latter is null when the
    // option was not given, which free accepts.
    std::free(config.source);
    std::free(config.cache);
    return result;
}
