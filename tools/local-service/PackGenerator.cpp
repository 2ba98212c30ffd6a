/*
 * Builds a reproducible pack of made-up files on disk and an index of their paths, sizes and
 * digests. A recipe list is worked out first, with path, size and seed per file; the bytes then
 * come from each seed alone. The second version is derived from the first one's list, so files it
 * leaves alone keep identical content and digests. Random draws happen in a fixed order, and
 * changing that order changes the pack.
 */
#include "PackGenerator.h"

#include "Digest.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qel::localservice {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr int kFullPackFiles = 300;
constexpr int kSmallPackFiles = 16;
constexpr std::size_t kSmallPackDivisor = 64; // shrinks the large and medium files

struct FileRecipe {
    std::string path;
    std::size_t size = 0;
    uint64_t seed = 0;
    bool text = false;
};

// SplitMix64: small, fast and the same on every machine.
class Random {
public:
    explicit Random(uint64_t seed)
        : m_state(seed) {}

    uint64_t next() {
        uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::size_t between(std::size_t low, std::size_t high) {
        // Both ends are included: between(1024, 4096) takes the remainder by 3073 and so adds 0 to
        // 3072. Needs low <= high.
        return low + static_cast<std::size_t>(next() % (high - low + 1));
    }

private:
    uint64_t m_state;
};

uint64_t seedOf(const std::string& text, int revision) {
    uint64_t hash = 0xcbf29ce484222325ULL; // FNV-1a
    for (const unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3ULL;
    }
    // The revision goes in last, so one text gives a different seed for each revision: 0 for the
    // first version's layout, 1 for its content, 2 for whatever is new in the next version.
    return hash ^ static_cast<uint64_t>(revision);
}

// The format must hold exactly one int conversion; results beyond 127 characters are cut.
std::string numbered(const char* format, int number) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, number);
    return buffer;
}

// The digits are drawn, not computed from the content, so an object that changes in the next
// version keeps its path.
std::string objectName(Random& random) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hash;
    for (int i = 0; i < 40; ++i) {
        hash.push_back(kDigits[random.next() % 16]);
    }
    return "assets/objects/" + hash.substr(0, 2) + "/" + hash;
}

// The first version: a few large mods, some medium textures, small configs and many small
// asset objects, like a modded game's folder; two names need percent-encoding.
std::vector<FileRecipe> firstVersion(const std::string& id, bool small) {
    const int count = small ? kSmallPackFiles : kFullPackFiles;
    const std::size_t divisor = small ? kSmallPackDivisor : 1;
    // The full pack's 300 files split into 6 large, 30 medium, 10 text and 254 objects. For 16
    // files the divisions by 50 and 30 give 0, so the minimum of 1 keeps each kind present: 1, 1,
    // 1 and 13.
    const int large = std::max(1, count / 50);
    const int medium = std::max(1, count / 10);
    const int text = std::max(1, count / 30);
    Random random(seedOf(id, 0));
    std::vector<FileRecipe> files;
    for (int i = 0; i < count; ++i) {
        FileRecipe file;
        if (i < large) {
            // Numbers in names are positions in the whole list, so the full pack's textures run
            // from tex-006 to tex-035.
            file.path = numbered("mods/demo-mod-%02d.pak", i);
            file.size = random.between(2 * kMiB, 4 * kMiB) / divisor;
        } else if (i < large + medium) {
            file.path = numbered("resourcepacks/Demo Pack+Extra/textures/tex-%03d.bin", i);
            file.size = random.between(200 * kKiB, 600 * kKiB) / divisor;
        } else if (i < large + medium + text) {
            file.path = i == large + medium ? "config/Настройки игрока.txt"
                                            : numbered("config/demo-%02d.toml", i);
            file.size = random.between(1 * kKiB, 4 * kKiB);
            file.text = true;
        } else {
            // The name takes 40 draws before the size takes one, from the stream shared by the
            // whole list; swapping these lines would alter this file and those after it.
            file.path = objectName(random);
            file.size = random.between(1 * kKiB, 32 * kKiB);
        }
        file.seed = seedOf(id + "/" + file.path, 1);
        files.push_back(file);
    }
    return files;
}

// The next version changes every seventh file, drops every eleventh and adds a few.
std::vector<FileRecipe> nextVersion(const std::string& id, bool small) {
    const std::vector<FileRecipe> previous = firstVersion(id, small);
    std::vector<FileRecipe> files;
    for (std::size_t i = 0; i < previous.size(); ++i) {
        FileRecipe file = previous[i];
        // Dropping is tested before changing, so position 38, which meets both conditions, is
        // dropped. Of 300 files 27 go and 39 change; of 16, position 5 goes and 3 and 10 change.
        if (i % 11 == 5) {
            continue;
        }
        if (i % 7 == 3) {
            file.seed = seedOf(id + "/" + file.path, 2);
            // A changed file differs in length as well as in content.
            file.size += 17;
        }
        files.push_back(file);
    }
    // 10 additions for the full pack, 2 for the small one, where 16 / 30 gives 0.
    const int added = std::max(2, static_cast<int>(previous.size()) / 30);
    Random random(seedOf(id, 2));
    for (int i = 0; i < added; ++i) {
        FileRecipe file;
        file.path = numbered("mods/demo-addon-%02d.pak", i);
        file.size = random.between(8 * kKiB, 64 * kKiB);
        file.seed = seedOf(id + "/" + file.path, 2);
        files.push_back(file);
    }
    return files;
}

std::string contentOf(const FileRecipe& file) {
    Random random(file.seed);
    std::string content(file.size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (file.text) {
            // Lines of 63 letters and a newline; the newline uses no draw.
            content[i] = (i % 64 == 63) ? '\n' : static_cast<char>('a' + random.next() % 26);
        } else {
            content[i] = static_cast<char>(random.next());
        }
    }
    return content;
}

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed before the test, so a failure while flushing the last bytes is noticed too.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set without end-of-file, and ends up here.
    if (!in.good() && !in.eof()) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return content;
}

void addFile(Pack& pack, const std::string& path, const std::string& content) {
    // Paths are held as UTF-8, which u8path states explicitly; the Cyrillic config name depends on
    // it.
    writeFile(pack.root / fs::u8path(path), content);
    // Taken before push_back, so it is the index of the entry about to be added. Paths must be
    // distinct, or two entries would share one file.
    pack.indexByPath[path] = pack.files.size();
    pack.files.push_back({path, static_cast<int64_t>(content.size()), sha256Hex(content)});
}

} // namespace

Pack generatePack(const PackRecipe& recipe, const fs::path& root) {
    Pack pack;
    pack.id = recipe.id;
    pack.version = recipe.version == 2 ? "1.1.0" : "1.0.0";
    pack.root = root;
    // Whatever the folder held is deleted, so root must belong to the pack alone.
    fs::remove_all(root);
    fs::create_directories(root);

    std::error_code missing;
    // With an error code, a missing jar gives false instead of an exception, and the pack is made
    // without it.
    if (!recipe.gameJar.empty() && fs::is_regular_file(recipe.gameJar, missing)) {
        addFile(pack, kGameJarPath, readFile(recipe.gameJar));
    }
    const auto recipes = recipe.version == 2 ? nextVersion(recipe.id, recipe.small)
                                             : firstVersion(recipe.id, recipe.small);
    for (const FileRecipe& file : recipes) {
        addFile(pack, file.path, contentOf(file));
    }
    return pack;
}

} // namespace qel::localservice
