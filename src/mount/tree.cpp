/*
 * Turns the index into the tree of nodes that is shown, and writes a report text for each set. For
 * each set it first makes the folders and gathers the files by folder and shown name, then settles
 * which copy gets which name, carries times up to the folders and writes the report from the
 * finished paths. Sorting and the path lookup come last, when all nodes exist. Nodes are known by
 * their position in one growing vector, so ids are kept, not references, across a call that adds a
 * node.
 */
#include "mount/tree.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "archive/record.h"
#include "platform/host.h"
#include "platform/names.h"
#include "run/options.h"
#include "run/shift_jis.h"

namespace tova::mount {

namespace {

std::string number(std::int64_t n) { return std::to_string(n); }

// The copies archived under one name of one folder.
struct Candidates {
    std::vector<std::uint32_t> files;  // indexes into the set's files, in archive order
};

// Serves for one build: folders_ and lossyFiles_ gather entries as the sets are added and are not
// cleared by build(). It holds references to the index, the settings and the tree, which must all
// outlive it.
class Builder {
public:
    Builder(const Index& index, const TreeSettings& settings, Tree& tree)
        : index_(index), settings_(settings), tree_(tree) {}

    // A single set is laid out directly in the root, node 0; with several, each gets a folder of
    // its own below it. The per-set vectors are sized before the loop because buildSet indexes
    // them by set and holds a reference into reports.
    void build() {
        tree_.nodes.clear();
        tree_.nodes.push_back(Node{});  // the root
        tree_.reports.assign(index_.sets.size(), std::string());
        tree_.fileNodes.assign(index_.sets.size(), {});
        std::int64_t newest = 0;
        for (std::uint32_t s = 0; s < index_.sets.size(); ++s) {
            const BackupSet& set = index_.sets[s];
            std::uint32_t folder = 0;
            // Two sets with the same name and stamp would get the same folder name, so the second
            // is shown with ".~1~" added.
            if (index_.sets.size() > 1) folder = child(0, uniqueName(0, setFolderName(set)), NodeKind::directory);
            tree_.nodes[folder].mtime = stampTime(set.date, set.time, 0);
            newest = std::max(newest, tree_.nodes[folder].mtime);
            buildSet(s, folder);
        }
        // With one set the root is that set's folder and already has its time.
        if (index_.sets.size() > 1) tree_.nodes[0].mtime = newest;
        for (std::uint32_t n = 0; n < tree_.nodes.size(); ++n) {
            Node& node = tree_.nodes[n];
            std::sort(node.children.begin(), node.children.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return tree_.nodes[a].name < tree_.nodes[b].name; });
        }
        tree_.byPath.clear();
        // Paths are made from names and parents, so this waits until no more nodes are added.
        for (std::uint32_t n = 0; n < tree_.nodes.size(); ++n) tree_.byPath.emplace(tree_.pathOf(n), n);
    }

private:
    std::string setFolderName(const BackupSet& set) {
        std::string name = "TOVA" + hostName(set.setName, nullptr) + " " + stampName(set.date, set.time);
        return name;
    }

    // A date and time with no host equivalent give `otherwise`: 0 for a set, the set folder's time
    // for a file.
    static std::int64_t stampTime(std::uint16_t date, std::uint16_t time, std::int64_t otherwise) {
        const auto t = hostTimeOfDos(date, time);
        return t ? *t : otherwise;
    }

    // A DOS name component as Restore names the host file: upper-cased, in
    // the host's encoding. One that has no host form is shown with '?' for
    // what does not convert, and `lossy` says so.
    std::string hostName(std::string_view dos, bool* lossy) {
        const std::string upper = upperPath(dos);
        std::string host;
        // A converted name containing '/' would add a level to the path, and an empty one could
        // not be looked up, so both are handled as lossy.
        if (codec_.toHost(upper, host) && host.find('/') == std::string::npos && !host.empty()) {
            if (lossy) *lossy = false;
            return host;
        }
        if (lossy) *lossy = true;
        host = reportText(upper);
        std::replace(host.begin(), host.end(), '/', '?');
        return host.empty() ? "?" : host;
    }

