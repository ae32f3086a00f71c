// The packer as a process: one killed while it writes leaves its target as
// it was and no file of its own behind. POSIX: signals and /proc.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct scratch {
    fs::path path = fs::temp_directory_path() / ("rowlens-pack-" + std::to_string(::getpid()));
    scratch() { fs::remove_all(path); fs::create_directories(path); }
    ~scratch() { fs::remove_all(path); }
};

pid_t start(const std::vector<std::string>& args)
{
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(ROWLENS_BINARY));
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        ::execv(ROWLENS_BINARY, argv.data());
        ::_exit(127);
    }
    return child;
}

// Whether the process holds a file below folder open, other than below skip.
bool writes_below(pid_t process, const fs::path& folder, const fs::path& skip)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(process) + "/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with(folder.string() + "/") && !target.starts_with(skip.string() + "/"))
            return true;
    }
    return false;
}

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A pack whose cell file takes a while to copy, stopped by each signal
// while its output is open.
TEST(PackProcess, AKilledPackLeavesNothingBehind)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(signal);
        const scratch s;
        fs::create_directories(s.path / "dir");
        std::ofstream(s.path / "dir" / "table.json")
            << R"({"name": "T", "columns": [{"name": "d", "type": 91}], "rows": [{"d": {"file": "big.bin"}}]})";
        std::ofstream(s.path / "dir" / "big.bin").seekp(std::streamoff{1} << 30).put('x');
        std::ofstream(s.path / "out.utf") << "OLD";
        const pid_t child = start({"--pack", (s.path / "dir").string(), (s.path / "out.utf").string()});
        bool seen = false;
        for (int wait = 0; wait < 20000 && !seen; ++wait) {
            seen = writes_below(child, s.path, s.path / "dir");
            if (!seen)
                ::usleep(500);
        }
        ASSERT_TRUE(seen);
        ::kill(child, signal);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(s.path))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"dir", "out.utf"}));
        EXPECT_EQ(read_all(s.path / "out.utf"), "OLD");
    }
}

} // namespace
