// temp_dir.h: a scratch folder for one test, removed with everything in it afterwards.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace basestation_test {

// Makes a uniquely named folder under /tmp when constructed and deletes its whole tree when
// destroyed, so paths built from it are good only while the object lives. Copying is deleted
// because a second owner would remove the folder under the first. The free functions that follow
// help a test look at files and make repeatable content to compare.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orvel-engine-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        // An empty path_ records that mkdtemp failed; RemoveTree returns at once on it.
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() { RemoveTree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    std::string Write(const std::string& name, const std::string& content) const {
        const std::string p = *this / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Names in the folder, sorted.
    std::vector<std::string> Names() const { return NamesIn(path_); }

    static std::vector<std::string> NamesIn(const std::string& dir) {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") {
                    out.push_back(n);
                }
            }
            ::closedir(d);
        }
        // readdir promises no order, so sorting is what lets a test compare the names with a fixed
        // list.
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    static void RemoveTree(const std::string& p) {
        if (p.empty()) {
            return;
        }
        struct stat st {};
        // lstat does not follow links: a symbolic link to a folder is unlinked itself, and the
        // folder it points to keeps its contents.
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // rmdir removes only an empty folder, so the children have to go first.
            for (const auto& n : NamesIn(p)) {
                RemoveTree(p + "/" + n);
            }
            ::rmdir(p.c_str());
        } else {
            ::unlink(p.c_str());
        }
    }
    std::string path_;
};

inline bool Exists(const std::string& p) {
    struct stat st {};
    // stat follows links, so a dangling symbolic link counts as absent.
    return ::stat(p.c_str(), &st) == 0;
}

inline std::string ReadAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Deterministic, non-repeating-looking content of n bytes.
inline std::string Pattern(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 12345u;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace basestation_test