    // Adding to the vector may move every node, so a Node reference taken before this call must
    // not be used after it. The name is not checked against the parent's other children; that is
    // left to the callers. A new id is always higher than its parent's, which the time pass in
    // buildSet relies on.
    std::uint32_t child(std::uint32_t parent, const std::string& name, NodeKind kind) {
        Node n;
        n.kind = kind;
        n.name = name;
        n.parent = parent;
        tree_.nodes.push_back(std::move(n));
        const auto id = static_cast<std::uint32_t>(tree_.nodes.size() - 1);
        tree_.nodes[parent].children.push_back(id);
        return id;
    }

    // Tries the plain name, then name.~1~, name.~2~ and so on until no child of the parent has it.
    // The comparison is exact, so case counts.
    std::string uniqueName(std::uint32_t parent, const std::string& name) {
        std::string candidate = name;
        for (int k = 1; taken(parent, candidate); ++k) candidate = name + ".~" + number(k) + "~";
        return candidate;
    }

    bool taken(std::uint32_t parent, const std::string& name) {
        for (std::uint32_t c : tree_.nodes[parent].children)
            if (tree_.nodes[c].name == name) return true;
        return false;
    }

    // The folder `name` of `parent`, made when it is not there yet.
    std::uint32_t folder(std::uint32_t parent, const std::string& name) {
        // A reference to a map element stays valid while child() adds nodes, unlike one into
        // tree_.nodes.
        auto& known = folders_[parent];
        if (auto it = known.find(name); it != known.end()) return it->second;
        const std::uint32_t id = child(parent, name, NodeKind::directory);
        known.emplace(name, id);
        return id;
    }

    // Works in two passes: all folders are made before any file is placed, so a file whose name is
    // also a folder's is noticed whichever of them was archived first.
    void buildSet(std::uint32_t s, std::uint32_t setFolder) {
        const BackupSet& set = index_.sets[s];
        std::string& report = tree_.reports[s];
        // Files that are not shown keep noNode, and writeReport passes over them.
        tree_.fileNodes[s].assign(set.files.size(), noNode);
        std::vector<std::string> lines;

        std::optional<std::uint32_t> deletedRoot;
        // folder -> name -> candidates; the order of names kept for stable numbering.
        std::map<std::uint32_t, std::map<std::string, Candidates>> pending;
        std::vector<std::string> nameLines;
        for (std::uint32_t f = 0; f < set.files.size(); ++f) {
            const ArchivedFile& file = set.files[f];
            if (file.deleted && !settings_.showDeleted) continue;
            std::uint32_t at = setFolder;
            if (file.deleted) {
                // Made at the first deleted file, so a set without any has no such folder.
                if (!deletedRoot) deletedRoot = folder(setFolder, std::string(deletedFolder));
                at = *deletedRoot;
            }
            std::string_view path = file.name;
            // A name without a drive letter goes under C; d:\docs\a.txt goes under D, then DOCS.
            char drive = 'C';
            if (path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z')) {
                drive = static_cast<char>(upperByte(static_cast<std::uint8_t>(path[0])));
                path.remove_prefix(2);
            }
            // Restore resolves "." and ".." within the path, never above the drive.
            std::vector<std::string_view> parts;
            names::resolvePath(path, parts);
            bool lossy = false;
            at = folder(at, std::string(1, drive));
            // With no parts, i + 1 < 0 is false and the loop is skipped; parts.size() - 1 would
            // wrap round to a huge count.
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                bool partLossy = false;
                at = folder(at, hostName(parts[i], &partLossy));
                lossy = lossy || partLossy;
            }
            std::string leaf;
            // Nothing is left to name the file when the path holds only a drive or resolves to its
            // root.
            if (parts.empty()) {
                leaf = "?";
                lossy = true;
            } else {
                bool leafLossy = false;
                leaf = hostName(parts.back(), &leafLossy);
                lossy = lossy || leafLossy;
            }
            // The key is the shown name, so archived names that differ only in case, or only in
            // what became '?', count as copies of one name.
            pending[at][leaf].files.push_back(f);
            if (lossy) lossyFiles_.insert({s, f});
        }

        // Each name: the copy Restore would leave takes it; the others, and
        // every copy where a folder has the name, are numbered.
        for (auto& [parent, byName] : pending) {
            // Holds the folders already there and every plain name still to be placed, so a
            // numbered copy cannot take a name that belongs to another file. If A.TXT.~1~ is
            // present, the spare copy of A.TXT becomes A.TXT.~2~.
            std::set<std::string> names;
            for (std::uint32_t c : tree_.nodes[parent].children) names.insert(tree_.nodes[c].name);
            for (auto& [name, candidates] : byName) names.insert(name);
            for (auto& [name, candidates] : byName) {
                const bool folderThere = folders_[parent].count(name) > 0;
                // noNode equals no file index, so when a folder has the name every copy is
                // numbered.
                const std::uint32_t keeper = folderThere ? noNode : restoresLast(set, candidates);
                // Numbers follow archive order and skip the keeper: of copies 2, 5 and 9 with 5
                // kept, 2 gets .~1~ and 9 gets .~2~.
                int k = 0;
                for (std::uint32_t f : candidates.files) {
                    std::string shown = name;
                    if (f != keeper) {
                        do shown = name + ".~" + number(++k) + "~";
                        while (names.count(shown));
                        names.insert(shown);
                    }
                    const std::uint32_t id = child(parent, shown, NodeKind::file);
                    Node& node = tree_.nodes[id];
                    node.set = s;
                    node.file = f;
                    node.mtime = stampTime(set.files[f].date, set.files[f].time, tree_.nodes[setFolder].mtime);
                    tree_.fileNodes[s][f] = id;
                    if (shown != name)
                        nameLines.push_back("  " + tree_.pathOf(id).substr(1) + ": " +
                                            (folderThere ? "a folder has its name " : "another copy of ") + name +
                                            " (archived on volume " + number(set.files[f].firstVolume) + ", byte " +
                                            number(set.files[f].recordStart) + ")\n");
                }
            }
        }
        // Folders are as new as the newest file under them.
        for (std::uint32_t n = static_cast<std::uint32_t>(tree_.nodes.size()); n-- > setFolder + 1;) {
            // Ids run downwards, so a folder has heard from all its children before it passes its
            // own time up. The set's folder is left out below, as it keeps the time of the set.
            const Node& node = tree_.nodes[n];
            if (node.parent != noNode && node.parent != setFolder && tree_.nodes[node.parent].kind == NodeKind::directory)
                tree_.nodes[node.parent].mtime = std::max(tree_.nodes[node.parent].mtime, node.mtime);
        }
        // Added after the set's folders, so that uniqueName sees them all.
        const std::uint32_t reportNode = child(setFolder, uniqueName(setFolder, std::string(reportName)), NodeKind::report);
        tree_.nodes[reportNode].set = s;
        tree_.nodes[reportNode].mtime = tree_.nodes[setFolder].mtime;

        writeReport(s, setFolder, nameLines, report);
    }

    // The copy of a path that Restore leaves on the disk: the first that
    // it completes, then each later one that is newer (date, then time) than
    // the one on the disk. A copy that cannot be completed never replaces
    // one. When no copy is whole, the last one takes the name.
    static std::uint32_t restoresLast(const BackupSet& set, const Candidates& c) {
        // Copies stamped 1, 5 and 3 March, all complete, leave the second: it is newer than the
        // first, and the third is older than it. On equal stamps the earlier copy stays.
        std::optional<std::uint32_t> kept;
        for (std::uint32_t f : c.files) {
            const ArchivedFile& file = set.files[f];
            if (file.state == FileState::incomplete) continue;
            if (!kept) {
                kept = f;
                continue;
            }
            const ArchivedFile& there = set.files[*kept];
            // DOS dates hold year, month and day from the high bits down, so they compare as plain
            // numbers: 5 March 1990 is 5221 and 1 April 1990 is 5249.
            if (file.date > there.date || (file.date == there.date && file.time > there.time)) kept = f;
        }
        // c.files is never empty, since an entry is made only when a file is put into it.
        return kept ? *kept : c.files.back();
    }

    // Appends to `out`, which build() left empty. It needs the final names and fileNodes, so
    // buildSet calls it last.
    void writeReport(std::uint32_t s, std::uint32_t setFolder, const std::vector<std::string>& nameLines,
                     std::string& out) {
        const BackupSet& set = index_.sets[s];
        out += "What tova-mount found in the set TOVA" + reportText(set.setName) + " of " +
               stampName(set.date, set.time) + "\n";
        out += "Source: " + settings_.source + "\n";
        out += "Volumes read:";
        for (std::uint32_t v : set.volumes) out.append(" ").append(number(index_.volumes[v].number));
        out += "\n";
        std::size_t live = 0, deleted = 0, packed = 0;
        for (const ArchivedFile& f : set.files) {
            (f.deleted ? deleted : live) += 1;
            if (!f.deleted && f.packed) ++packed;
        }
        out += "Files: " + number(static_cast<std::int64_t>(live)) + " (" + number(static_cast<std::int64_t>(packed)) +
               " packed), and " + number(static_cast<std::int64_t>(deleted)) + " deleted" +
               (settings_.showDeleted ? " (under .deleted)" : " (not shown; -o deleted shows them)") + "\n";
        out += set.ended ? "The set's end record was met.\n" : "The set's end record was not met.\n";

        std::vector<std::string> problems;
        // These lines concern the source as a whole and are repeated in the report of each set.
        for (const std::string& line : index_.mediaReport) problems.push_back(line);
        for (const std::string& line : set.report) problems.push_back(line);
        // A file is named from its set's folder down.
        const std::size_t setFolderPath = tree_.pathOf(setFolder).size();
        // The root's path is "/" and already ends in the slash to cut; any other folder needs one
        // more. For a folder "/TOVA X" of 7 characters the cut is 8, and "/TOVA X/C/A.TXT" is
        // listed as "C/A.TXT".
        const std::size_t below = setFolderPath == 1 ? 1 : setFolderPath + 1;
        for (std::uint32_t f = 0; f < set.files.size(); ++f) {
            const ArchivedFile& file = set.files[f];
            const std::uint32_t node = tree_.fileNodes[s][f];
            const bool incomplete = file.state != FileState::whole;
            const bool lossy = lossyFiles_.count({s, f}) > 0;
            // Only files that are shown have a path to print. One that is both incomplete and
            // lossy gets two lines.
            if (node == noNode || (!incomplete && !lossy)) continue;
            const std::string shown = tree_.pathOf(node).substr(below);
            if (incomplete) problems.push_back(shown + ": incomplete: " + file.why + ".");
            if (lossy)
                problems.push_back(shown + ": its archived name " + reportText(file.name) +
                                   " has no form on this host; '?' stands for what does not convert.");
        }
        out += "\n";
        // This covers mount time only; what later reads find is kept by the reader in a list of
        // its own.
        if (problems.empty()) {
            out += "Nothing wrong was found in the records' headers.\n";
        } else {
            out += "Found at mount time:\n";
            for (const std::string& line : problems) out.append("  ").append(line).append("\n");
        }
        if (!nameLines.empty()) {
            out += "\nShown under another name:\n";
            for (const std::string& line : nameLines) out += line;
        }
        if (!set.asked.empty()) {
            out += "\nWhat the reading code said, and how it was answered:\n";
            for (const std::string& line : set.asked) out.append("  ").append(line).append("\n");
        }
    }

    const Index& index_;
    const TreeSettings& settings_;
    Tree& tree_;
    names::NameCodec codec_;
    // Parent id, then shown name, to folder id. Sets share the map without clashing because their
    // folders have different parents.
    std::map<std::uint32_t, std::map<std::string, std::uint32_t>> folders_;
    // Set and file index of each file with some part of its path lacking a host form.
    std::set<std::pair<std::uint32_t, std::uint32_t>> lossyFiles_;
};

}  // namespace

// Climbs from the node to the root collecting names, then joins them in reverse: A.TXT, then C,
// gives "/C/A.TXT".
std::string Tree::pathOf(std::uint32_t node) const {
    if (node == 0) return "/";
    std::vector<const std::string*> parts;
    for (std::uint32_t n = node; n != 0 && n != noNode; n = nodes[n].parent) parts.push_back(&nodes[n].name);
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += "/" + **it;
    return path;
}

// Nodes refer to each other by index, not by pointer, so the tree can be returned or moved without
// mending any links.
Tree buildTree(const Index& index, const TreeSettings& settings) {
    Tree tree;
    Builder(index, settings, tree).build();
    return tree;
}

}  // namespace tova::mount
